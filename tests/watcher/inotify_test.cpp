// The watcher on real inotify watches over temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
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
    // Started in the constructor body, when the mutex, condition variable and flag already exist.
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // The predicate is also checked before the first wait, so a test that ends before this
      // thread gets going is still noticed. The result is false only when the limit passes with
      // done_ unset.
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fputs("watchdog: the test did not finish in time (deadlock?)\n", stderr);
        // Leaves at once without running destructors or exit handlers, which could themselves wait
        // for the stuck threads.
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      // Setting the flag under the lock keeps the change from slipping between the waiter's check
      // and its sleep, where the notification would be lost.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    // The thread uses the members above, so it has to end before they are destroyed.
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
std::string g_denied_path;
// A file to create inside the injected call, just before the real watch is added; empty for none.
std::string g_create_before_watch;

// Stands in for inotify_add_watch. ENOSPC is what the kernel reports when the user's watch limit
// is reached, EACCES when the folder can't be read. Other paths go on to the real call, so one
// set-up can mix failing and working folders.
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
  return ::inotify_add_watch(fd, path, mask);
}

class WatcherInotify : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    watcher_ = FolderWatcher::create(make_recent_moves(), make_pending_open_folder());
  }
  void TearDown() override {
    // The watcher goes first, while the database and folders it works on still exist. The call
    // table and the globals outlive the test, so they are reset here or the next test would
    // inherit the failures.
    watcher_.reset();
    inotify_calls() = real_inotify_calls();
    g_full_path.clear();
    g_denied_path.clear();
    g_create_before_watch.clear();
    EngineFixture::TearDown();
  }

  // Returns a copy of the entry, since the watcher's threads may change the queue in the meantime.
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
  // Under the same root as the watched folder, because a rename can't cross file systems.
  std::string outside = add_folder("outside-unwatched", "paused");
  ASSERT_TRUE(watcher_->watch_folders(app_));
  const std::string path = folder + "/a.txt";
  write_file(path);
  // The loop below dereferences queued(path), so the entry has to be there first.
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
    // A touch has to move the due time later. The old value is read just before the touch, so each
    // case is judged on its own.
    const MonoInstant before = queued(path)->ready_at;
    c.touch();
    EXPECT_TRUE(eventually([&] { return queued(path)->ready_at > before; })) << c.what;
    // The touch renews the existing entry and doesn't add a second one.
    EXPECT_EQ(watcher_->pending_files().size(), 1u) << c.what;
  }

  write_file(outside + "/moved.txt");
  // A rename into the folder writes nothing to the file, so the arrival itself has to queue it.
  std::filesystem::rename(outside + "/moved.txt", folder + "/moved.txt");
  EXPECT_TRUE(eventually([&] { return queued(folder + "/moved.txt").has_value(); }));
}

TEST_F(WatcherInotify, SubfoldersAndDeletionsYieldNothing) {
  std::string folder = add_folder("in");
  ASSERT_TRUE(watcher_->watch_folders(app_));
  std::filesystem::create_directories(folder + "/sub");
  write_file(folder + "/sub/inner.txt");
  write_file(folder + "/a\nb.txt");
  // Waits for the entry before deleting the file, so that the deletion is known to meet a queued
  // file. The line break in the name checks that it is carried whole.
  ASSERT_TRUE(eventually([&] { return queued(folder + "/a\nb.txt").has_value(); }));
  std::filesystem::remove(folder + "/a\nb.txt");
  // Events of one folder arrive in order. Once the marker is queued, the earlier ones for the
  // subfolder and the deletion have been read, which gives the checks for absence below their
  // meaning.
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
  // The row stays in the database while its folder is gone. The next one names a plain file, which
  // is logged in the same way.
  std::filesystem::remove(root_ + "/missing");
  write_file(root_ + "/plain-file");
  ASSERT_TRUE(db::add_watched_folder(root_ + "/plain-file", "silent"));
  std::string denied = add_folder("denied");
  std::string last = add_folder("last", "manual");
  write_file(last + "/waiting.txt");
  g_full_path = full;
  g_denied_path = denied;
  inotify_calls().add_watch = failing_add_watch;

  ::testing::internal::CaptureStderr();
  auto result = watcher_->watch_folders(app_);
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(result);
  // Only the ENOSPC failure becomes the result; the missing, plain-file and denied folders are
  // just logged.
  EXPECT_EQ(result.error(), "No space left on device");
  // The last folder comes after all the failing ones, so its presence shows that the loop went on.
  EXPECT_EQ(watcher_->watched_folders(), (std::vector<std::string>{first, last}));
  EXPECT_TRUE(watcher_->processing_started());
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
  // Written before the real watch exists, this file causes no event. Only a listing made after the
  // watch is added can find it.
  g_create_before_watch = folder + "/early.txt";
  inotify_calls().add_watch = failing_add_watch;
  ASSERT_TRUE(watcher_->watch_folders(app_));
  // Needs no waiting, because the listing is done before watch_folders returns.
  EXPECT_TRUE(queued(folder + "/early.txt").has_value());
}

