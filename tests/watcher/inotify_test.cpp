// The watcher on real inotify watches over temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "watcher/engine_fixture.hpp"
#include "watcher/folder_watcher.hpp"

namespace kavro::watcher {
namespace {

using testing::EngineFixture;
using testing::eventually;

// Ends the test program when a test does not finish in time, so a deadlock fails loudly
// instead of hanging the suite.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // With a predicate, wait_for returns false only when the limit has passed and done_ is still
      // false, so a spurious wake-up does not end the program.
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fputs("watchdog: the test did not finish in time (deadlock?)\n", stderr);
        // _Exit runs no destructors and no exit handlers. Those could wait for the very locks or
        // threads that are stuck.
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      // The flag changes under the mutex. Otherwise it could change between the other thread's
      // look at done_ and its going to sleep, the notification would be lost, and the join below
      // would last until the limit and end the program.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// Paths for which the injected inotify_add_watch fails, and with which error.
std::string g_full_path;
// Shared by the tests of this file and cleared in TearDown; a value left over would affect the
// next test that installs failing_add_watch.
std::string g_denied_path;
std::string g_create_before_watch;

// Stands in for inotify_add_watch and compares the whole path text, so only the exact folder named
// fails. ENOSPC is what the kernel reports when the user's limit of watches is reached, EACCES
// when the folder may not be read.
int failing_add_watch(int fd, const char* path, uint32_t mask) {
  if (path == g_full_path) {
    errno = ENOSPC;
    return -1;
  }
  if (path == g_denied_path) {
    errno = EACCES;
    return -1;
  }
  if (!g_create_before_watch.empty()) {
    // A file that arrives after the listing would be missed if the folder were listed first.
    EngineFixture::write_file(g_create_before_watch);
  }
  // The real watch starts only now, so the file written just above raises no event of its own
  // creation. Only a listing made after this call can find it.
  return ::inotify_add_watch(fd, path, mask);
}

class WatcherInotify : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Created after the base fixture is ready, and without any watch: tests can still add folders
    // and replace inotify calls before watch_folders.
    watcher_ = FolderWatcher::create(make_recent_moves(), make_pending_open_folder());
  }
  void TearDown() override {
    // The watcher goes first. Until it is gone, its threads may still use the inotify calls and
    // the global paths that are put back below.
    watcher_.reset();
    inotify_calls() = real_inotify_calls();
    g_full_path.clear();
    g_denied_path.clear();
    g_create_before_watch.clear();
    EngineFixture::TearDown();
  }

  // Looks the file up by its exact path and returns the entry, or nothing. Tests that use the
  // result without a check first make sure that the file is queued and stays so.
  std::optional<PendingFile> queued(const std::string& path) {
    for (auto& file : watcher_->pending_files()) {
      if (file.path == path) return file;
    }
    return std::nullopt;
  }

  std::unique_ptr<FolderWatcher> watcher_;
};

