// A copy across file systems never removes a source that another program has open, and a
// quitting program can abandon the copies in flight without leaving a partial file anywhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rules/test_folder.hpp"
#include "util/fs.hpp"

extern char** environ;

namespace kavro::util {
namespace {

using kavro::testing::TestFolder;
using Names = std::vector<std::string>;

// Names only the program uses: its temporary copies and the sources it parks before removing.
bool is_ours(std::string_view path) { return path.find(".kavro-") != std::string_view::npos; }
bool is_our_temporary(std::string_view path) { return is_ours(path) && path.ends_with(".tmp"); }

// Hooks called from inside the copy; each runs once.
std::function<void(int source_fd)> g_after_first_chunk;
std::function<void()> g_after_put_in_place;
std::function<void()> g_during_flush;
std::function<void()> g_before_parking;
std::function<void()> g_after_parking;
std::function<void()> g_before_source_removed;
std::atomic<int> g_source_fd{-1};

void run_once(std::function<void()>& hook) {
  if (!hook) return;
  auto run = std::move(hook);
  hook = nullptr;
  run();
}

// The user's files sit on "another file system"; our temporary copy beside the target, and the
// parking name beside the source, do not.
int cross_device_rename(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                        unsigned flags) {
  if (!is_ours(oldpath) && !is_ours(newpath)) {
    errno = EXDEV;
    return -1;
  }
  const bool parking = !is_ours(oldpath);
  if (parking) run_once(g_before_parking);
  const int renamed = ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
  if (renamed == 0 && is_our_temporary(oldpath)) run_once(g_after_put_in_place);
  if (renamed == 0 && parking) run_once(g_after_parking);
  return renamed;
}

int hooked_fsync(int fd) {
  run_once(g_during_flush);
  return ::fsync(fd);
}

int hooked_unlinkat(int dirfd, const char* path, int flags) {
  if (!is_our_temporary(path)) run_once(g_before_source_removed);
  return ::unlinkat(dirfd, path, flags);
}

ssize_t hooked_read(int fd, void* buffer, size_t size) {
  g_source_fd = fd;
  const ssize_t got = ::read(fd, buffer, size);
  if (got > 0 && g_after_first_chunk) {
    auto run = std::move(g_after_first_chunk);
    g_after_first_chunk = nullptr;
    run(fd);
  }
  return got;
}

// Whether this process may take write leases here: the owner of a file or a holder of
// CAP_LEASE may, on local file systems with leases switched on.
bool leases_possible(const TestFolder& folder) {
  folder.write("lease-probe", "p");
  const int fd = ::open(folder.path("lease-probe").c_str(), O_RDONLY | O_CLOEXEC);
  const bool possible = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  ::close(fd);
  ::unlink(folder.path("lease-probe").c_str());
  return possible;
}

// Waits until an opener has broken the lease on `fd` (the opener then waits for us).
bool lease_break_pending(int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::fcntl(fd, F_GETLEASE) == F_WRLCK) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A program that opens the file for writing, appends, pauses and appends again before it
// closes the file: its open waits while the copy holds the lease.
std::thread start_writer(const std::string& path) {
  return std::thread([path] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "+first", 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!::write(fd, "+second", 7);
    ::close(fd);
  });
}

class CopyGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.ok());
    seam.calls().renameat2 = cross_device_rename;
    seam.calls().read = hooked_read;
    seam.calls().unlinkat = hooked_unlinkat;
    seam.calls().fsync = hooked_fsync;
  }
  void TearDown() override {
    g_after_first_chunk = nullptr;
    g_after_put_in_place = nullptr;
    g_during_flush = nullptr;
    g_before_parking = nullptr;
    g_after_parking = nullptr;
    g_before_source_removed = nullptr;
    reset_abandoned_copies_for_tests();
  }

  void require_leases() {
    if (!leases_possible(folder)) {
      GTEST_SKIP() << "no write lease possible here (not the owner without CAP_LEASE, NFS, or "
                      "leases switched off)";
    }
  }

  bool has_temporary() const {
    for (const auto& name : folder.list()) {
      if (is_our_temporary(name)) return true;
    }
    return false;
  }

  TestFolder folder;
  ScopedFsCalls seam;
  const std::string content = std::string(81920, 'd');  // more than one chunk
};

