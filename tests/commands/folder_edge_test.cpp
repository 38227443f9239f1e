// Folder commands at their edges: a watched path added again after it vanished, a path that
// cannot be created, a switch to the mode a folder already has, scans of folders that are not
// automatic watched ones, a refresh with one folder that cannot be watched; the archive import
// when no rule fits; open_folder_cmd with nothing to open; and the recent-moves map that the
// undo commands and the watcher share through AppState.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "archive/archive_builder.hpp"
#include "commands/folder_fixture.hpp"
#include "watcher/folder_watcher.hpp"

namespace kavro::testing {
namespace {

// Drives the folder commands through the fixture's handle_ and state_, then compares the stored
// folder rows, the live watches and the files waiting or queued. Rows written through db:: leave
// the watches as they are until something rebuilds them, and several tests use that gap to tell a
// stored folder from a watched one. One test swaps an entry in the watcher's table of inotify
// calls for a function that reads g_unwatchable, so both are global state that TearDown has to put
// back.
std::string g_unwatchable;

// Fails the way inotify_add_watch does when the user's watch limit is reached: -1 with errno set
// to ENOSPC. Other paths go to the real call, so their folders get working watches within the same
// rebuild. The comparison is on the text of the whole path, because one side is a std::string.
int add_watch_failing_for_one(int fd, const char* path, uint32_t mask) {
  if (path == g_unwatchable) {
    errno = ENOSPC;
    return -1;
  }
  return watcher::real_inotify_calls().add_watch(fd, path, mask);
}

class FolderEdgeTest : public FolderCommandTest {
 protected:
  // The table of calls and g_unwatchable outlive the test object. Without this reset the next test
  // in the process would still run with the failing add_watch.
  void TearDown() override {
    FolderCommandTest::TearDown();
    watcher::inotify_calls() = watcher::real_inotify_calls();
    g_unwatchable.clear();
  }