TEST_F(WatcherInotify, EveryKindOfTouchRestartsTheGracePeriod) {
  std::string folder = add_folder("in");
  // A paused folder is not watched, so nothing that happens inside it reaches the queue. That
  // makes it a place from which a file can be moved in.
  std::string outside = add_folder("outside-unwatched", "paused");
  ASSERT_TRUE(watcher_->watch_folders(app_));
  const std::string path = folder + "/a.txt";
  write_file(path);
  ASSERT_TRUE(eventually([&] { return queued(path).has_value(); }));

  struct Case {
    const char* what;
    std::function<void()> touch;
  } cases[] = {
      {"write", [&] { write_file(path, "more"); }},
      {"open for reading",
       [&] {
         int fd = ::open(path.c_str(), O_RDONLY);
         ::close(fd);
       }},
      {"chmod", [&] { ::chmod(path.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    // Read before the touch. Read afterwards, it could already be the new deadline, and the wait
    // for a later one would never end in success.
    const MonoInstant before = queued(path)->ready_at;
    c.touch();
    EXPECT_TRUE(eventually([&] { return queued(path)->ready_at > before; })) << c.what;
    // A touch must move the deadline of the existing entry and not add a second one.
    EXPECT_EQ(watcher_->pending_files().size(), 1u) << c.what;
  }

  write_file(outside + "/moved.txt");
  // Within one file system a rename writes nothing, so the watched folder sees only the arrival of
  // a name, with no creation or closing event.
  std::filesystem::rename(outside + "/moved.txt", folder + "/moved.txt");
  EXPECT_TRUE(eventually([&] { return queued(folder + "/moved.txt").has_value(); }));
}

TEST_F(WatcherInotify, SubfoldersAndDeletionsYieldNothing) {
  std::string folder = add_folder("in");
  ASSERT_TRUE(watcher_->watch_folders(app_));
  std::filesystem::create_directories(folder + "/sub");
  write_file(folder + "/sub/inner.txt");
  // A newline is allowed in a file name; the path has to come through the event handling and the
  // queue whole.
  write_file(folder + "/a\nb.txt");
  ASSERT_TRUE(eventually([&] { return queued(folder + "/a\nb.txt").has_value(); }));
  std::filesystem::remove(folder + "/a\nb.txt");
  // The marker makes the negative checks below meaningful. Events of one inotify instance are
  // delivered in order, so once marker.txt is queued, the events of the subfolder and of the
  // deletion have been read.
  write_file(folder + "/marker.txt");
  ASSERT_TRUE(eventually([&] { return queued(folder + "/marker.txt").has_value(); }));
  EXPECT_EQ(watcher_->pending_files().size(), 2u);  // the deleted file's entry waits to be dropped
  EXPECT_FALSE(queued(folder + "/sub"));
  EXPECT_FALSE(queued(folder + "/sub/inner.txt"));
}

TEST_F(WatcherInotify, FolderThatCannotBeWatchedDoesNotStopTheOthers) {
  std::string first = add_folder("first");
  std::string full = add_folder("full");
  add_folder("missing");
  std::filesystem::remove(root_ + "/missing");
  write_file(root_ + "/plain-file");
  // Stored directly in the database, because the entry must name a regular file and not a folder.
  ASSERT_TRUE(db::add_watched_folder(root_ + "/plain-file", "silent"));
  std::string denied = add_folder("denied");
  std::string last = add_folder("last", "manual");
  write_file(last + "/waiting.txt");
  g_full_path = full;
  g_denied_path = denied;
  inotify_calls().add_watch = failing_add_watch;

  ::testing::internal::CaptureStderr();
  // The folders fail in different ways: "full" reaches the watch limit, "missing" and "plain-file"
  // are not folders, "denied" may not be read. The two good ones stand at the ends of the list, so
  // "last" is reached only if no failure stops the loop.
  auto result = watcher_->watch_folders(app_);
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(result);
  // The error of "full" is the one returned, although "denied" comes later in the list with an
  // error of its own. The other failures show only in the log.
  EXPECT_EQ(result.error(), "No space left on device");
  EXPECT_EQ(watcher_->watched_folders(), (std::vector<std::string>{first, last}));
  EXPECT_TRUE(watcher_->processing_started());
  // A file already present in a manual folder is listed as waiting by the set-up itself, with no
  // event needed.
  EXPECT_EQ(watcher_->waiting_files(), std::vector<std::string>{last + "/waiting.txt"});
  EXPECT_NE(log.find("[watcher] Skipping missing folder: " + root_ + "/missing\n"),
            std::string::npos);
  EXPECT_NE(log.find("[watcher] Skipping missing folder: " + root_ + "/plain-file\n"),
            std::string::npos);
  EXPECT_NE(log.find("[watcher] Cannot watch " + denied + ": Permission denied\n"),
            std::string::npos);
  // The folders that are watched still report.
  write_file(first + "/late.txt");
  EXPECT_TRUE(eventually([&] { return queued(first + "/late.txt").has_value(); }));
}

TEST_F(WatcherInotify, FileArrivingDuringTheSetUpIsNotMissed) {
  std::string folder = add_folder("in");
  g_create_before_watch = folder + "/early.txt";
  inotify_calls().add_watch = failing_add_watch;
  ASSERT_TRUE(watcher_->watch_folders(app_));
  // Checked without waiting: the file must be queued by the time watch_folders returns, which only
  // a listing made after the watch was placed can achieve.
  EXPECT_TRUE(queued(folder + "/early.txt").has_value());
}

TEST_F(WatcherInotify, SetUpRequeuesWithAFullGracePeriodAndStartsProcessingOnce) {
  std::string folder = add_folder("in");
  write_file(folder + "/a.txt");
  EXPECT_FALSE(watcher_->processing_started());
  ASSERT_TRUE(watcher_->watch_folders(app_));
  EXPECT_TRUE(watcher_->processing_started());
  // Taken from the first set-up, which found the file by listing the folder, since it was written
  // before any watch existed.
  const MonoInstant first = queued(folder + "/a.txt")->ready_at;
  watcher_->drop_watches();
  EXPECT_TRUE(watcher_->watched_folders().empty());
  ASSERT_TRUE(watcher_->watch_folders(app_));
  // The second set-up lists the same file again and must give it a later deadline instead of
  // keeping the one from before.
  EXPECT_GT(queued(folder + "/a.txt")->ready_at, first);
  EXPECT_EQ(watcher_->pending_files().size(), 1u);
}

TEST_F(WatcherInotify, NewFileIsOrganizedByTheProcessingThread) {
  std::string folder = add_folder("in");
  add_rule("Text", {"txt"}, "Sorted");
  // With no grace period the file is due as soon as it is queued. It is set before the watches, so
  // the first event already finds it.
  set_grace(0);
  ASSERT_TRUE(watcher_->watch_folders(app_));
  write_file(folder + "/report.txt", "hello");
  ASSERT_TRUE(eventually([&] { return exists(folder + "/Sorted/report.txt"); }));
  // A separate wait, because the file can be in its new place a moment before the notification is
  // recorded.
  ASSERT_TRUE(eventually([&] { return !app_.notifications().empty(); }));
  EXPECT_EQ(app_.notifications()[0].body, "report.txt → Text");
  auto events = app_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "file-organized");
}

TEST_F(WatcherInotify, IgnoreFileThatIsAFifoDoesNotBlockTheWatch) {
  Watchdog watchdog(std::chrono::seconds(120));
  std::string folder = add_folder("in");
  // Opening a FIFO for reading normally waits for a writer, and none exists. A plain read of the
  // ignore file would hang the set-up or the event thread, which the watchdog turns into a
  // failure.
  ASSERT_EQ(::mkfifo((folder + "/.kavroignore").c_str(), 0600), 0);
  ASSERT_TRUE(watcher_->watch_folders(app_));
  write_file(folder + "/a.txt");
  EXPECT_TRUE(eventually([&] { return queued(folder + "/a.txt").has_value(); }));
}

TEST_F(WatcherInotify, RebuildingWhileEventsPourInDoesNotDeadlock) {
  // Declared first and so destroyed last, after the writer thread object and the folder names; the
  // limit covers the whole test body.
  Watchdog watchdog(std::chrono::seconds(240));
  std::string silent = add_folder("silent");
  std::string manual = add_folder("manual", "manual");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Every name is written at least twice, however quickly the rebuilds end.
    for (int i = 0; !stop || i < 100; ++i) {
      write_file(silent + "/f" + std::to_string(i % 50) + ".txt", "x");
      write_file(manual + "/m" + std::to_string(i % 50) + ".txt", "x");
    }
  });
  // Each round takes the watches down and builds them again while the other thread keeps writing,
  // so the set-up, the event handling and the listing of pending files compete for the watcher's
  // state.
  for (int round = 0; round < 20; ++round) {
    watcher_->drop_watches();
    ASSERT_TRUE(watcher_->watch_folders(app_));
    watcher_->get_pending_files();
  }
  stop = true;
  // The counts below are settled only once the writer has ended. Its last full turn through the
  // names comes after the watches exist or is found by the final listing.
  writer.join();
  EXPECT_EQ(watcher_->watched_folders().size(), 2u);
  // The last writes may still be on their way from the kernel.
  EXPECT_TRUE(eventually([&] { return watcher_->waiting_files().size() == 50u; }));
  // There are 50 names in each folder, so 50 is the exact number however often each was written.
  // Files of the silent folder count as pending, those of the manual folder as waiting.
  EXPECT_TRUE(eventually([&] { return watcher_->pending_files().size() == 50u; }));
}