TEST_F(CopyGuardTest, AFileOpenInAnotherProgramWaits) {
  require_leases();
  for (const int mode : {O_WRONLY, O_RDONLY}) {
    folder.write("a.bin", content);
    const int held = ::open(folder.path("a.bin").c_str(), mode | O_CLOEXEC);
    ASSERT_GE(held, 0);
    auto moved = try_move_no_replace(folder.path("a.bin"), folder.path("b.bin"));
    ASSERT_FALSE(moved.has_value()) << mode;
    EXPECT_TRUE(moved.error().in_use) << mode;
    EXPECT_EQ(moved.error().text, kFileInUse) << mode;
    EXPECT_EQ(folder.list(), Names{"a.bin"}) << mode;
    ::close(held);
    ASSERT_TRUE(move_no_replace(folder.path("a.bin"), folder.path("b.bin")).has_value()) << mode;
    EXPECT_EQ(folder.read("b.bin"), content) << mode;
    std::filesystem::remove(folder.path("b.bin"));
  }
}

TEST_F(CopyGuardTest, AWriterOpeningDuringTheCopyKeepsTheSourceAndEveryByte) {
  require_leases();
  folder.write("a.bin", content);
  std::thread writer;
  g_after_first_chunk = [&](int fd) {
    writer = start_writer(folder.path("a.bin"));
    ASSERT_TRUE(lease_break_pending(fd));
  };
  auto moved = try_move_no_replace(folder.path("a.bin"), folder.path("b.bin"));
  ASSERT_TRUE(writer.joinable());
  writer.join();
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().in_use);
  EXPECT_EQ(moved.error().text, kOpenedDuringCopy);
  EXPECT_EQ(folder.list(), Names{"a.bin"});
  EXPECT_EQ(folder.read("a.bin"), content + "+first+second");
  // Once the writer is done, the file moves whole.
  ASSERT_TRUE(move_no_replace(folder.path("a.bin"), folder.path("b.bin")).has_value());
  EXPECT_EQ(folder.read("b.bin"), content + "+first+second");
}

TEST_F(CopyGuardTest, AWriterOpeningAfterTheCopyIsInPlaceStillKeepsTheSource) {
  require_leases();
  folder.write("a.bin", content);
  std::thread writer;
  g_after_put_in_place = [&] {
    writer = start_writer(folder.path("a.bin"));
    ASSERT_TRUE(lease_break_pending(g_source_fd));
  };
  auto moved = try_move_no_replace(folder.path("a.bin"), folder.path("b.bin"));
  ASSERT_TRUE(writer.joinable());
  writer.join();
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().in_use);
  EXPECT_EQ(folder.list(), Names{"a.bin"});
  EXPECT_EQ(folder.read("a.bin"), content + "+first+second");
}

TEST_F(CopyGuardTest, AbandonedCopiesLeaveNoTemporaryFileAndKeepTheSource) {
  folder.write("a.bin", content);
  bool temporary_gone_at_once = false;
  g_after_first_chunk = [&](int) {
    ASSERT_TRUE(has_temporary());
    std::thread([] { abandon_copies_in_flight(); }).join();  // as the quitting program does
    temporary_gone_at_once = !has_temporary();
  };
  auto moved = try_move_no_replace(folder.path("a.bin"), folder.path("b.bin"));
  EXPECT_TRUE(temporary_gone_at_once);
  ASSERT_FALSE(moved.has_value());
  EXPECT_FALSE(moved.error().in_use);
  EXPECT_EQ(moved.error().text, kCopyAbandoned);
  EXPECT_EQ(folder.list(), Names{"a.bin"});
  EXPECT_EQ(folder.read("a.bin"), content);

  // A copy asked for while the program quits does not start.
  auto later = try_move_no_replace(folder.path("a.bin"), folder.path("c.bin"));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text, kCopyAbandoned);
  EXPECT_EQ(folder.list(), Names{"a.bin"});
  // Renames within one file system need no copy and are not held up.
  seam.calls().renameat2 = real_fs_calls().renameat2;
  EXPECT_TRUE(move_no_replace(folder.path("a.bin"), folder.path("d.bin")).has_value());
}

TEST_F(CopyGuardTest, ACopyAlreadyInPlaceFinishesItsMove) {
  folder.write("a.bin", content);
  g_before_source_removed = [] { std::thread([] { abandon_copies_in_flight(); }).join(); };
  auto moved = try_move_no_replace(folder.path("a.bin"), folder.path("b.bin"));
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  EXPECT_EQ(folder.list(), Names{"b.bin"});
  EXPECT_EQ(folder.read("b.bin"), content);
}

