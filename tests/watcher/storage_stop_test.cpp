// A pass that cannot write the action log moves nothing more: it stops, and the files it did not
// reach go back into the queue. The windows hear of a pass's moves once the rows are confirmed.
#include <gtest/gtest.h>

#include <chrono>

#include "support/storage_faults.hpp"
#include "watcher/engine_fixture.hpp"
#include "watcher/folder_watcher.hpp"

namespace kavro::watcher {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

const MonoInstant kT0 = MonoInstant{} + 1000h;

TEST(Queue, EntriesPutBackComeFirstAndANewerEntryWins) {
  PendingQueue queue;
  queue.replace({"/f/later", kT0 + 9s, kT0});
  queue.replace({"/f/b", kT0 + 7s, kT0 + 5s});  // queued again while the pass ran
  queue.put_back({{"/f/a", kT0, kT0}, {"/f/b", kT0, kT0}, {"/f/c", kT0, kT0}});
  std::vector<std::pair<std::string, MonoInstant>> order;
  for (const auto& file : queue.entries()) order.emplace_back(file.path, file.ready_at);
  const std::vector<std::pair<std::string, MonoInstant>> expected = {
      {"/f/a", kT0}, {"/f/c", kT0}, {"/f/later", kT0 + 9s}, {"/f/b", kT0 + 7s}};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(queue.take_due(kT0).size(), 2u);
}

class StorageStop : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    watcher_ = FolderWatcher::create(recent_, slot_);
    set_grace(0);
    folder_ = add_folder("in");
    add_rule("Docs", {"txt"}, "Docs");
  }
  void TearDown() override {
    watcher_.reset();
    EngineFixture::TearDown();
  }
  void drop(const std::string& name) {
    write_file(folder_ + "/" + name, name);
    FolderBinding binding = watcher_->binding(folder_, false);
    binding.app = &app_;
    on_folder_event(binding, WatchEvent{{folder_ + "/" + name}, false, kT0});
  }
  std::vector<std::string> queued() {
    std::vector<std::string> paths;
    for (const auto& file : watcher_->pending_files()) paths.push_back(file.path);
    return paths;
  }

  SharedRecentMoves recent_ = make_recent_moves();
  SharedPendingOpenFolder slot_ = make_pending_open_folder();
  std::unique_ptr<FolderWatcher> watcher_;
  std::string folder_;
};

TEST_F(StorageStop, ALockedDatabaseStopsThePassAndEveryFileWaitsUnmoved) {
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    drop(name);
    paths.push_back(folder_ + "/" + name);
  }
  {
    testing::HeldWriteLock lock(root_ + "/data/kavro.db");
    ASSERT_TRUE(lock.held());
    const PassReport report = run_pass(app_, watcher_->processing_shared(), kT0 + 1s);
    EXPECT_TRUE(report.stopped_on_storage);
    EXPECT_EQ(report.put_back, 10u);
    EXPECT_EQ(report.organized, 0);
  }
  for (const auto& path : paths) EXPECT_TRUE(exists(path)) << path;
  EXPECT_TRUE(!exists(folder_ + "/Docs") || std::filesystem::is_empty(folder_ + "/Docs"));
  EXPECT_EQ(queued(), paths);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(app_.notifications().empty());

  // Once the other connection lets go, the next pass moves them all, each with its row.
  const PassReport next = run_pass(app_, watcher_->processing_shared(), kT0 + 2s);
  EXPECT_FALSE(next.stopped_on_storage);
  EXPECT_EQ(next.organized, 10);
  auto rows = db::get_undoable_logs();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 10u);
  for (const auto& [id, source, destination] : *rows) {
    EXPECT_FALSE(exists(source)) << source;
    EXPECT_TRUE(exists(destination)) << destination;
  }
}

// Reads the undoable rows at the moment each event goes out.
class RowCountingHandle : public testing::FakeAppHandle {
 public:
  void emit(const std::string& event, const std::string& payload) override {
    if (event == "file-organized") {
      undoable_at_emit.push_back(
          db::get_undoable_logs().value_or(std::vector<db::UndoableLog>{}).size());
    }
    FakeAppHandle::emit(event, payload);
  }
  std::vector<size_t> undoable_at_emit;
};

TEST_F(StorageStop, TheWindowsHearOfMovesWhoseRowsAreAlreadyConfirmed) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) drop(name);
  RowCountingHandle handle;
  EXPECT_EQ(process_pass(handle, watcher_->processing_shared(), kT0 + 1s), 3);
  EXPECT_EQ(handle.undoable_at_emit, (std::vector<size_t>{3, 3, 3}));
}

}  // namespace
}  // namespace kavro::watcher