TEST_F(WatcherInotify, WatchedFolderThatVanishesLeavesTheWatcherRunning) {
  std::string doomed = add_folder("doomed");
  std::string kept = add_folder("kept");
  ASSERT_TRUE(watcher_->watch_folders(app_));
  std::filesystem::remove_all(doomed);
  write_file(kept + "/a.txt");
  // Deleting a watched folder ends its watch in the kernel; the events this causes must not stop
  // the thread that serves the other folder.
  EXPECT_TRUE(eventually([&] { return queued(kept + "/a.txt").has_value(); }));
  watcher_->drop_watches();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(watcher_->watch_folders(app_));
  // The next set-up treats the deleted folder like one that was never there: it is logged and
  // skipped, and the set-up as a whole succeeds.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Skipping missing folder: " + doomed),
            std::string::npos);
  EXPECT_EQ(watcher_->watched_folders(), std::vector<std::string>{kept});
}

TEST_F(WatcherInotify, UnreadableFolderListStillStartsProcessing) {
  // Takes the database away, so the list of folders cannot be read at all. This differs from an
  // empty list, which would not be an error.
  db::reset_db_for_tests();
  auto result = watcher_->watch_folders(app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Database not initialized");
  EXPECT_TRUE(watcher_->processing_started());
  EXPECT_TRUE(watcher_->watched_folders().empty());
}

// The inotify instance limit: the first instance is real, every later one fails as it does for
// a user whose other programs hold all of theirs.
std::atomic<int> g_init_calls{0};
int init_once_then_emfile(int flags) {
  // fetch_add returns the value before the addition, so exactly one caller sees 0 and gets a real
  // instance, even if several threads call at once.
  if (g_init_calls.fetch_add(1) == 0) return ::inotify_init1(flags);
  errno = EMFILE;
  return -1;
}
int init_emfile(int) {
  g_init_calls.fetch_add(1);
  errno = EMFILE;
  return -1;
}

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The search goes on one character after each find, so overlapping finds would count: "aa" occurs
// twice in "aaa". The log lines searched for here cannot overlap.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class WatcherOneInstance : public WatcherInotify {
 protected:
  void SetUp() override {
    WatcherInotify::SetUp();
    // The counter belongs to the whole program, so every test of this fixture starts it again at
    // 0.
    g_init_calls = 0;
  }
  // A silent folder's new files are organized into "Sorted" at once.
  void organize_at_once() {
    add_rule("Text", {"txt"}, "Sorted");
    set_grace(0);
  }
  bool watched(const std::string& folder) {
    // The list is held in a variable so that begin and end come from the same container, also
    // while the watcher's threads change the set of folders.
    auto folders = watcher_->watched_folders();
    return std::find(folders.begin(), folders.end(), folder) != folders.end();
  }
  bool awaited(const std::string& folder) {
    auto folders = watcher_->awaited_folders();
    return std::find(folders.begin(), folders.end(), folder) != folders.end();
  }
};

