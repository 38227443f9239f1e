// Undo puts files back without ever replacing one, and marks a row undone only when the file
// is back or truly gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/command_fixture.hpp"
#include "commands/commands.hpp"
#include "util/fs.hpp"

namespace kavro::testing {
namespace {

// Nothing is really organized here: a test writes the file at its destination and logs a move from
// Downloads, which is the state that undo starts from.
class UndoTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    downloads_ = folder("Downloads");
    documents_ = folder("Documents");
  }

  // A file "organized" from Downloads to Documents, with its log row.
  int64_t organized(const std::string& name, const std::string& content,
                    const std::string& stored_name = "") {
    // stored_name covers a file that was renamed on the way because its name was taken, such as
    // "invoice.pdf" saved as "invoice (1).pdf".
    const std::string destination = documents_ + "/" + (stored_name.empty() ? name : stored_name);
    write_file(destination, content);
    return log_move(downloads_ + "/" + name, destination);
  }

  size_t undoable() {
    auto rows = db::get_undoable_logs();
    // A failed query gives 999, more rows than any test logs, so it cannot pass for an expected
    // count of 0 or 1.
    return rows ? rows->size() : 999;
  }

  bool recently_moved(const std::string& path) {
    return state_->recent_moves->with(
        [&](watcher::RecentMovesMap& map) { return map.contains(path); });
  }

  std::string downloads_;
  std::string documents_;
};

// A full undo has four effects: the content is back, the copy in Documents is gone, the returned
// path is among the recent moves, and the row can no longer be undone.
TEST_F(UndoTest, PutsTheFileBackAndRecordsTheReturn) {
  const int64_t id = organized("report.pdf", "pdf");
  auto undone = commands::undo_action_cmd(id, *state_);
  ASSERT_TRUE(undone.has_value()) << undone.error();
  EXPECT_TRUE(*undone);
  EXPECT_EQ(read_file(downloads_ + "/report.pdf"), "pdf");
  EXPECT_FALSE(exists(documents_ + "/report.pdf"));
  EXPECT_TRUE(recently_moved(downloads_ + "/report.pdf"));
  EXPECT_EQ(undoable(), 0u);
}

// Seen by the replaced rename call: whether the returning path was already recorded.
watcher::RecentMoves* g_moves = nullptr;
// These values are globals because the replaced call is a plain function pointer, which cannot
// capture anything from the test.
std::string g_expected_key;
bool g_recorded_before_move = false;

