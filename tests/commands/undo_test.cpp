// Undo puts files back without ever replacing one, and marks a row undone only when the file
// is back or truly gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "commands/command_fixture.hpp"
#include "commands/commands.hpp"
#include "util/fs.hpp"

namespace kavro::testing {
namespace {

// Runs the undo of one row and of all rows on real files, with Downloads as the place they came
// from and Documents as the usual place they were sorted into. Tests plant a file and its log row
// directly, without running the organizer, so the log can also describe files that vanished, moved
// behind links or never existed. After the undo they look at where the bytes are, whether the row
// can still be undone and whether the returning path is known to the watcher. Some tests swap a
// system call and pass data to the replacement through globals.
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
    // stored_name is for a file that was renamed on its way because its name was taken. The log
    // then ties two different names together.
    const std::string destination = documents_ + "/" + (stored_name.empty() ? name : stored_name);
    write_file(destination, content);
    return log_move(downloads_ + "/" + name, destination);
  }

  size_t undoable() {
    auto rows = db::get_undoable_logs();
    // A failed query gives 999, so a test expecting 0 or 1 cannot pass on a broken database.
    return rows ? rows->size() : 999;
  }

  bool recently_moved(const std::string& path) {
    return state_->recent_moves->with(
        [&](watcher::RecentMovesMap& map) { return map.contains(path); });
  }

  std::string downloads_;
  std::string documents_;
};

TEST_F(UndoTest, PutsTheFileBackAndRecordsTheReturn) {
  const int64_t id = organized("report.pdf", "pdf");
  auto undone = commands::undo_action_cmd(id, *state_);
  ASSERT_TRUE(undone.has_value()) << undone.error();
  EXPECT_TRUE(*undone);
  EXPECT_EQ(read_file(downloads_ + "/report.pdf"), "pdf");
  EXPECT_FALSE(exists(documents_ + "/report.pdf"));
  EXPECT_TRUE(recently_moved(downloads_ + "/report.pdf"));
  // The row must leave the undoable list, or a second undo would look for a file that is no longer
  // there.
  EXPECT_EQ(undoable(), 0u);
}

// Seen by the replaced rename call: whether the returning path was already recorded.
watcher::RecentMoves* g_moves = nullptr;
// Must hold the returning path before the undo starts, since the replacement rename looks up
// exactly this key.
std::string g_expected_key;
bool g_recorded_before_move = false;

int recording_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                        unsigned int flags) {
  // Looks into the map before the real rename runs. Looking afterwards could not tell whether the
  // entry came before the move.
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
  // Cleared so that only a rename made by this undo can turn it true.
  g_recorded_before_move = false;
  calls.calls().renameat2 = recording_renameat2;
  EXPECT_EQ(commands::undo_action_cmd(id, *state_), true);
  EXPECT_TRUE(g_recorded_before_move);
}

TEST_F(UndoTest, SecondUndoAndUnknownIdAnswerFalse) {
  const int64_t id = organized("a.txt", "a");
  EXPECT_EQ(commands::undo_action_cmd(id, *state_), true);
  // The row exists but is already undone, and the next call names a row that does not exist. Both
  // answer false, as nothing to do, rather than an error.
  EXPECT_EQ(commands::undo_action_cmd(id, *state_), false);
  EXPECT_EQ(commands::undo_action_cmd(id + 100, *state_), false);
}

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
    // No file is written for these rows. The case's name doubles as the file name in Downloads, so
    // each round checks a path of its own.
    const int64_t id = log_move(downloads_ + "/" + c.name, c.destination);
    EXPECT_EQ(commands::undo_action_cmd(id, *state_), true) << c.name;
    // Nothing came back, so no entry may stay: it would announce a file that never arrives.
    EXPECT_FALSE(recently_moved(downloads_ + "/" + c.name)) << c.name;
  }
  EXPECT_EQ(undoable(), 0u);
}