TEST_F(WatcherOneInstance, TwoHundredFoldersShareOneInstance) {
  std::vector<std::string> folders;
  for (int i = 0; i < 200; ++i) folders.push_back(add_folder("f" + std::to_string(i)));
  inotify_calls().init1 = init_once_then_emfile;
  // The second round shows that dropping the watches keeps the instance: asking for a new one
  // would fail with EMFILE, and so would the set-up.
  for (int round = 0; round < 2; ++round) {
    watcher_->drop_watches();
    ASSERT_TRUE(watcher_->watch_folders(app_)) << "round " << round;
    EXPECT_EQ(watcher_->watched_folders().size(), 200u);
  }
  EXPECT_EQ(g_init_calls, 1);
  // All files are written before the first wait, so the events of 200 folders meet in one queue
  // and each must be matched to its own folder.
  for (const auto& folder : folders) write_file(folder + "/new.txt");
  for (const auto& folder : folders) {
    EXPECT_TRUE(eventually([&] { return queued(folder + "/new.txt").has_value(); })) << folder;
  }
}

TEST_F(WatcherOneInstance, NoInstanceLeftFailsEachFolderAndTheNextSetUpTriesAgain) {
  std::string a = add_folder("a");
  std::string b = add_folder("b");
  inotify_calls().init1 = init_emfile;
  ::testing::internal::CaptureStderr();
  auto result = watcher_->watch_folders(app_);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Too many open files");
  // The result holds one error text, but the log must name both folders, so the set-up has to go
  // on after the first failure.
  for (const auto& folder : {a, b}) {
    EXPECT_NE(log.find("[watcher] Cannot watch " + folder + ": Too many open files\n"),
              std::string::npos)
        << log;
  }
  EXPECT_TRUE(watcher_->watched_folders().empty());
  EXPECT_TRUE(watcher_->processing_started());

  inotify_calls().init1 = init_once_then_emfile;
  // Back to 0, so the next request gets a real instance. If the earlier failure were remembered as
  // final, the second set-up could not succeed.
  g_init_calls = 0;
  watcher_->drop_watches();
  ASSERT_TRUE(watcher_->watch_folders(app_));
  EXPECT_EQ(watcher_->watched_folders(), (std::vector<std::string>{a, b}));
}

