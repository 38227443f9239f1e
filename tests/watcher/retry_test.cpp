// Files that a pass left in place come back when their cause may be gone: a change of the file,
// of the rules, settings or its folder's ignore file, a pass stopped on the database, or else
// after a wait that doubles. Driven with a fake monotonic clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ignore/ignore.hpp"
#include "rules/rules.hpp"
#include "util/fs.hpp"
#include "watcher/engine_fixture.hpp"
#include "watcher/folder_watcher.hpp"

namespace kavro::watcher {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

const MonoInstant kT0 = MonoInstant{} + 1000h;

// The write test's open, counted, and refused for names holding "locked" while `refuse` is set.
std::atomic<int> g_write_opens{0};
std::atomic<bool> g_refuse{false};
int counting_open(const char* path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) == O_WRONLY) {
    ++g_write_opens;
    if (g_refuse && std::string_view(path).find("locked") != std::string_view::npos) {
      errno = EACCES;
      return -1;
    }
  }
  return ::open(path, flags, mode);
}

class Retry : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    watcher_ = FolderWatcher::create(recent_, slot_);
    seam_.calls().open = counting_open;
    g_write_opens = 0;
    g_refuse = false;
    set_grace(0);
    folder_ = add_folder("in");
    binding_ = watcher_->binding(folder_, false);
    binding_.app = &app_;
  }
  void TearDown() override {
    watcher_.reset();
    EngineFixture::TearDown();
  }

  // A new file with its first event at `at`.
  std::string arrive(const std::string& name, MonoInstant at) {
    const std::string path = folder_ + "/" + name;
    write_file(path);
    event(path, at);
    return path;
  }
  void event(const std::string& path, MonoInstant at) {
    on_folder_event(binding_, WatchEvent{{path}, false, at});
  }
  int pass(MonoInstant now) { return process_pass(app_, watcher_->processing_shared(), now); }
  std::size_t failures() {
    auto events = app_.events();
    return std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.payload.find("\"success\":false") != std::string::npos;
    });
  }

  SharedRecentMoves recent_ = make_recent_moves();
  SharedPendingOpenFolder slot_ = make_pending_open_folder();
  std::unique_ptr<FolderWatcher> watcher_;
  util::ScopedFsCalls seam_;
  std::string folder_;
  FolderBinding binding_;
};

TEST_F(Retry, TheFileComesBackWhenWhatKeptItChanges) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void()> before;  // sets up the cause
    std::function<void()> remedy;  // takes it away, with no event on the file
    std::size_t failure_events;    // raised by the first attempt
  } cases[] = {
      {"a rule the user adds", "late.bin", [] {}, [this] { add_rule("Bins", {"bin"}, "Sorted"); },
       1},
      {"the folder's ignore file no longer names it", "named.txt",
       [this] { ASSERT_TRUE(ignore::save_kavroignore(folder_, {"named.txt"})); },
       [this] { ASSERT_TRUE(ignore::save_kavroignore(folder_, {})); }, 0},
      {"the lock check turned off", "locked.txt", [] { g_refuse = true; },
       [this] { set_lock_check(false); }, 0},
  };
  add_rule("Text", {"txt"}, "Sorted");
  MonoInstant at = kT0;
  for (const auto& c : cases) {
    const std::size_t failures_before = failures();
    const std::string path = folder_ + "/" + c.name;
    write_file(path);
    event(path, at);
    c.before();
    EXPECT_EQ(pass(at), 0) << c.what;
    ASSERT_TRUE(exists(path)) << c.what;
    EXPECT_EQ(failures() - failures_before, c.failure_events) << c.what;
    EXPECT_EQ(pass(at + 1s), 0) << c.what;  // nothing changed yet: not tried again
    c.remedy();
    EXPECT_EQ(pass(at + 2s), 1) << c.what;
    EXPECT_FALSE(exists(path)) << c.what;
    EXPECT_TRUE(exists(folder_ + "/Sorted/" + c.name)) << c.what;
    at += 10s;
  }
}