// Moments at which another program renames a newer file over the source (`mv newer a.bin`, a
// save by rename).
enum class Moment { kNever, kDuringCopy, kDuringFlush, kJustBeforeRemoval };

void rename_over_source(const TestFolder& folder, const std::string& content) {
  folder.write("newer", content);
  ASSERT_EQ(::rename(folder.path("newer").c_str(), folder.path("a.bin").c_str()), 0);
}

TEST_F(CopyGuardTest, ARenameOverTheSourceKeepsTheNewerFile) {
  struct Case {
    const char* what;
    Moment renamed_over;
    bool taken_once_parked;  // yet another file is put at the name once the source is parked
    Names left;
    const char* at_source;    // what a.bin holds afterwards
    const char* kept_beside;  // what "a (1).bin" holds, when it exists
  } cases[] = {
      {"renamed over during the copy",
       Moment::kDuringCopy,
       false,
       {"a.bin", "b.bin"},
       "newer",
       nullptr},
      {"renamed over during the flush",
       Moment::kDuringFlush,
       false,
       {"a.bin", "b.bin"},
       "newer",
       nullptr},
      {"renamed over just before the removal",
       Moment::kJustBeforeRemoval,
       false,
       {"a.bin", "b.bin"},
       "newer",
       nullptr},
      {"a new file at the name once the copied one is parked",
       Moment::kNever,
       true,
       {"a.bin", "b.bin"},
       "third",
       nullptr},
      {"renamed over, then the name taken again",
       Moment::kDuringCopy,
       true,
       {"a (1).bin", "a.bin", "b.bin"},
       "third",
       "newer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder.path());
    std::filesystem::create_directories(folder.path());
    folder.write("a.bin", content);
    const auto replace = [&] { rename_over_source(folder, "newer"); };
    switch (c.renamed_over) {
      case Moment::kNever:
        break;
      case Moment::kDuringCopy:
        g_after_first_chunk = [&](int) { replace(); };
        break;
      case Moment::kDuringFlush:
        g_during_flush = replace;
        break;
      case Moment::kJustBeforeRemoval:
        g_before_parking = replace;
        break;
    }
    if (c.taken_once_parked) g_after_parking = [&] { folder.write("a.bin", "third"); };
    ::testing::internal::CaptureStderr();
    auto moved = try_move_no_replace(folder.path("a.bin"), folder.path("b.bin"));
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The move of the copied version is complete; the newer file waits for its own turn.
    ASSERT_TRUE(moved.has_value()) << moved.error().text;
    EXPECT_EQ(folder.list(), c.left);
    EXPECT_EQ(folder.read("b.bin"), content);
    EXPECT_EQ(folder.read("a.bin"), c.at_source);
    if (c.kept_beside != nullptr) {
      EXPECT_EQ(folder.read("a (1).bin"), c.kept_beside);
      EXPECT_EQ(said, "[move] another file took the name " + folder.path("a.bin") +
                          " while Kavro was moving the file there; the file Kavro had set aside "
                          "is kept as " +
                          folder.path("a (1).bin") + "\n");
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

// A source opened through a symbolic link is judged as it was opened: the link goes when it is
// still the same link, and a file put in its place stays.
TEST_F(CopyGuardTest, ASourceOpenedThroughALinkIsComparedAsTheLink) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the link replaced during the copy" : "the link left alone");
    std::filesystem::remove_all(folder.path());
    std::filesystem::create_directories(folder.path());
    folder.write("real.bin", content);
    ASSERT_EQ(::symlink("real.bin", folder.path("a.bin").c_str()), 0);
    if (replaced) g_after_first_chunk = [&](int) { rename_over_source(folder, "newer"); };
    auto moved = try_move_no_replace_at(Place{AT_FDCWD, folder.path("a.bin")},
                                        Place{AT_FDCWD, folder.path("b.bin")}, CrossDevice::kCopy,
                                        SourceLink::kFollow);
    ASSERT_TRUE(moved.has_value()) << moved.error().text;
    EXPECT_EQ(folder.read("b.bin"), content);
    EXPECT_EQ(folder.read("real.bin"), content);
    if (replaced) {
      EXPECT_EQ(folder.list(), (Names{"a.bin", "b.bin", "real.bin"}));
      EXPECT_EQ(folder.read("a.bin"), "newer");
    } else {
      EXPECT_EQ(folder.list(), (Names{"b.bin", "real.bin"}));
    }
  }
}

TEST_F(CopyGuardTest, ARealRenameOverTheSourceDuringARealCopyAcrossFileSystems) {
  struct stat shm {};
  struct stat here {};
  if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/shm";
  }
  ASSERT_EQ(::stat(folder.path().c_str(), &here), 0);
  if (shm.st_dev == here.st_dev) GTEST_SKIP() << "/dev/shm is on the test file system";
  seam.calls().renameat2 = real_fs_calls().renameat2;
  TestFolder far("/dev/shm");
  ASSERT_TRUE(far.ok());
  far.write("report.bin", content);
  g_after_first_chunk = [&](int) {
    far.write("newer", "newer bytes");
    ASSERT_EQ(::rename(far.path("newer").c_str(), far.path("report.bin").c_str()), 0);
  };
  auto moved = try_move_no_replace(far.path("report.bin"), folder.path("report.bin"));
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  EXPECT_EQ(folder.read("report.bin"), content);
  EXPECT_EQ(far.list(), Names{"report.bin"});
  EXPECT_EQ(far.read("report.bin"), "newer bytes");
}

// The lease is let go during the final flush: a program opening the source then goes on at
// once. What it did is judged when the lease is taken again.
TEST_F(CopyGuardTest, AProgramOpeningTheSourceDuringTheFinalFlushDoesNotWait) {
  require_leases();
  struct Case {
    const char* what;
    bool keeps_it_open;
    const char* appends;       // written before the program closes the file, or null
    std::string_view failure;  // empty: the move goes through
  } cases[] = {
      {"opens and closes it", false, nullptr, {}},
      {"keeps it open", true, nullptr, kOpenedDuringCopy},
      {"appends and closes it", false, "+more", kChangedDuringCopy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    folder.write("a.bin", content);
    std::promise<void> opened;
    std::thread program;
    bool opened_at_once = false;
    int kept = -1;
    g_during_flush = [&] {
      program = std::thread([&] {
        const std::string path = folder.path("a.bin");
        const int fd =
            ::open(path.c_str(), (c.appends ? O_WRONLY | O_APPEND : O_RDONLY) | O_CLOEXEC);
        if (c.appends != nullptr) (void)!::write(fd, c.appends, std::strlen(c.appends));
        if (c.keeps_it_open) {
          kept = fd;
        } else {
          ::close(fd);
        }
        opened.set_value();
      });
      // Held through the flush, the lease would keep this open waiting until the flush ends.
      opened_at_once =
          opened.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    auto moved = try_move_no_replace(folder.path("a.bin"), folder.path("b.bin"));
    ASSERT_TRUE(program.joinable());
    program.join();
    if (kept >= 0) ::close(kept);
    EXPECT_TRUE(opened_at_once);
    if (c.failure.empty()) {
      ASSERT_TRUE(moved.has_value()) << moved.error().text;
      EXPECT_EQ(folder.list(), Names{"b.bin"});
      EXPECT_EQ(folder.read("b.bin"), content);
      std::filesystem::remove(folder.path("b.bin"));
    } else {
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error().text, c.failure);
      EXPECT_EQ(folder.list(), Names{"a.bin"});
      EXPECT_EQ(folder.read("a.bin"), content + (c.appends ? c.appends : ""));
    }
  }
}

// SIGIO, the lease's signal, must not reach the programs Kavro starts: a handler is reset at
// exec, while an ignored signal would stay ignored in every one of them.
TEST_F(CopyGuardTest, ProgramsStartedAfterACopyBeginWithTheDefaultSigio) {
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGIO, nullptr, &saved), 0);
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  sigemptyset(&fresh.sa_mask);
  ASSERT_EQ(::sigaction(SIGIO, &fresh, nullptr), 0);
  folder.write("a.bin", content);
  ASSERT_TRUE(move_no_replace(folder.path("a.bin"), folder.path("b.bin")).has_value());
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGIO, nullptr, &now), 0);
  EXPECT_NE(now.sa_handler, SIG_DFL);  // a lease break must not end the program
  EXPECT_NE(now.sa_handler, SIG_IGN);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const char* argv[] = {"grep", "^SigIgn:", "/proc/self/status", nullptr};
  pid_t child = -1;
  const int spawned =
      ::posix_spawnp(&child, "grep", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);
  std::string said;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::sigaction(SIGIO, &saved, nullptr);
  ASSERT_TRUE(said.starts_with("SigIgn:")) << said;
  const unsigned long long ignored = std::stoull(said.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGIO - 1)), 0u) << said;
}

}  // namespace
}  // namespace kavro::util
