// Adding, removing and switching watched folders, the watches rebuilt after each change, the
// waiting files and the pending folder.
#include <gtest/gtest.h>

#include "commands/folder_fixture.hpp"

namespace kavro::testing {
namespace {

using FolderCommandsTest = FolderCommandTest;

TEST_F(FolderCommandsTest, AddCreatesTheFolderStoresItWithoutTrailingSlashAndWatchesIt) {
  // Neither level exists yet, so the command has to create the parent as well.
  const std::string path = dir_ + "/new/deep";
  add(path + "//", "silent");
  EXPECT_TRUE(std::filesystem::is_directory(path));
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(folders()[0].path, path);
  // The watch uses the same trimmed path as the stored row, not the text passed in.
  EXPECT_EQ(watched(), std::vector<std::string>{path});
}

TEST_F(FolderCommandsTest, AddingAWatchedPathAgainAnswersTheExistingRowAndKeepsItsMode) {
  const std::string path = folder("dup");
  const int64_t first = add(path, "manual");
  // The trailing slash is removed before the lookup, so this matches the existing row. The answer
  // is its id, and the requested "silent" is dropped.
  EXPECT_EQ(add(path + "/", "silent"), first);
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(folders()[0].mode, "manual");
}

TEST_F(FolderCommandsTest, AddRefusesBadPathsAndModesBeforeStoringAnything) {
  struct Case {
    std::string path;
    std::string mode;
    std::string error;
  };
  // Modes are compared exactly: a capital letter, an empty string or a trailing space is refused,
  // and the error repeats the text as given. The NUL case needs its explicit length of 8, or the
  // path would end before the NUL and be accepted.
  const Case cases[] = {
      {"relative/dir", "silent", "Folder path must be absolute: relative/dir"},
      {"", "silent", "Folder path must be absolute: "},
      {dir_ + "/x", "Manual", "Invalid folder mode: Manual"},
      {dir_ + "/x", "", "Invalid folder mode: "},
      {dir_ + "/x", "silent ", "Invalid folder mode: silent "},
      {std::string("/tmp/a\0b", 8), "silent", "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto id = commands::add_folder_cmd(handle_, state_.get(), c.path, c.mode);
    ASSERT_FALSE(id.has_value()) << c.path;
    EXPECT_EQ(id.error(), c.error);
  }
  EXPECT_TRUE(folders().empty());
  // The rejected modes came with a valid absolute path, so its absence shows that the mode is
  // checked before the folder is created.
  EXPECT_FALSE(exists(dir_ + "/x"));
}

TEST_F(FolderCommandsTest, AFolderThatCannotBeCreatedIsStillAdded) {
  // A regular file in the parent's place makes creating the subfolder fail. The row is stored all
  // the same, but there is no directory to watch.
  write_file(dir_ + "/blocker", "a file in the way");
  add(dir_ + "/blocker/sub", "silent");
  EXPECT_EQ(folders().size(), 1u);
  EXPECT_TRUE(watched().empty());
}

TEST_F(FolderCommandsTest, ModeChangeRefusesUnknownModesBeforeTouchingStorage) {
  const int64_t id = add(folder("m"), "silent");
  // Each of these is close to a real mode or empty; the stored mode must still be the first one
  // after all four attempts.
  for (const char* mode : {"Manual", "PAUSED", "", "silent\n"}) {
    auto changed = commands::update_folder_mode_cmd(handle_, state_.get(), id, mode);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(), std::string("Invalid folder mode: ") + mode);
  }
  EXPECT_EQ(folders()[0].mode, "silent");
}

TEST_F(FolderCommandsTest, ManualFolderFilesWaitAndGoToTheQueueWhenSwitchedToSilent) {
  const std::string path = folder("manual");
  // The file is there before the folder is added, so it is found by the listing made when the
  // watches are rebuilt, with no need to wait for an event.
  write_file(path + "/a.pdf", "a");
  const int64_t id = add(path, "manual");
  EXPECT_EQ(waiting(), std::vector<std::string>{path + "/a.pdf"});
  auto pending = commands::get_pending_files_cmd(*state_);
  ASSERT_EQ(pending.size(), 1u);
  // An entry pairs the folder path with the bare file name, whereas waiting() gives full paths.
  EXPECT_EQ(pending[0], (commands::PendingEntry{path, "a.pdf"}));

  // Leaving manual for silent hands the waiting files on: a.pdf disappears from the waiting list
  // and appears in the queue.
  ASSERT_TRUE(commands::update_folder_mode_cmd(handle_, state_.get(), id, "silent").has_value());
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(queued(), std::vector<std::string>{path + "/a.pdf"});
}

TEST_F(FolderCommandsTest, ManualToPausedDropsTheWaitingFilesAndTheTooltipFollows) {
  const std::string path = folder("manual");
  write_file(path + "/a.pdf", "a");
  write_file(path + "/b.pdf", "b");
  const int64_t id = add(path, "manual");
  ASSERT_EQ(waiting().size(), 2u);
  // Unlike the switch to silent, this one discards the waiting files and also ends the watch.
  ASSERT_TRUE(commands::update_folder_mode_cmd(handle_, state_.get(), id, "paused").has_value());
  EXPECT_TRUE(waiting().empty());
  EXPECT_TRUE(watched().empty());
  ASSERT_FALSE(handle_.tooltips().empty());
  // Only the last tooltip matters, as adding the folder may have set others before it.
  EXPECT_EQ(handle_.tooltips().back(), "Kavro");
}

TEST_F(FolderCommandsTest, RemovingAFolderDropsItsQueuedAndWaitingFiles) {
  const std::string silent = folder("silent");
  const std::string manual = folder("manual");
  const std::string other = folder("other");
  // One file per folder, written before the folders are added: s.pdf and o.pdf end up queued and
  // m.pdf waiting. The third folder stays, to show that removal takes out only the files of the
  // removed ones.
  write_file(silent + "/s.pdf", "s");
  write_file(manual + "/m.pdf", "m");
  write_file(other + "/o.pdf", "o");
  const int64_t silent_id = add(silent, "silent");
  const int64_t manual_id = add(manual, "manual");
  add(other, "silent");
  ASSERT_TRUE(commands::remove_folder_cmd(handle_, state_.get(), silent_id).has_value());
  ASSERT_TRUE(commands::remove_folder_cmd(handle_, state_.get(), manual_id).has_value());
  EXPECT_EQ(queued(), std::vector<std::string>{other + "/o.pdf"});
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(watched(), std::vector<std::string>{other});
  EXPECT_TRUE(exists(silent + "/s.pdf"));  // the folder and its files are not touched
}

TEST_F(FolderCommandsTest, UnknownIdsSucceedAndRebuildTheWatches) {
  const std::string path = folder("kept");
  add(path, "silent");
  // An id that matches no row is a success, not an error, and the rebuild that follows must bring
  // back the existing watch.
  EXPECT_TRUE(commands::remove_folder_cmd(handle_, state_.get(), 999).has_value());
  EXPECT_TRUE(commands::update_folder_mode_cmd(handle_, state_.get(), 999, "paused").has_value());
  EXPECT_EQ(watched(), std::vector<std::string>{path});
}

TEST_F(FolderCommandsTest, RefreshAnswersTheWatcherError) {
  // With the database gone the rebuild cannot read the folder list, and refresh passes that error
  // on to its caller.
  db::reset_db_for_tests();
  auto refreshed = commands::refresh_watcher_cmd(handle_, state_.get());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error(), "Database not initialized");
}

TEST_F(FolderCommandsTest, StorageFailuresAnswerTheStorageError) {
  db::reset_db_for_tests();
  // The arguments here are all valid, so the missing database is the only thing that can fail. The
  // path and mode checks come earlier and would otherwise answer first.
  EXPECT_EQ(commands::add_folder_cmd(handle_, state_.get(), dir_ + "/a", "silent").error(),
            "Database not initialized");
  EXPECT_EQ(commands::remove_folder_cmd(handle_, state_.get(), 1).error(),
            "Database not initialized");
  EXPECT_EQ(commands::update_folder_mode_cmd(handle_, state_.get(), 1, "manual").error(),
            "Database not initialized");
  EXPECT_EQ(commands::scan_folder_cmd(dir_).error(), "Database not initialized");
}

TEST_F(FolderCommandsTest, ScanSkipsOnlyTheExactPathOfAPausedFolder) {
  db::Rule rule;
  rule.name = "Docs";
  rule.extensions = {"pdf"};
  rule.destination = "Sorted";
  ASSERT_TRUE(db::add_rule(rule).has_value());
  const std::string path = folder("paused");
  write_file(path + "/a.pdf", "a");
  // The row is stored without a trailing slash, and that text is what the two scans below are
  // measured against.
  add(path, "paused");
  auto skipped = commands::scan_folder_cmd(path);
  ASSERT_TRUE(skipped.has_value());
  // A paused folder gives a successful empty result, not an error. The file must still be in
  // place, since the second scan needs it.
  EXPECT_TRUE(skipped->empty());
  EXPECT_TRUE(exists(path + "/a.pdf"));
  // The added slash makes the text differ from the stored path, so the paused row does not match
  // and the folder is organized.
  auto scanned = commands::scan_folder_cmd(path + "/");
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ(std::get<0>((*scanned)[0]), "a.pdf");
  EXPECT_EQ(std::get<1>((*scanned)[0]), "Docs");
}

TEST_F(FolderCommandsTest, PendingOpenFolderIsAnsweredOnce) {
  // Reading takes the value out of the slot: empty before it is set, the path once, then empty
  // again.
  EXPECT_EQ(commands::get_pending_open_folder_cmd(*state_), std::nullopt);
  state_->pending_open_folder->with([](auto& slot) { slot = "/home/u/Documents"; });
  EXPECT_EQ(commands::get_pending_open_folder_cmd(*state_), "/home/u/Documents");
  EXPECT_EQ(commands::get_pending_open_folder_cmd(*state_), std::nullopt);
}

}  // namespace
}  // namespace kavro::testing