  // Counts events, so a test can tell a second report from the first. The search includes the
  // closing and opening quotes of the JSON value: "a.pdf" does not match "data.pdf". The name is
  // not escaped here, so it must hold no character that JSON escapes.
  std::size_t detected(const std::string& file) {
    std::size_t count = 0;
    for (const auto& e : handle_.events()) {
      count += e.name == "file-detected" &&
               e.payload.find("\"file\":\"" + file + "\"") != std::string::npos;
    }
    return count;
  }
  // The destination is relative and ends up inside the folder of the file: path/a.pdf goes to
  // path/Sorted/a.pdf. A failing ASSERT leaves only this helper, and the calling test runs on.
  void add_pdf_rule() {
    db::Rule rule;
    rule.name = "Docs";
    rule.priority = 1;
    rule.extensions = {"pdf"};
    rule.destination = "Sorted";
    ASSERT_TRUE(db::add_rule(rule).has_value());
  }
  // Clears the flag with plain SQL, so no folder command runs and the watcher hears nothing of it.
  // The WHERE clause compares whole strings, so the argument must be spelled exactly as the stored
  // path.
  void disable(const std::string& stored) {
    auto done = db::with_connection([&](db::Connection& c) -> Result<int64_t> {
      auto statement = c.prepare("UPDATE watched_folders SET enabled=0 WHERE path=?1");
      if (!statement) return fail(statement.error());
      if (auto b = statement->bind(1, std::string_view(stored)); !b) return fail(b.error());
      return statement->run();
    });
    ASSERT_TRUE(done) << done.error();
  }
};

TEST_F(FolderEdgeTest, AddingAWatchedPathThatVanishedCreatesItAgainAndWatchesIt) {
  const std::string path = folder("again");
  const int64_t id = add(path, "manual");
  // Removing the directory also ends its inotify watch, while the row in the database stays.
  std::filesystem::remove_all(path);
  // The row is found by its path: the first id comes back and the requested "silent" is dropped,
  // which the mode check below confirms.
  EXPECT_EQ(add(path, "silent"), id);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(folders()[0].mode, "manual");
  EXPECT_EQ(watched(), std::vector<std::string>{path});
  // The new watch is live: a file arriving now is reported as waiting.
  write_file(path + "/late.pdf", "x");
  // The event comes from the watcher some time after the write, hence the polling.
  EXPECT_TRUE(eventually([&] { return detected("late.pdf") > 0; }));
}

TEST_F(FolderEdgeTest, APathThatCannotBeCreatedIsAddedAndSkippedByTheRebuild) {
  write_file(dir_ + "/blocker", "a file in the way");
  // The parent is a regular file, so creating the directory fails whatever rights the test runs
  // with.
  const std::string path = dir_ + "/blocker/sub";
  ::testing::internal::CaptureStderr();
  auto id = commands::add_folder_cmd(handle_, state_.get(), path, "silent");
  // Ends the capture before the first ASSERT. A test that returned earlier would leave stderr
  // redirected.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(folders()[0].path, path);
  EXPECT_NE(printed.find("[watcher] Skipping missing folder: " + path + "\n"), std::string::npos)
      << printed;
  EXPECT_TRUE(watched().empty());
  // Once the file in the way is gone and the folder is made, it is watched without a rebuild.
  std::filesystem::remove(dir_ + "/blocker");
  std::filesystem::create_directories(path);
  EXPECT_TRUE(eventually([&] { return watched() == std::vector<std::string>{path}; }));
}

TEST_F(FolderEdgeTest, SwitchingToTheSameModeFlushesNothingAndRebuildsTheWatches) {
  const std::string manual = folder("manual");
  write_file(manual + "/a.pdf", "a");
  const int64_t id = add(manual, "manual");
  // Adding a manual folder lists what is already in it, which gives the first report. The mode
  // switch below must raise this count to 2.
  ASSERT_EQ(detected("a.pdf"), 1u);
  // A row added behind the watcher's back is picked up only by a rebuild.
  const std::string other = folder("other");
  ASSERT_TRUE(db::add_watched_folder(other, "silent").has_value());
  // Shows that the second row is not watched yet. Otherwise finding it in the list later would
  // prove no rebuild.
  ASSERT_EQ(watched(), std::vector<std::string>{manual});

  ASSERT_TRUE(commands::update_folder_mode_cmd(handle_, state_.get(), id, "manual").has_value());
  // Still one entry, although the rebuild reported the file a second time: the waiting list takes
  // no duplicates.
  EXPECT_EQ(waiting(), std::vector<std::string>{manual + "/a.pdf"});
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(detected("a.pdf"), 2u);  // reported again by the rebuild's listing
  // Sorted so that the check does not depend on the order in which the rebuild sets its watches.
  auto now_watched = watched();
  std::sort(now_watched.begin(), now_watched.end());
  EXPECT_EQ(now_watched, (std::vector<std::string>{manual, other}));
  EXPECT_EQ(folders()[0].mode, "manual");
}

TEST_F(FolderEdgeTest, ScanOrganizesFoldersThatAreNotPausedWhateverElseTheyAre) {
  add_pdf_rule();
  const std::string disabled = folder("disabled");
  const std::string unwatched = folder("unwatched");
  const std::string odd = folder("odd");
  ASSERT_TRUE(db::add_watched_folder(disabled, "silent").has_value());
  disable(disabled);
  ASSERT_TRUE(db::add_watched_folder(odd, "Paused").has_value());  // not exactly "paused"
  // Three ways of not being an active watched folder: a row with enabled=0, no row at all, and a
  // row whose mode differs from "paused" by one capital. The scan organizes all three.
  for (const auto& path : {disabled, unwatched, odd}) {
    write_file(path + "/a.pdf", "a");
    auto scanned = commands::scan_folder_cmd(path);
    ASSERT_TRUE(scanned.has_value()) << path << ": " << scanned.error();
    ASSERT_EQ(scanned->size(), 1u) << path;
    // The tuple holds the file name, the name of the rule that took it and the new path, in that
    // order.
    EXPECT_EQ(std::get<0>((*scanned)[0]), "a.pdf");
    EXPECT_EQ(std::get<1>((*scanned)[0]), "Docs");
    EXPECT_EQ(std::get<2>((*scanned)[0]), path + "/Sorted/a.pdf");
    EXPECT_TRUE(exists(path + "/Sorted/a.pdf")) << path;
  }
}

TEST_F(FolderEdgeTest, RefreshAnswersTheWatchErrorAndKeepsTheOtherWatches) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  const std::string c = folder("c");
  // Stored without the command, so nothing is watched before the refresh. The folder that fails is
  // the middle one, so finding c among the watches shows that the rebuild went on after the error.
  for (const auto& path : {a, b, c}) ASSERT_TRUE(db::add_watched_folder(path, "silent"));
  g_unwatchable = b;
  watcher::inotify_calls().add_watch = add_watch_failing_for_one;
  auto refreshed = commands::refresh_watcher_cmd(handle_, state_.get());
  ASSERT_FALSE(refreshed.has_value());
  // This is the system's text for ENOSPC, passed on without a prefix.
  EXPECT_EQ(refreshed.error(), "No space left on device");
  EXPECT_EQ(watched(), (std::vector<std::string>{a, c}));

