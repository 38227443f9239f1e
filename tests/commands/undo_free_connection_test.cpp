// While an undo puts a file back, the database connection is free: other threads (the processing
// thread logging a move, an undo from another window) use it meanwhile, and the row being undone
// stays marked, so no second undo takes the same file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/command_fixture.hpp"
#include "commands/commands.hpp"
#include "util/fs.hpp"

namespace kavro::testing {
namespace {

// The move back of one file, on the undo's thread, stops at its first rename until the test
// lets it go; every other rename runs at once.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id undo_thread;
  std::string name;
  bool reached = false;
  bool released = false;
};
Hold g_hold;

int holding_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                      unsigned int flags) {
  {
    std::unique_lock lock(g_hold.mutex);
    const std::string_view old_name(oldpath);
    const bool held = std::this_thread::get_id() == g_hold.undo_thread && !g_hold.reached &&
                      (old_name == g_hold.name || old_name.ends_with("/" + g_hold.name));
    if (held) {
      g_hold.reached = true;
      g_hold.changed.notify_all();
      g_hold.changed.wait(lock, [] { return g_hold.released; });
    }
  }
  return util::real_fs_calls().renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

void release_hold() {
  std::lock_guard lock(g_hold.mutex);
  g_hold.released = true;
  g_hold.changed.notify_all();
}

bool hold_reached() {
  std::unique_lock lock(g_hold.mutex);
  return g_hold.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_hold.reached; });
}

// What another thread found while the file was held on its way back.
struct Meanwhile {
  std::vector<db::InFlightLog> in_flight;
  std::vector<int64_t> undoable;
  Result<bool> undo_same_row = false;
  Result<int32_t> undo_all = 0;
  int64_t logged = -1;
};

class UndoWhileMoving : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    downloads_ = folder("Downloads");
    documents_ = folder("Documents");
  }
  void TearDown() override {
    if (!far_.empty()) std::filesystem::remove_all(far_);
    CommandTest::TearDown();
  }

  int64_t organized(const std::string& name, const std::string& into) {
    write_file(into + "/" + name, "content of " + name);
    return log_move(downloads_ + "/" + name, into + "/" + name);
  }

  // A folder on another file system than the test's, or empty when there is none.
  std::string far_folder() {
    if (far_.empty()) far_ = make_temp_dir("/dev/shm", "kavro-undo-");
    struct stat far {
    }, near{};
    if (far_.empty() || ::stat(far_.c_str(), &far) != 0 || ::stat(downloads_.c_str(), &near) != 0 ||
        far.st_dev == near.st_dev) {
      return {};
    }
    return far_;
  }

  std::vector<int64_t> undoable() {
    std::vector<int64_t> ids;
    const auto rows = db::get_undoable_logs();
    if (!rows) return {-1};
    for (const auto& [id, source, destination] : *rows) ids.push_back(id);
    return ids;
  }

  std::string downloads_;
  std::string documents_;
  std::string far_;
};

TEST_F(UndoWhileMoving, OtherThreadsUseTheDatabaseWhileAFileMovesBack) {
  struct Case {
    const char* what;
    bool undo_all;
    bool across_file_systems;
  } cases[] = {
      {"one row", false, false},
      {"every row", true, false},
      {"one row, back across file systems", false, true},
      {"every row, back across file systems", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string held_folder = documents_;
    if (c.across_file_systems) {
      held_folder = far_folder();
      if (held_folder.empty()) {
        std::printf("skipped \"%s\": /dev/shm is no other file system here\n", c.what);
        continue;
      }
    }
    ASSERT_TRUE(db::clear_logs());
    const int64_t older = organized("older.txt", documents_);
    const int64_t held = organized("held.txt", held_folder);  // the newest: undone first

    util::ScopedFsCalls seam;
    seam.calls().renameat2 = holding_renameat2;
    {
      std::lock_guard lock(g_hold.mutex);
      g_hold.name = "held.txt";
      g_hold.reached = false;
      g_hold.released = false;
    }
    std::optional<Result<int32_t>> answer;
    std::thread undo([&] {
      {
        std::lock_guard lock(g_hold.mutex);
        g_hold.undo_thread = std::this_thread::get_id();
      }
      if (c.undo_all) {
        answer = commands::undo_all_cmd(*state_);
      } else {
        auto one = commands::undo_action_cmd(held, *state_);
        answer = one ? Result<int32_t>(*one ? 1 : 0) : Result<int32_t>(fail(one.error()));
      }
    });
    EXPECT_TRUE(hold_reached());

    // Another user of the connection, as the processing thread and a second window are.
    Meanwhile seen;
    std::atomic<bool> done{false};
    std::thread other([&] {
      seen.in_flight = db::get_in_flight_logs().value_or(std::vector<db::InFlightLog>{});
      seen.undoable = undoable();
      seen.undo_same_row = commands::undo_action_cmd(held, *state_);
      seen.undo_all = commands::undo_all_cmd(*state_);
      seen.logged = organized("later.txt", documents_);
      done = true;
    });
    EXPECT_TRUE(eventually([&] { return done.load(); }))
        << "the connection stayed taken while the file was on its way back";
    release_hold();
    other.join();
    undo.join();

    ASSERT_EQ(seen.in_flight.size(), 1u);
    EXPECT_EQ(seen.in_flight[0].id, held);
    EXPECT_EQ(seen.in_flight[0].mark, db::kUndoInFlight);
    EXPECT_EQ(seen.undoable, std::vector<int64_t>{older});
    EXPECT_EQ(seen.undo_same_row, false);
    EXPECT_EQ(seen.undo_all, 1);  // the older row only

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 1);
    EXPECT_EQ(read_file(downloads_ + "/held.txt"), "content of held.txt");
    EXPECT_FALSE(exists(held_folder + "/held.txt"));
    EXPECT_EQ(read_file(downloads_ + "/older.txt"), "content of older.txt");
    EXPECT_FALSE(exists(documents_ + "/older.txt"));
    // Logged after the undo read its rows: not taken back by it.
    EXPECT_EQ(read_file(documents_ + "/later.txt"), "content of later.txt");
    EXPECT_EQ(undoable(), std::vector<int64_t>{seen.logged});
    EXPECT_TRUE(db::get_in_flight_logs().value().empty());
    EXPECT_TRUE(state_->recent_moves->with(
        [&](watcher::RecentMovesMap& map) { return map.contains(downloads_ + "/held.txt"); }));
    std::filesystem::remove(downloads_ + "/held.txt");
    std::filesystem::remove(downloads_ + "/older.txt");
    std::filesystem::remove(documents_ + "/later.txt");
  }
}

}  // namespace
}  // namespace kavro::testing