TEST_F(UndoTest, ATakenOriginalPlaceKeepsBothFilesAndTheRowUndoable) {
  const int64_t id = organized("song.mp3", "old song");
  write_file(downloads_ + "/song.mp3", "new download");
  auto undone = commands::undo_action_cmd(id, *state_);
  ASSERT_FALSE(undone.has_value());
  // The error has to name the occupied path, so the user knows which file is in the way.
  EXPECT_NE(undone.error().find(downloads_ + "/song.mp3"), std::string::npos) << undone.error();
  EXPECT_EQ(read_file(downloads_ + "/song.mp3"), "new download");
  EXPECT_EQ(read_file(documents_ + "/song.mp3"), "old song");
  // The row stays undoable, so the undo can be tried again once the place is free.
  EXPECT_EQ(undoable(), 1u);
  // The entry is made ahead of a move, so after a refusal none may be left for this path, where
  // the user's new download now stands.
  EXPECT_FALSE(recently_moved(downloads_ + "/song.mp3"));
}

TEST_F(UndoTest, ADanglingLinkAtTheOriginalPlaceCountsAsTaken) {
  const int64_t id = organized("link.txt", "content");
  // A check that follows links would report this place as free, because the target does not exist.
  // The name itself is in use and must count.
  ASSERT_EQ(symlink("/nonexistent-target", (downloads_ + "/link.txt").c_str()), 0);
  EXPECT_FALSE(commands::undo_action_cmd(id, *state_).has_value());
  EXPECT_EQ(read_file(documents_ + "/link.txt"), "content");
}

// Below the source's folder (where every relative destination lies) the way back follows no
// symbolic link, so a folder swapped for one cannot bring an outside file into the watched
// folder; a link standing at the original place is never followed either.
TEST_F(UndoTest, LinksBelowTheSourceFolderAreNeverFollowedBack) {
  const std::string outside = folder("Elsewhere");
  struct Case {
    const char* what;
    std::string destination;  // as logged
    std::string planted;      // the link planted in the watched folder
    std::string points_to;
    std::string refused;  // the link the error names; empty: the original place is taken
  };
  // In the first case Others points to Elsewhere, so following it would bring Elsewhere/x.txt into
  // Downloads. The second hides the link one level higher, above a real 2026 folder, and the third
  // makes the file itself the link. In the last the organized file is ordinary, but following the
  // link at the original place would drop it into Elsewhere.
  const Case cases[] = {
      {"destination folder swapped for a link", downloads_ + "/Others/x.txt",
       downloads_ + "/Others", outside, downloads_ + "/Others"},
      {"a parent of it swapped for a link", downloads_ + "/Docs/2026/x.txt", downloads_ + "/Docs",
       dir_ + "/Elsewhere-parent", downloads_ + "/Docs"},
      {"the logged file itself a link", downloads_ + "/Real/x.txt", downloads_ + "/Real/x.txt",
       outside + "/x.txt", downloads_ + "/Real/x.txt"},
      {"a link at the original place", documents_ + "/x.txt", downloads_ + "/x.txt", outside, ""},
  };
  std::filesystem::create_directories(dir_ + "/Elsewhere-parent/2026");
  write_file(dir_ + "/Elsewhere-parent/2026/x.txt", "outside");
  write_file(outside + "/x.txt", "outside");
  for (const auto& c : cases) {
    // The third case plants its link inside Real. The call does nothing when the folder already
    // exists.
    std::filesystem::create_directories(downloads_ + "/Real");
    write_file(documents_ + "/x.txt", "logged");
    ASSERT_EQ(symlink(c.points_to.c_str(), c.planted.c_str()), 0) << c.what;
    const int64_t id = log_move(downloads_ + "/x.txt", c.destination);
    auto undone = commands::undo_action_cmd(id, *state_);
    ASSERT_FALSE(undone.has_value()) << c.what;
    // An empty field selects the message for an occupied place; the other cases must name the very
    // link that was refused, which in the second case is Docs and not 2026.
    if (c.refused.empty()) {
      EXPECT_EQ(undone.error(), "Cannot undo: a file already exists at " + downloads_ + "/x.txt");
    } else {
      EXPECT_EQ(undone.error(), "Cannot undo the move of " + c.destination + ": " +
                                    util::link_refused_text(c.refused))
          << c.what;
    }
    // These reads show that no file was moved, whichever link was planted.
    EXPECT_EQ(read_file(outside + "/x.txt"), "outside") << c.what;
    EXPECT_EQ(read_file(dir_ + "/Elsewhere-parent/2026/x.txt"), "outside") << c.what;
    EXPECT_EQ(read_file(documents_ + "/x.txt"), "logged") << c.what;
    // Compares the text of the link, so a link replaced by a real file or pointed elsewhere is
    // noticed.
    EXPECT_EQ(std::filesystem::read_symlink(c.planted), c.points_to) << c.what;
    EXPECT_FALSE(recently_moved(downloads_ + "/x.txt")) << c.what;
    EXPECT_EQ(undoable(), 1u) << c.what;
    // Removes the link and not what it points to, so the outside files serve the next case too.
    std::filesystem::remove(c.planted);
    // The refused row would otherwise stay undoable, and the next case would count 2 instead of 1.
    ASSERT_TRUE(db::with_connection([](db::Connection& connection) -> Result<int64_t> {
                  return connection.execute("DELETE FROM action_logs");
                }).has_value());
  }
  EXPECT_TRUE(std::filesystem::is_directory(downloads_ + "/Real"));
  EXPECT_FALSE(exists(downloads_ + "/x.txt"));
}