TEST_F(Retry, WithoutAChangeTheWaitStartsAtOneGracePeriodAndDoubles) {
  struct Case {
    int64_t grace;
    std::vector<int64_t> attempts;  // seconds after the first attempt
  } cases[] = {
      {0, {60, 180, 420, 900, 1860, 3780, 7380, 10980}},  // 60 s at least, then up to an hour
      {300, {300, 900, 2100, 4500, 8100}},
  };
  for (const auto& c : cases) {
    set_grace(c.grace);
    const std::size_t failures_before = failures();
    const std::string path = folder_ + "/stays-" + std::to_string(c.grace) + ".bin";
    write_file(path);
    event(path, kT0);
    const MonoInstant first = kT0 + std::chrono::seconds(c.grace);
    g_write_opens = 0;
    pass(first);
    ASSERT_EQ(g_write_opens, 1) << "grace " << c.grace;
    int expected_opens = 1;
    for (int64_t at : c.attempts) {
      pass(first + std::chrono::seconds(at - 1));
      EXPECT_EQ(g_write_opens, expected_opens) << "grace " << c.grace << ", before " << at;
      pass(first + std::chrono::seconds(at));
      EXPECT_EQ(g_write_opens, ++expected_opens) << "grace " << c.grace << ", at " << at;
    }
    // Every attempt failed the same way: one report only.
    EXPECT_EQ(failures() - failures_before, 1u) << "grace " << c.grace;
    EXPECT_TRUE(exists(path));
    std::filesystem::remove(path);
    pass(kT0 + 100000s);  // forgets it
  }
}

TEST_F(Retry, ABlockedDestinationThatIsClearedIsTakenOnTheTimedAttempt) {
  add_rule("Text", {"txt"}, "Sorted");
  write_file(folder_ + "/Sorted", "a file where the folder should be");
  const std::string path = arrive("a.txt", kT0);
  EXPECT_EQ(pass(kT0), 0);
  EXPECT_EQ(failures(), 1u);
  std::filesystem::remove(folder_ + "/Sorted");
  EXPECT_EQ(pass(kT0 + 59s), 0);
  EXPECT_EQ(pass(kT0 + 60s), 1);
  EXPECT_TRUE(exists(folder_ + "/Sorted/a.txt"));
}

TEST_F(Retry, AnotherOutcomeIsReportedAgain) {
  const std::string path = arrive("a.bin", kT0);
  pass(kT0);
  ASSERT_EQ(failures(), 1u);  // "No matching rule"
  add_rule("Bins", {"bin"}, "Sorted");
  write_file(folder_ + "/Sorted", "in the way");
  pass(kT0 + 1s);
  ASSERT_EQ(failures(), 2u);  // now the destination cannot be made
  EXPECT_EQ(app_.events().back().payload.find("No matching rule"), std::string::npos);
  pass(kT0 + 61s);
  EXPECT_EQ(failures(), 2u);
}

TEST_F(Retry, AChmodRestartsTheGracePeriod) {
  set_grace(30);
  add_rule("Text", {"txt"}, "Sorted");
  g_refuse = true;
  const std::string path = arrive("locked.txt", kT0);
  EXPECT_EQ(pass(kT0 + 30s), 0);
  // The write test's own open and close do not bring it back.
  event(path, kT0 + 31s);
  EXPECT_TRUE(watcher_->pending_files().empty());
  // Made writable: its change time moves, and the event queues it for a full grace period.
  g_refuse = false;
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  event(path, kT0 + 40s);
  EXPECT_EQ(pass(kT0 + 69s), 0);
  EXPECT_EQ(pass(kT0 + 70s), 1);
  EXPECT_TRUE(exists(folder_ + "/Sorted/locked.txt"));
}

TEST_F(Retry, AFileOfAFolderThatIsNoLongerAutomaticIsNotTriedAgain) {
  arrive("a.bin", kT0);
  pass(kT0);
  ASSERT_EQ(g_write_opens, 1);
  set_folder_mode(folder_, "paused");
  for (auto at : {60s, 61s, 200s, 5000s}) pass(kT0 + at);
  EXPECT_TRUE(watcher_->pending_files().empty());
  // Forgotten, not waiting in the background: only the watch set-up's listing brings it back.
  set_folder_mode(folder_, "silent");
  pass(kT0 + 6000s);
  EXPECT_EQ(g_write_opens, 1);
  scan_folder(binding_, kT0 + 6001s, true);
  pass(kT0 + 6001s);
  EXPECT_EQ(g_write_opens, 2);
}

TEST_F(Retry, AWatchSetUpScanStartsAfresh) {
  arrive("a.bin", kT0);
  pass(kT0);
  scan_folder(binding_, kT0 + 1s, true);
  pass(kT0 + 1s);
  EXPECT_EQ(failures(), 2u);
}