TEST_F(WatcherOneInstance, VanishedFolderIsWatchedAgainWhenItReappears) {
  organize_at_once();
  // Only the periodic check sees a parent folder move.
  watcher_->set_missing_folder_check_period(std::chrono::milliseconds(50));
  // A row makes a watched folder unreachable and then brings it back. The rows differ in what the
  // watcher can notice: a change of the folder itself, of its name in the parent, or of a folder
  // further up.
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> vanish;
    std::function<void(const std::string& folder)> reappear;
  } cases[] = {
      {"deleted", [](const std::string& f) { std::filesystem::remove_all(f); },
       [](const std::string& f) { std::filesystem::create_directory(f); }},
      {"moved away", [](const std::string& f) { std::filesystem::rename(f, f + "-away"); },
       [](const std::string& f) { std::filesystem::rename(f + "-away", f); }},
      {"replaced by a file",
       [](const std::string& f) {
         std::filesystem::remove_all(f);
         // The path exists again but is a regular file. The folder must still count as awaited.
         write_file(f);
       },
       [](const std::string& f) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       }},
      {"its parent moved away",
       [](const std::string& f) { std::filesystem::rename(parent_of(f), parent_of(f) + "-away"); },
       [](const std::string& f) { std::filesystem::rename(parent_of(f) + "-away", parent_of(f)); }},
      {"replaced by a full folder", [](const std::string& f) { std::filesystem::remove_all(f); },
       [](const std::string& f) {
         // The folder is filled under another name and renamed into place, so it appears with the
         // file already inside. No event reports that file; the folder has to be listed once it is
         // watched again.
         std::filesystem::create_directory(f + "-staged");
         write_file(f + "-staged/already.txt");
         std::filesystem::rename(f + "-staged", f);
       }},
  };
  std::vector<std::string> folders;
  // Every row gets a parent folder of its own, so moving the parent away in one row takes no other
  // row's folder with it.
  for (const auto& c : cases) folders.push_back(add_folder(std::string(c.name) + "/folder"));
  ASSERT_TRUE(watcher_->watch_folders(app_));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& folder = folders[i];
    cases[i].vanish(folder);
    // The loss must be noticed before the folder comes back. Otherwise the next check could pass
    // on the old state, without the folder ever having been awaited.
    EXPECT_TRUE(eventually([&] { return awaited(folder); })) << cases[i].name;
    // A file written while the folder was elsewhere is organized when it is back.
    if (exists(folder + "-away")) write_file(folder + "-away/elsewhere.txt");
    cases[i].reappear(folder);
    EXPECT_TRUE(eventually([&] { return watched(folder); })) << cases[i].name;
    // Written after the folder counts as watched, so it proves that the new watch delivers events
    // and not just that the list was updated.
    write_file(folder + "/new.txt");
    EXPECT_TRUE(eventually([&] { return exists(folder + "/Sorted/new.txt"); })) << cases[i].name;
  }
  // The indexes 1 and 4 are the rows "moved away" and "replaced by a full folder"; they must
  // follow the table if rows are added or moved.
  EXPECT_TRUE(eventually([&] { return exists(folders[1] + "/Sorted/elsewhere.txt"); }));
  EXPECT_TRUE(eventually([&] { return exists(folders[4] + "/Sorted/already.txt"); }));
}

