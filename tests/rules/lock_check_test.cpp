// The write test of the lock check: a regular file that cannot be opened for writing is left
// where it is while the check is on, and organized when it is off. Tests run as root, for whom
// permission bits do not stop an open; a running program's file does (ETXTBSY) for everybody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "rules/rules.hpp"
#include "rules/rules_support.hpp"

extern char** environ;

namespace kavro::rules {
namespace {

using kavro::testing::DatabaseTest;
using kavro::testing::make_rule;

// A copy of a small program, kept running so that its file cannot be opened for writing.
class BusyFile {
 public:
  explicit BusyFile(const std::string& path) : path_(path) {
    std::error_code error;
    std::filesystem::copy_file("/bin/sleep", path_, error);
    if (error) return;
    // Named "sleep" for the program, so that a multi-call binary knows what to be.
    std::string name = "sleep";
    std::string seconds = "600";
    char* argv[] = {name.data(), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~BusyFile() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BusyFile(const BusyFile&) = delete;
  BusyFile& operator=(const BusyFile&) = delete;

  bool running() const { return pid_ > 0; }
  // True once an open for writing is refused.
  static bool refuses_writing(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return errno == ETXTBSY;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

class LockCheckTest : public DatabaseTest {};

TEST_F(LockCheckTest, FileThatCannotBeOpenedForWritingWaitsUntilTheCheckIsOff) {
  add_rules({make_rule("Tools", 1, {"bin"}, "out")});
  const std::string path = files.path("tool.bin");
  BusyFile busy(path);
  ASSERT_TRUE(busy.running());
  if (!BusyFile::refuses_writing(path)) {
    GTEST_SKIP() << "this kernel lets a running program's file be opened for writing";
  }

  // On: left alone by the engine and by a scan, which says so and reports nothing.
  set_lock_check(true);
  auto left = process_file(path);
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_FALSE(left->has_value());
  ::testing::internal::CaptureStderr();
  auto scanned = manual_scan_folder(files.path());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  EXPECT_TRUE(scanned->empty());
  EXPECT_NE(printed.find("[manual_scan] no matching rule or skipped: tool.bin\n"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(files.exists("tool.bin"));
  EXPECT_FALSE(files.exists("out"));
  EXPECT_TRUE(logs().empty());

  // Off: the same file is organized and logged.
  set_lock_check(false);
  auto moved = process_file(path);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->destination, files.path("out/tool.bin"));
  EXPECT_FALSE(files.exists("tool.bin"));
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].source_path, path);
}

TEST_F(LockCheckTest, UnreadableSettingsKeepTheCheckOn) {
  const std::string path = files.path("tool.bin");
  BusyFile busy(path);
  ASSERT_TRUE(busy.running());
  if (!BusyFile::refuses_writing(path)) {
    GTEST_SKIP() << "this kernel lets a running program's file be opened for writing";
  }
  set_lock_check(false);
  db::reset_db_for_tests();
  // With the check off the engine would go on and find no rule; on, it leaves the file.
  auto left = process_file(path);
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_FALSE(left->has_value());
  EXPECT_TRUE(files.exists("tool.bin"));
}

}  // namespace
}  // namespace kavro::rules