// Looks up the expected path at the moment of the rename and then passes the call on to the real
// function, so the undo still moves the file.
int recording_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                        unsigned int flags) {
  g_recorded_before_move =
      g_moves->with([](watcher::RecentMovesMap& map) { return map.contains(g_expected_key); });
  return util::real_fs_calls().renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

TEST_F(UndoTest, TheReturnIsRecordedBeforeTheFileMoves) {
  // The watcher may read the move's events at once; the entry must already be there.
  const int64_t id = organized("early.txt", "e");
  util::ScopedFsCalls calls;
  g_moves = state_->recent_moves.get();
  g_expected_key = downloads_ + "/early.txt";
  // Cleared before the undo, so a true value can only come from the replaced call during this
  // test.
  g_recorded_before_move = false;
  calls.calls().renameat2 = recording_renameat2;
  EXPECT_EQ(commands::undo_action_cmd(id, *state_), true);
  EXPECT_TRUE(g_recorded_before_move);
}

// Having nothing to undo is an answer of false, not an error, both for a row already undone and
// for an id that has no row.
TEST_F(UndoTest, SecondUndoAndUnknownIdAnswerFalse) {
  const int64_t id = organized("a.txt", "a");
  EXPECT_EQ(commands::undo_action_cmd(id, *state_), true);
  EXPECT_EQ(commands::undo_action_cmd(id, *state_), false);
  EXPECT_EQ(commands::undo_action_cmd(id + 100, *state_), false);
}

// When the organized file no longer exists there is nothing to wait for, so the row is closed and
// the answer is true. No return is recorded, because no file arrives in Downloads.
TEST_F(UndoTest, NothingToPutBackStillMarksTheRowUndone) {
  struct Case {
    const char* name;
    std::string destination;
  };
  const Case cases[] = {
      {"deleted after the move", documents_ + "/gone.txt"},
      {"empty destination text", ""},
      {"destination folder gone", documents_ + "/missing-folder/x.txt"},
  };
  for (const auto& c : cases) {
    const int64_t id = log_move(downloads_ + "/" + c.name, c.destination);
    EXPECT_EQ(commands::undo_action_cmd(id, *state_), true) << c.name;
    EXPECT_FALSE(recently_moved(downloads_ + "/" + c.name)) << c.name;
  }
  EXPECT_EQ(undoable(), 0u);
}

// The user's newer file must survive, so undo fails with an error that names the occupied path.
// The row stays undoable for a later try. The entry recorded ahead of the move must be gone again,
// since no file came back.
TEST_F(UndoTest, ATakenOriginalPlaceKeepsBothFilesAndTheRowUndoable) {
  const int64_t id = organized("song.mp3", "old song");
  write_file(downloads_ + "/song.mp3", "new download");
  auto undone = commands::undo_action_cmd(id, *state_);
  ASSERT_FALSE(undone.has_value());
  EXPECT_NE(undone.error().find(downloads_ + "/song.mp3"), std::string::npos) << undone.error();
  EXPECT_EQ(read_file(downloads_ + "/song.mp3"), "new download");
  EXPECT_EQ(read_file(documents_ + "/song.mp3"), "old song");
  EXPECT_EQ(undoable(), 1u);
  EXPECT_FALSE(recently_moved(downloads_ + "/song.mp3"));
}

TEST_F(UndoTest, ADanglingLinkAtTheOriginalPlaceCountsAsTaken) {
  const int64_t id = organized("link.txt", "content");
  // An existence check that follows links would call this place free, because the link's target is
  // missing. Undo has to look at the link itself.
  ASSERT_EQ(symlink("/nonexistent-target", (downloads_ + "/link.txt").c_str()), 0);
  EXPECT_FALSE(commands::undo_action_cmd(id, *state_).has_value());
  EXPECT_EQ(read_file(documents_ + "/link.txt"), "content");
}

// Undo does not create the missing source folder; the file stays where it was and the row remains
// open.
TEST_F(UndoTest, AVanishedSourceFolderLeavesTheFileAndAnswersAnError) {
  const int64_t id = log_move(dir_ + "/no-such-folder/x.txt", documents_ + "/x.txt");
  write_file(documents_ + "/x.txt", "x");
  EXPECT_FALSE(commands::undo_action_cmd(id, *state_).has_value());
  EXPECT_EQ(read_file(documents_ + "/x.txt"), "x");
  EXPECT_EQ(undoable(), 1u);
}

// A rename cannot cross file systems, so here undo has to copy the file and then remove the
// source. The device numbers are compared because on a shared file system a plain rename would
// succeed and the test would prove nothing.
TEST_F(UndoTest, MovesBackAcrossFileSystems) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const std::string shm = make_temp_dir("/dev/shm", "kavro-undo-");
  ASSERT_FALSE(shm.empty());
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(shm.c_str(), &a), 0);
  ASSERT_EQ(stat(downloads_.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the test folder's file system";
  write_file(shm + "/far.bin", "far away");
  const int64_t id = log_move(downloads_ + "/far.bin", shm + "/far.bin");
  EXPECT_EQ(commands::undo_action_cmd(id, *state_), true);
  EXPECT_EQ(read_file(downloads_ + "/far.bin"), "far away");
  EXPECT_FALSE(exists(shm + "/far.bin"));
  std::filesystem::remove_all(shm);
}

// Both rows have the same original path. Going from the newest row to the oldest, "second" returns
// to Downloads first, and "first" then finds the place taken and stays in Documents.
TEST_F(UndoTest, UndoAllAfterTwoSameNamedSavesKeepsBothFiles) {
  organized("invoice.pdf", "first");
  organized("invoice.pdf", "second", "invoice (1).pdf");
  auto count = commands::undo_all_cmd(*state_);
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ(*count, 1);  // the newest went back; the older one found its place taken
  EXPECT_EQ(read_file(downloads_ + "/invoice.pdf"), "second");
  EXPECT_EQ(read_file(documents_ + "/invoice.pdf"), "first");
  EXPECT_EQ(undoable(), 1u);
}

TEST_F(UndoTest, UndoAllCountsReturnedAndVanishedRowsAndGoesOnAfterAFailure) {
  organized("a.txt", "a");
  log_move(downloads_ + "/vanished.txt", documents_ + "/vanished.txt");
  organized("b.txt", "b");
  write_file(downloads_ + "/b.txt", "in the way");
  organized("c.txt", "c");
  auto count = commands::undo_all_cmd(*state_);
  ASSERT_TRUE(count.has_value());
  // The rows for c.txt and a.txt count because their files came back, and the vanished one because
  // nothing is left to move. Only b.txt fails, and it neither counts nor stops the older rows from
  // being handled.
  EXPECT_EQ(*count, 3);
  EXPECT_EQ(read_file(downloads_ + "/a.txt"), "a");
  EXPECT_EQ(read_file(downloads_ + "/c.txt"), "c");
  EXPECT_EQ(read_file(downloads_ + "/b.txt"), "in the way");
  EXPECT_EQ(read_file(documents_ + "/b.txt"), "b");
  EXPECT_EQ(undoable(), 1u);
  EXPECT_EQ(commands::undo_all_cmd(*state_), 0);  // the blocked row stays blocked
}

// The only row disappears from the weekly figures once it is undone, so the result is empty rather
// than one entry with a zero count.
TEST_F(UndoTest, UndoneRowsLeaveTheWeeklyCounts) {
  const int64_t id = organized("a.txt", "a");
  ASSERT_EQ(db::get_weekly_stats()->size(), 1u);
  EXPECT_EQ(commands::undo_action_cmd(id, *state_), true);
  EXPECT_TRUE(db::get_weekly_stats()->empty());
}

TEST_F(UndoTest, AFailingStatementAnswersTheStorageError) {
  organized("a.txt", "a");
  // Without the table every statement on the log fails, so the id passed below does not matter.
  // The file must stay in place, because the row is read before anything is moved.
  ASSERT_TRUE(db::with_connection([](db::Connection& c) -> Result<int64_t> {
                return c.execute("DROP TABLE action_logs");
              }).has_value());
  auto one = commands::undo_action_cmd(1, *state_);
  ASSERT_FALSE(one.has_value());
  EXPECT_NE(one.error().find("action_logs"), std::string::npos) << one.error();
  EXPECT_FALSE(commands::undo_all_cmd(*state_).has_value());
  EXPECT_EQ(read_file(documents_ + "/a.txt"), "a");
}

// Closing the database must give a plain error from both commands instead of a crash.
TEST_F(UndoTest, WithoutADatabaseBothAnswerNotInitialized) {
  db::reset_db_for_tests();
  EXPECT_EQ(commands::undo_action_cmd(1, *state_).error(), "Database not initialized");
  EXPECT_EQ(commands::undo_all_cmd(*state_).error(), "Database not initialized");
}

}  // namespace
}  // namespace kavro::testing