TEST_F(UndoTest, ALoggedDestinationClimbingOutOfTheSourceFolderIsRefused) {
  write_file(folder("Elsewhere") + "/x.txt", "outside");
  // The text starts with the Downloads path, so a plain prefix comparison would take it for a
  // place below that folder, although it leads to a sibling.
  const std::string climbing = downloads_ + "/../Elsewhere/x.txt";
  const int64_t id = log_move(downloads_ + "/x.txt", climbing);
  auto undone = commands::undo_action_cmd(id, *state_);
  ASSERT_FALSE(undone.has_value());
  EXPECT_EQ(undone.error(), "Cannot undo the move of " + climbing + ": " +
                                util::updir_refused_text("../Elsewhere"));
  EXPECT_EQ(read_file(dir_ + "/Elsewhere/x.txt"), "outside");
  EXPECT_FALSE(exists(downloads_ + "/x.txt"));
}

TEST_F(UndoTest, RealFoldersBelowTheSourceAndLinksElsewhereAreFollowedBack) {
  // A relative destination below the source's folder, through real folders only.
  write_file(folder("Downloads/Others/2026") + "/a.txt", "a");
  const int64_t below = log_move(downloads_ + "/a.txt", downloads_ + "/Others/2026/a.txt");
  EXPECT_EQ(commands::undo_action_cmd(below, *state_), true);
  EXPECT_EQ(read_file(downloads_ + "/a.txt"), "a");
  // An absolute destination outside it: the user's own path, links included.
  ASSERT_EQ(symlink(documents_.c_str(), (dir_ + "/DocsLink").c_str()), 0);
  write_file(documents_ + "/b.txt", "b");
  // DocsLink stands beside Downloads and not below it, so the link is followed to the real file in
  // Documents.
  const int64_t outside = log_move(downloads_ + "/b.txt", dir_ + "/DocsLink/b.txt");
  EXPECT_EQ(commands::undo_action_cmd(outside, *state_), true);
  EXPECT_EQ(read_file(downloads_ + "/b.txt"), "b");
  // The file itself left the real folder; it was not merely copied through the link.
  EXPECT_FALSE(exists(documents_ + "/b.txt"));
}