TEST_F(WatcherInotify, SetUpRequeuesWithAFullGracePeriodAndStartsProcessingOnce) {
  std::string folder = add_folder("in");
  write_file(folder + "/a.txt");
  EXPECT_FALSE(watcher_->processing_started());
  ASSERT_TRUE(watcher_->watch_folders(app_));
  EXPECT_TRUE(watcher_->processing_started());
  const MonoInstant first = queued(folder + "/a.txt")->ready_at;
  watcher_->drop_watches();
  EXPECT_TRUE(watcher_->watched_folders().empty());
  ASSERT_TRUE(watcher_->watch_folders(app_));
  // The second set-up lists the folder again and counts the grace period from its own time, so the
  // due time moves later while the path keeps a single entry.
  EXPECT_GT(queued(folder + "/a.txt")->ready_at, first);
  EXPECT_EQ(watcher_->pending_files().size(), 1u);
}

TEST_F(WatcherInotify, NewFileIsOrganizedByTheProcessingThread) {
  std::string folder = add_folder("in");
  add_rule("Text", {"txt"}, "Sorted");
  // Makes the file due at once, so the real thread can move it within the wait.
  set_grace(0);
  ASSERT_TRUE(watcher_->watch_folders(app_));
  write_file(folder + "/report.txt", "hello");
  ASSERT_TRUE(eventually([&] { return exists(folder + "/Sorted/report.txt"); }));
  // The move can be seen on disk before the notification is sent, so it needs a wait of its own.
  ASSERT_TRUE(eventually([&] { return !app_.notifications().empty(); }));
  EXPECT_EQ(app_.notifications()[0].body, "report.txt → Text");
  auto events = app_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "file-organized");
}

TEST_F(WatcherInotify, IgnoreFileThatIsAFifoDoesNotBlockTheWatch) {
  // Guards the test body only: it is destroyed before TearDown runs.
  Watchdog watchdog(std::chrono::seconds(120));
  std::string folder = add_folder("in");
  // A plain open of a FIFO for reading blocks until a writer appears, and none comes here.
  ASSERT_EQ(::mkfifo((folder + "/.kavroignore").c_str(), 0600), 0);
  ASSERT_TRUE(watcher_->watch_folders(app_));
  write_file(folder + "/a.txt");
  EXPECT_TRUE(eventually([&] { return queued(folder + "/a.txt").has_value(); }));
}

TEST_F(WatcherInotify, RebuildingWhileEventsPourInDoesNotDeadlock) {
  Watchdog watchdog(std::chrono::seconds(240));
  std::string silent = add_folder("silent");
  std::string manual = add_folder("manual", "manual");
  std::atomic<bool> stop{false};
  // Keeps events coming for both folder modes while the main thread tears down and rebuilds the
  // watches. Names repeat after 50, so the sets stay bounded however long this runs.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      write_file(silent + "/f" + std::to_string(i % 50) + ".txt", "x");
      write_file(manual + "/m" + std::to_string(i % 50) + ".txt", "x");
    }
  });
  for (int round = 0; round < 20; ++round) {
    watcher_->drop_watches();
    ASSERT_TRUE(watcher_->watch_folders(app_));
    watcher_->get_pending_files();
  }
  stop = true;
  writer.join();
  EXPECT_EQ(watcher_->watched_folders().size(), 2u);
  // One entry per path: m0 to m49 wait in the manual folder, f0 to f49 are queued from the silent
  // one, where the 300-second grace period holds them.
  EXPECT_EQ(watcher_->waiting_files().size(), 50u);
  EXPECT_EQ(watcher_->pending_files().size(), 50u);
}

TEST_F(WatcherInotify, WatchedFolderThatVanishesLeavesTheWatcherRunning) {
  std::string doomed = add_folder("doomed");
  std::string kept = add_folder("kept");
  ASSERT_TRUE(watcher_->watch_folders(app_));
  // Deleting a watched folder also ends its kernel watch; the other folder has to go on reporting.
  std::filesystem::remove_all(doomed);
  write_file(kept + "/a.txt");
  EXPECT_TRUE(eventually([&] { return queued(kept + "/a.txt").has_value(); }));
  watcher_->drop_watches();
  ::testing::internal::CaptureStderr();
  // A missing folder is skipped with a log line and doesn't turn the result into a failure.
  EXPECT_TRUE(watcher_->watch_folders(app_));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Skipping missing folder: " + doomed),
            std::string::npos);
  EXPECT_EQ(watcher_->watched_folders(), std::vector<std::string>{kept});
}

TEST_F(WatcherInotify, UnreadableFolderListStillStartsProcessing) {
  // Without an open database the folder list can't be read. The error is returned, yet the
  // processing thread starts.
  db::reset_db_for_tests();
  auto result = watcher_->watch_folders(app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Database not initialized");
  EXPECT_TRUE(watcher_->processing_started());
  EXPECT_TRUE(watcher_->watched_folders().empty());
}

}  // namespace
}  // namespace kavro::watcher
