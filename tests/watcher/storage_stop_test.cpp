// A pass that cannot write the action log moves nothing more: it stops, and the files it did not
// reach go back into the queue. The windows hear of a pass's moves once the rows are confirmed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "rules/logged_move.hpp"
#include "support/storage_faults.hpp"
#include "util/fs.hpp"
#include "watcher/engine_fixture.hpp"
#include "watcher/folder_watcher.hpp"

namespace kavro::watcher {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

const MonoInstant kT0 = MonoInstant{} + 1000h;

// The disk fills after this many files have reached their destination.
int g_renames_before_full = -1;

int renameat2_filling_the_disk(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                               unsigned int flags) {
  const int done = util::real_fs_calls().renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
  if (done == 0 && g_renames_before_full > 0 && --g_renames_before_full == 0) {
    testing::FullDisk::set_full(true);
  }
  return done;
}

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
    testing::FullDisk::set_full(false);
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

TEST_F(StorageStop, ADiskFillingMidPassKeepsEachMoveWithItsRowAndTheRestWaitUnmoved) {
  testing::FullDisk::install();
  db::reset_db_for_tests();
  ASSERT_TRUE(db::init_db(root_ + "/data"));
  // One batch of moves and a few files more, with a file no rule takes among the first.
  constexpr std::size_t kLeft = 5;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < rules::kMoveBatch + kLeft; ++i) {
    if (i == 2) names.push_back("odd.xyz");
    names.push_back("f" + std::to_string(i) + ".txt");
  }
  for (const auto& name : names) drop(name);
  util::ScopedFsCalls local;
  local.calls().renameat2 = renameat2_filling_the_disk;
  // The disk fills while the first batch is still moving: its rows are already written.
  g_renames_before_full = static_cast<int>(rules::kMoveBatch) - 3;
  const PassReport report = run_pass(app_, watcher_->processing_shared(), kT0 + 1s);
  g_renames_before_full = -1;

  EXPECT_TRUE(report.stopped_on_storage);
  EXPECT_EQ(report.organized, static_cast<int>(rules::kMoveBatch));
  EXPECT_EQ(report.put_back, kLeft);
  std::vector<std::string> waiting;
  for (std::size_t i = rules::kMoveBatch; i < rules::kMoveBatch + kLeft; ++i) {
    const std::string path = folder_ + "/f" + std::to_string(i) + ".txt";
    EXPECT_TRUE(exists(path)) << path;
    waiting.push_back(path);
  }
  EXPECT_EQ(queued(), waiting);
  // Every file that moved has its row, still marked: the marks could not be cleared on a full
  // disk, so the start-up would settle them.
  auto marked = db::get_in_flight_logs();
  ASSERT_TRUE(marked.has_value());
  ASSERT_EQ(marked->size(), rules::kMoveBatch);
  for (const auto& row : *marked) {
    EXPECT_FALSE(exists(row.source_path)) << row.source_path;
    EXPECT_TRUE(exists(row.destination_path.value_or(""))) << row.source_path;
  }
  // The windows hear of the files in queue order, the one no rule took in its place.
  const auto events = app_.events();
  ASSERT_EQ(events.size(), rules::kMoveBatch + 1);
  EXPECT_NE(events[2].payload.find("\"success\":false"), std::string::npos) << events[2].payload;
  EXPECT_NE(events[2].payload.find("odd.xyz"), std::string::npos) << events[2].payload;
  EXPECT_NE(events[3].payload.find("\"file\":\"f2.txt\""), std::string::npos) << events[3].payload;

  // With space again the next pass moves the rest and confirms every move.
  testing::FullDisk::set_full(false);
  const PassReport next = run_pass(app_, watcher_->processing_shared(), kT0 + 2s);
  EXPECT_FALSE(next.stopped_on_storage);
  EXPECT_EQ(next.organized, static_cast<int>(kLeft));
  EXPECT_TRUE(db::get_in_flight_logs().value_or(std::vector<db::InFlightLog>{1}).empty());
  auto rows = db::get_undoable_logs();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), rules::kMoveBatch + kLeft);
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
