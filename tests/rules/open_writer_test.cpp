// A file that a program is still writing, paused for longer than the grace period, is not
// copied to another file system and removed under it: it stays, nothing is logged, and it moves
// whole once the writer is done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rules/rules.hpp"
#include "rules/rules_support.hpp"
#include "util/fs.hpp"

namespace kavro::rules {
namespace {

using kavro::testing::DatabaseTest;
using kavro::testing::make_rule;
using Names = std::vector<std::string>;

// The destination is "on another file system": the rename of the user's file fails with EXDEV,
// so the copy runs; our temporary copy beside the target still renames for real.
int cross_device_rename(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                        unsigned flags) {
  if (std::string_view(oldpath).find(".kavro-") == std::string_view::npos &&
      std::string_view(newpath).find(".kavro-") == std::string_view::npos) {
    errno = EXDEV;
    return -1;
  }
  return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

bool leases_possible(const kavro::testing::TestFolder& folder) {
  folder.write("lease-probe", "p");
  const int fd = ::open(folder.path("lease-probe").c_str(), O_RDONLY | O_CLOEXEC);
  const bool possible = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  ::close(fd);
  ::unlink(folder.path("lease-probe").c_str());
  return possible;
}

// Writes the first 4,096 bytes, then pauses until told to go on, then writes the rest.
class PausingWriter {
 public:
  PausingWriter(std::string path, size_t total) {
    thread_ = std::thread([this, path = std::move(path), total] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const std::string first(4096, 'w');
      const std::string rest(total - first.size(), 'r');
      (void)!::write(fd, first.data(), first.size());
      std::unique_lock lock(mutex_);
      paused_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return resume_; });
      lock.unlock();
      (void)!::write(fd, rest.data(), rest.size());
      ::close(fd);
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return paused_; });
  }
  ~PausingWriter() { finish(); }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      resume_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool resume_ = false;
  std::thread thread_;
};

class OpenWriterTest : public DatabaseTest {};

TEST_F(OpenWriterTest, AFileStillBeingWrittenWaitsAndThenMovesWhole) {
  if (!leases_possible(files)) GTEST_SKIP() << "no write lease possible here";
  add_rules({make_rule("Archives", 1, {"bin"}, "Archives")});
  util::ScopedFsCalls seam;
  seam.calls().renameat2 = cross_device_rename;
  constexpr size_t kTotal = 81920;
  PausingWriter writer(files.path("big.bin"), kTotal);

  // The grace period is over while the writer pauses: the processing thread takes the file.
  ::testing::internal::CaptureStderr();
  auto first = process_file(files.path("big.bin"));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->has_value());
  EXPECT_NE(printed.find("[rules] leaving " + files.path("big.bin") +
                         " for now: " + std::string(util::kFileInUse)),
            std::string::npos)
      << printed;
  EXPECT_EQ(files.read("big.bin").size(), 4096u);
  EXPECT_TRUE(files.list("Archives").empty());
  EXPECT_TRUE(logs().empty());

  writer.finish();
  auto second = process_file(files.path("big.bin"));
  ASSERT_TRUE(second.has_value() && second->has_value()) << second.error();
  EXPECT_EQ(files.read("Archives/big.bin").size(), kTotal);
  EXPECT_FALSE(files.exists("big.bin"));
  EXPECT_EQ(files.list("Archives"), Names{"big.bin"});
  EXPECT_EQ(logs().size(), 1u);
}

int refusing_lease(int fd, int command, int argument) {
  if (command == F_SETLEASE && argument != F_UNLCK) {
    errno = EACCES;  // a file of another user
    return -1;
  }
  return ::fcntl(fd, command, argument);
}

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Without a lease (a file of another user in the user's own folder) nothing would show that the
// paused writer still has the file open, so it is never copied to another file system: every
// byte stays, with one line per version of the file, and it still moves within its own.
TEST_F(OpenWriterTest, AFileWithoutALeaseStaysWhileItsWriterPauses) {
  add_rules({make_rule("Archives", 1, {"bin"}, "Archives")});
  util::ScopedFsCalls seam;
  seam.calls().renameat2 = cross_device_rename;
  seam.calls().fcntl = refusing_lease;
  constexpr size_t kTotal = 81920;
  PausingWriter writer(files.path("big.bin"), kTotal);
  const std::string line = "[move] leaving " + files.path("big.bin") +
                           " where it is: " + std::string(util::kNotCopiedWithoutLease) + "\n";
  const auto attempt = [&] {
    ::testing::internal::CaptureStderr();
    auto left = process_file(files.path("big.bin"));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(left.has_value() && !left->has_value());
    EXPECT_EQ(count(printed, "[rules] leaving"), 0u) << printed;
    return count(printed, line);
  };
  EXPECT_EQ(attempt(), 1u);
  EXPECT_EQ(attempt(), 0u);
  writer.finish();
  EXPECT_EQ(attempt(), 1u);  // a new version of the file
  EXPECT_EQ(attempt(), 0u);
  EXPECT_EQ(files.read("big.bin").size(), kTotal);
  EXPECT_TRUE(files.list("Archives").empty());
  EXPECT_TRUE(logs().empty());

  seam.calls().renameat2 = util::real_fs_calls().renameat2;
  auto moved = process_file(files.path("big.bin"));
  ASSERT_TRUE(moved.has_value() && moved->has_value()) << moved.error();
  EXPECT_EQ(files.read("Archives/big.bin").size(), kTotal);
}

}  // namespace
}  // namespace kavro::rules