TEST_F(UndoTest, AVanishedSourceFolderLeavesTheFileAndAnswersAnError) {
  const int64_t id = log_move(dir_ + "/no-such-folder/x.txt", documents_ + "/x.txt");
  write_file(documents_ + "/x.txt", "x");
  EXPECT_FALSE(commands::undo_action_cmd(id, *state_).has_value());
  EXPECT_EQ(read_file(documents_ + "/x.txt"), "x");
  // With no folder to return to, the row is kept, unlike the rows whose organized file is gone,
  // which are marked undone.
  EXPECT_EQ(undoable(), 1u);
}

TEST_F(UndoTest, MovesBackAcrossFileSystems) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const std::string shm = make_temp_dir("/dev/shm", "kavro-undo-");
  ASSERT_FALSE(shm.empty());
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(shm.c_str(), &a), 0);
  ASSERT_EQ(stat(downloads_.c_str(), &b), 0);
  // On one file system a plain rename would succeed, and the test would pass without ever copying
  // back.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the test folder's file system";
  write_file(shm + "/far.bin", "far away");
  const int64_t id = log_move(downloads_ + "/far.bin", shm + "/far.bin");
  EXPECT_EQ(commands::undo_action_cmd(id, *state_), true);
  EXPECT_EQ(read_file(downloads_ + "/far.bin"), "far away");
  EXPECT_FALSE(exists(shm + "/far.bin"));
  // This folder lies outside the test's own one, so it is removed here.
  std::filesystem::remove_all(shm);
}

// Run once, from inside the copy back, after its first read of the organized file.
std::function<void()> g_during_copy_back;

// Replaces read during a copy and lets a test change the disk at a known moment: after the first
// bytes were read, before the copy can have finished.
ssize_t read_then_meddle(int fd, void* buffer, size_t size) {
  const ssize_t got = ::read(fd, buffer, size);
  // The function is taken out of the global before it runs, so later reads do not run it again.
  if (got > 0 && g_during_copy_back) std::exchange(g_during_copy_back, nullptr)();
  return got;
}