TEST_F(WatcherOneInstance, FolderMissingAtSetUpIsWatchedWhenItAppears) {
  organize_at_once();
  struct Case {
    const char* name;
    std::string folder;
    std::string mode;
    std::function<void(const std::string& folder)> appear;
  } cases[] = {
      {"its parent exists", root_ + "/Downloads", "silent",
       [](const std::string& f) { std::filesystem::create_directory(f); }},
      {"several levels are missing", root_ + "/x/y/z", "silent",
       [](const std::string& f) { std::filesystem::create_directories(f); }},
      {"a file stands in its place", root_ + "/blocked", "silent",
       [](const std::string& f) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       }},
      {"manual, arriving with a file", root_ + "/inbox", "manual",
       [](const std::string& f) {
         std::filesystem::create_directory(f + "-staged");
         write_file(f + "-staged/waiting.txt");
         std::filesystem::rename(f + "-staged", f);
       }},
  };
  write_file(root_ + "/blocked");
  // The paths are stored without creating folders, so the set-up finds none of them.
  for (const auto& c : cases) ASSERT_TRUE(db::add_watched_folder(c.folder, c.mode));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(watcher_->watch_folders(app_));
  // Every row is awaited at first, including the one whose path is taken by a regular file.
  EXPECT_EQ(watcher_->awaited_folders().size(), std::size(cases));
  for (const auto& c : cases) {
    c.appear(c.folder);
    EXPECT_TRUE(eventually([&] { return watched(c.folder); })) << c.name;
    if (c.mode == "manual") {
      // In manual mode the file is only listed as waiting and is not moved. It arrived together
      // with the folder, so it was found by listing.
      EXPECT_TRUE(eventually([&] {
        return watcher_->waiting_files() == std::vector<std::string>{c.folder + "/waiting.txt"};
      })) << c.name;
    } else {
      write_file(c.folder + "/new.txt");
      EXPECT_TRUE(eventually([&] { return exists(c.folder + "/Sorted/new.txt"); })) << c.name;
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    // Exactly one line for each folder: looking for it again while the test runs must not repeat
    // the message.
    EXPECT_EQ(count_of(log, "[watcher] Skipping missing folder: " + c.folder + "\n"), 1u)
        << c.name << "\n"
        << log;
  }
}

TEST_F(WatcherOneInstance, MissingFolderThatNoParentEventShowsIsFoundByThePeriodicCheck) {
  organize_at_once();
  // The stored path is a link whose target appears in a folder nobody watches.
  std::filesystem::create_directories(root_ + "/elsewhere");
  const std::string link = root_ + "/linked";
  // The link dangles for now. When its target is created, the change happens in "elsewhere", and
  // the folder that holds the link sees no event.
  std::filesystem::create_directory_symlink(root_ + "/elsewhere/target", link);
  ASSERT_TRUE(db::add_watched_folder(link, "silent"));
  // Set before the set-up, so that the wait for the folder uses the short period from its start.
  watcher_->set_missing_folder_check_period(std::chrono::milliseconds(50));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(watcher_->watch_folders(app_));
  EXPECT_EQ(watcher_->awaited_folders(), std::vector<std::string>{link});
  std::filesystem::create_directory(root_ + "/elsewhere/target");
  EXPECT_TRUE(eventually([&] { return watched(link); }));
  write_file(link + "/new.txt");
  EXPECT_TRUE(eventually([&] { return exists(link + "/Sorted/new.txt"); }));
  // Checks every 50 ms may find the folder missing several times, yet the message must appear
  // once.
  EXPECT_EQ(count_of(::testing::internal::GetCapturedStderr(), "Skipping missing folder"), 1u);
}

TEST_F(WatcherOneInstance, WatchedFolderThatIsAlsoAMissingFolderAncestorKeepsAllItsEvents) {
  std::string parent = add_folder("parent");
  const std::string child = parent + "/later";
  // The child does not exist yet, so its parent is needed twice: as a watched folder, and as the
  // place where the child will appear. Within one inotify instance a second watch on the same
  // folder shares the first one's descriptor and, unless told to add, replaces its event mask.
  ASSERT_TRUE(db::add_watched_folder(child, "silent"));
  write_file(parent + "/a.txt");
  ASSERT_TRUE(watcher_->watch_folders(app_));
  ASSERT_EQ(watcher_->awaited_folders(), std::vector<std::string>{child});
  // A chmod is seen only with the folder's own events, not with those its child waits for.
  const MonoInstant before = queued(parent + "/a.txt")->ready_at;
  ::chmod((parent + "/a.txt").c_str(), 0600);
  // Had the narrower mask of the waiting child replaced the parent's, the chmod would raise no
  // event and the deadline would stay.
  EXPECT_TRUE(eventually([&] { return queued(parent + "/a.txt")->ready_at > before; }));
  // Once the child is watched, the parent's own watch is still there.
  std::filesystem::create_directory(child);
  // From here on nobody waits in the parent any more. Removing the shared descriptor at this point
  // would silence the parent too, which b.txt below would show.
  EXPECT_TRUE(eventually([&] { return watched(child); }));
  write_file(parent + "/b.txt");
  write_file(child + "/c.txt");
  EXPECT_TRUE(eventually([&] { return queued(parent + "/b.txt").has_value(); }));
  EXPECT_TRUE(eventually([&] { return queued(child + "/c.txt").has_value(); }));
}

}  // namespace
}  // namespace kavro::watcher
