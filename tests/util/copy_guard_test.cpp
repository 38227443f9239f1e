// A copy across file systems never removes a source that another program has open, and a
// quitting program can abandon the copies in flight without leaving a partial file anywhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rules/test_folder.hpp"
#include "util/fs.hpp"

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
  const int renamed = ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
  if (renamed == 0 && is_our_temporary(oldpath)) run_once(g_after_put_in_place);
  return renamed;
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
  }
  void TearDown() override {
    g_after_first_chunk = nullptr;
    g_after_put_in_place = nullptr;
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

}  // namespace
}  // namespace kavro::util