// The copy back from another file system removes only what it copied: a newer file renamed
// over the organized one meanwhile stays, and an organized name that is a link (an absolute
// destination is the user's own, links included) is judged as the link it was opened through.
TEST_F(UndoTest, TheCopyBackRemovesOnlyWhatItCopied) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const std::string shm = make_temp_dir("/dev/shm", "kavro-undo-");
  ASSERT_FALSE(shm.empty());
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(shm.c_str(), &a), 0);
  ASSERT_EQ(stat(downloads_.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the test folder's file system";
  struct Case {
    const char* what;
    bool a_link;        // the organized name is a link to real.bin beside it
    bool renamed_over;  // a newer file is renamed over the organized name during the copy
  } cases[] = {
      {"a file renamed over", false, true},
      {"a link left alone", true, false},
      {"a link renamed over", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round has a name of its own, far0.bin, far1.bin and far2.bin, so the newer file left by
    // one does not disturb the next.
    const std::string name = "far" + std::to_string(n++) + ".bin";
    const std::string organized = shm + "/" + name;
    if (c.a_link) {
      write_file(shm + "/real.bin", "the organized bytes");
      ASSERT_EQ(::symlink("real.bin", organized.c_str()), 0);
    } else {
      write_file(organized, "the organized bytes");
    }
    const int64_t id = log_move(downloads_ + "/" + name, organized);
    util::ScopedFsCalls seam;
    seam.calls().read = read_then_meddle;
    if (c.renamed_over) {
      // It captures the round's variables by reference, so it may run only within this round.
      g_during_copy_back = [&] {
        // The newer file is written under another name and then renamed over the organized one.
        // The copy still reads the old file through its open descriptor, while the name already
        // leads to the new one.
        write_file(shm + "/newer", "newer");
        ::rename((shm + "/newer").c_str(), organized.c_str());
      };
    }
    EXPECT_EQ(commands::undo_action_cmd(id, *state_), true);
    // Dropped in case the copy never called it, since its references end with this round.
    g_during_copy_back = nullptr;
    EXPECT_EQ(read_file(downloads_ + "/" + name), "the organized bytes");
    if (c.renamed_over) {
      // The name no longer leads to what was copied, so removing it would destroy the newer file.
      EXPECT_EQ(read_file(organized), "newer");
    } else {
      EXPECT_FALSE(exists(organized));
    }
    if (c.a_link) {
      // Undoing through a link takes away at most the link; the file it points to keeps its bytes.
      EXPECT_EQ(read_file(shm + "/real.bin"), "the organized bytes");
    }
    // Rounds without a link have no real.bin, and removing a missing file is not an error.
    std::filesystem::remove(shm + "/real.bin");
  }
  std::filesystem::remove_all(shm);
}

TEST_F(UndoTest, UndoAllAfterTwoSameNamedSavesKeepsBothFiles) {
  organized("invoice.pdf", "first");
  // Both rows name Downloads/invoice.pdf as their source but different files in Documents, so only
  // one of them can return.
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
  // Blocks the third of four rows. Going from the newest back, c.txt returns first, b.txt fails,
  // and the two older rows must still be handled.
  write_file(downloads_ + "/b.txt", "in the way");
  organized("c.txt", "c");
  auto count = commands::undo_all_cmd(*state_);
  ASSERT_TRUE(count.has_value());
  // Three of four: c.txt and a.txt came back and vanished.txt had nothing to bring back, which
  // counts too. Only b.txt is left out.
  EXPECT_EQ(*count, 3);
  EXPECT_EQ(read_file(downloads_ + "/a.txt"), "a");
  EXPECT_EQ(read_file(downloads_ + "/c.txt"), "c");
  EXPECT_EQ(read_file(downloads_ + "/b.txt"), "in the way");
  EXPECT_EQ(read_file(documents_ + "/b.txt"), "b");
  EXPECT_EQ(undoable(), 1u);
  EXPECT_EQ(commands::undo_all_cmd(*state_), 0);  // the blocked row stays blocked
}

TEST_F(UndoTest, UndoneRowsLeaveTheWeeklyCounts) {
  const int64_t id = organized("a.txt", "a");
  // Shows that the row was counted before the undo, so the empty list afterwards is the undo's
  // doing.
  ASSERT_EQ(db::get_weekly_stats()->size(), 1u);
  EXPECT_EQ(commands::undo_action_cmd(id, *state_), true);
  EXPECT_TRUE(db::get_weekly_stats()->empty());
}

TEST_F(UndoTest, AFailingStatementAnswersTheStorageError) {
  organized("a.txt", "a");
  ASSERT_TRUE(db::with_connection([](db::Connection& c) -> Result<int64_t> {
                // Without the table the very first query fails, so the error must reach the caller
                // and not be read as an unknown row, which would answer false.
                return c.execute("DROP TABLE action_logs");
              }).has_value());
  auto one = commands::undo_action_cmd(1, *state_);
  ASSERT_FALSE(one.has_value());
  EXPECT_NE(one.error().find("action_logs"), std::string::npos) << one.error();
  EXPECT_FALSE(commands::undo_all_cmd(*state_).has_value());
  // A row that cannot be read must not lead to a moved file.
  EXPECT_EQ(read_file(documents_ + "/a.txt"), "a");
}

TEST_F(UndoTest, WithoutADatabaseBothAnswerNotInitialized) {
  // Drops the database the fixture opened. Both calls must then answer an error rather than false
  // or 0, which would mean there was nothing to undo.
  db::reset_db_for_tests();
  EXPECT_EQ(commands::undo_action_cmd(1, *state_).error(), "Database not initialized");
  EXPECT_EQ(commands::undo_all_cmd(*state_).error(), "Database not initialized");
}

}  // namespace
}  // namespace kavro::testing