  // The same failure does not change the answer of the commands that ignore it.
  const std::string d = folder("d");
  // Adding d rebuilds the watches with b still failing, yet the command succeeds and d is watched.
  EXPECT_TRUE(commands::add_folder_cmd(handle_, state_.get(), d, "silent").has_value());
  EXPECT_EQ(watched(), (std::vector<std::string>{a, c, d}));
}

TEST_F(FolderEdgeTest, ArchiveWhoseFilesMatchNoRuleLeavesThemAllInTheStagingFolder) {
  add_pdf_rule();
  const std::string archive = dir_ + "/unmatched.zip";
  // No entry has the extension pdf, one has no extension, and two lie in subfolders.
  ASSERT_TRUE(
      write_archive(archive, ArchiveFormat::kZip,
                    {Entry("x/notes.xyz", "n"), Entry("y/z/data.qqq", "d"), Entry("README", "r")}));
  auto summary = commands::import_archive_cmd(archive);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->extracted_count, 3u);
  EXPECT_EQ(summary->sorted_count, 0u);
  EXPECT_TRUE(summary->results.empty());
  std::vector<std::string> staged;
  // The iterator does not descend, so finding all three names here shows that x/ and y/z/ were
  // flattened away.
  for (const auto& entry : std::filesystem::directory_iterator(summary->staging_path))
    staged.push_back(entry.path().filename().string());
  std::sort(staged.begin(), staged.end());
  // Byte order puts capitals before small letters, so README comes first.
  EXPECT_EQ(staged, (std::vector<std::string>{"README", "data.qqq", "notes.xyz"}));
  // The staging path differs from run to run and stands between these two parts, so only the start
  // and the end of the JSON are compared.
  EXPECT_TRUE(commands::to_json(*summary).starts_with(R"({"extractedCount":3,"sortedCount":0,)"))
      << commands::to_json(*summary);
  EXPECT_TRUE(commands::to_json(*summary).ends_with(R"(","results":[]})"))
      << commands::to_json(*summary);
  // The overload with an error code does not throw, so a failed cleanup does not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(summary->staging_path, ignored);
}

TEST_F(FolderEdgeTest, OpenFolderWithAnEmptyPathAnswersAndPrintsNothing) {
  ::testing::internal::CaptureStderr();
  auto opened = commands::open_folder_cmd("");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "Path is empty");
  // The error is only returned to the caller, not printed as well.
  EXPECT_EQ(printed, "");
}

TEST_F(FolderEdgeTest, AnUndoneFileIsQuietForTheWatcherThroughTheSharedMap) {
  const std::string downloads = folder("Downloads");
  const std::string documents = folder("Documents");
  // Stored but not watched: the events below are the only ones the handler sees.
  ASSERT_TRUE(db::add_watched_folder(downloads, "silent").has_value());
  write_file(documents + "/a.pdf", "a");
  const int64_t id = log_move(downloads + "/a.pdf", documents + "/a.pdf");
  ASSERT_EQ(commands::undo_action_cmd(id, *state_), true);
  ASSERT_TRUE(exists(downloads + "/a.pdf"));

  const std::string path = downloads + "/a.pdf";
  // Copies out the time the undo recorded for the path. The events below are dated from it, so the
  // test needs no sleep.
  auto moved_at = state_->recent_moves->with(
      [&](watcher::RecentMovesMap& map) -> std::optional<watcher::MonoInstant> {
        auto found = map.find(path);
        if (found == map.end()) return std::nullopt;
        return found->second;
      });
  ASSERT_TRUE(moved_at.has_value());
  watcher::FolderBinding binding;
  {
    // The mutex is held just while the binding is taken, since queued() below locks it again.
    std::lock_guard lock(state_->watcher->mutex);
    binding = state_->watcher->watcher.binding(downloads, false);
  }
  binding.app = &handle_;
  using namespace std::chrono_literals;
  // The quiet time ends at exactly 5 seconds: an event 4 seconds after the undo is dropped, one at
  // 5 seconds is queued.
  watcher::on_folder_event(binding, watcher::WatchEvent{{path}, false, *moved_at + 4s});
  EXPECT_TRUE(queued().empty());
  watcher::on_folder_event(binding, watcher::WatchEvent{{path}, false, *moved_at + 5s});
  EXPECT_EQ(queued(), std::vector<std::string>{path});
  // The event that got through also removed the entry, so the map does not keep old moves of this
  // path.
  EXPECT_FALSE(
      state_->recent_moves->with([&](watcher::RecentMovesMap& map) { return map.contains(path); }));
}

}  // namespace
}  // namespace kavro::testing