// Another process holds the database's write lock: the pass stops at the first file whose row
// cannot be written, and every file goes back to the queue unmoved, without a failure report,
// to be taken by the first pass after the database is free again.
TEST_F(Retry, APassStoppedOnABusyDatabasePutsTheRestBack) {
  add_rule("Text", {"txt"}, "Sorted");
  std::vector<std::string> paths;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) paths.push_back(arrive(name, kT0));
  ASSERT_TRUE(db::with_connection([](db::Connection& c) -> Result<int> {
    sqlite3_busy_timeout(c.handle(), 50);
    return 0;
  }));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root_ + "/data/kavro.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(pass(kT0), 0);
  EXPECT_EQ(pass(kT0 + 1s), 0);  // still locked
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures(), 0u);
  EXPECT_EQ(watcher_->pending_files().size(), 3u);
  for (const auto& path : paths) EXPECT_TRUE(exists(path)) << path;

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(pass(kT0 + 2s), 3);
  for (const auto& path : paths) {
    EXPECT_TRUE(exists(folder_ + "/Sorted/" + path.substr(path.rfind('/') + 1))) << path;
  }
  EXPECT_EQ(failures(), 0u);
}

// Clean Now moved the file away while the pass handled it: no event, nothing remembered.
TEST_F(Retry, ASourceThatVanishedMeanwhileRaisesNothing) {
  add_rule("Text", {"txt"}, "Sorted");
  struct Case {
    const char* what;
    int (*rename)(int, const char*, int, const char*, unsigned);
    std::size_t failure_events;
  } cases[] = {
      {"gone before the move",
       [](int from_folder, const char* from, int, const char*, unsigned) {
         ::unlinkat(from_folder, from, 0);
         errno = ENOENT;
         return -1;
       },
       0},
      {"still there, the move refused",
       [](int, const char*, int, const char*, unsigned) {
         errno = EACCES;
         return -1;
       },
       1},
  };
  for (const auto& c : cases) {
    const std::size_t failures_before = failures();
    seam_.calls().renameat2 = c.rename;
    const std::string path = folder_ + "/" + c.what + ".txt";
    write_file(path);
    event(path, kT0);
    EXPECT_EQ(pass(kT0), 0) << c.what;
    EXPECT_EQ(failures() - failures_before, c.failure_events) << c.what;
  }
}

// The thread reading the folder events never waits for the database connection.
TEST_F(Retry, EventsAreHandledWhileTheConnectionIsHeld) {
  set_grace(45);
  write_file(folder_ + "/a.txt");
  std::promise<void> holding;
  std::promise<void> release;
  std::thread holder([&] {
    (void)db::with_connection([&](db::Connection&) -> Result<int> {
      holding.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  holding.get_future().wait();
  auto handled = std::async(std::launch::async, [&] { event(folder_ + "/a.txt", kT0); });
  const bool in_time = handled.wait_for(20s) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(in_time);
  ASSERT_EQ(watcher_->pending_files().size(), 1u);
  EXPECT_EQ(watcher_->pending_files()[0].ready_at, kT0 + 45s);
}

// A file whose name is not valid UTF-8 stays where it is, and is tried again like every file
// left in place; its line comes once per version of the file, with the watcher's prefix here and
// the scan's prefix in a scan.
TEST_F(Retry, ANameThatIsNotUtf8IsReportedOncePerVersionByThePartThatLeftIt) {
  add_rule("Bins", {"bin"}, "Sorted");
  const std::string name = "caf\xE9.bin";  // Latin-1, as an old archive writes it
  const std::string shown = folder_ + "/caf\xEF\xBF\xBD.bin";
  const std::string watcher_line =
      "[watcher] leaving a file whose name is not valid UTF-8: " + shown;
  const std::string scan_line =
      "[manual_scan] leaving a file whose name is not valid UTF-8: " + shown;
  auto count = [](const std::string& log, const std::string& line) {
    std::size_t found = 0;
    for (auto at = log.find(line + "\n"); at != std::string::npos;
         at = log.find(line + "\n", at + 1))
      ++found;
    return found;
  };
  ::testing::internal::CaptureStderr();
  const std::string path = arrive(name, kT0);
  // The first attempt and four retries, each one wait later than the one before.
  for (auto at : {0s, 60s, 180s, 420s, 900s}) pass(kT0 + at);
  // A new version of the file is a new case.
  write_file(path, "more");
  event(path, kT0 + 901s);
  for (auto at : {901s, 961s, 1081s}) pass(kT0 + at);
  // Scans of the same version: the scan's own line, once.
  write_file(path, "again");
  for (int scan = 0; scan < 3; ++scan) {
    auto scanned = rules::manual_scan_folder(folder_);
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_TRUE(scanned->empty());
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, watcher_line), 2u) << log;
  EXPECT_EQ(count(log, scan_line), 1u) << log;
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(failures(), 0u);
}

}  // namespace
}  // namespace kavro::watcher
