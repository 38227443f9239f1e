// One organizer per data folder: the process that takes the lock on kavro.lock settles what a
// killed run left behind; another process on the same folder leaves it alone; where the file
// system cannot lock, every process works as before and says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.hpp"

namespace kavro::db {
namespace {

std::string make_temp_dir() {
  const char* root = std::getenv("KAVRO_TEST_ROOT");
  std::string pattern = std::string(root ? root : "/tmp") + "/db-lock.XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

class OrganizerLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_organizer_lock_for_tests();
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    set_flock_call_for_tests(nullptr);
    release_organizer_lock_for_tests();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

int g_flock_error = 0;
int failing_flock(int, int) {
  errno = g_flock_error;
  return -1;
}

TEST_F(OrganizerLockTest, WhatEachAnswerOfTheFileSystemMakesOfTheProcess) {
  struct Case {
    int error;  // 0: the real flock, free
    OrganizerLock outcome;
    bool organizer;
    const char* line;  // part of the one line printed; empty: nothing printed
  };
  const Case cases[] = {
      {0, OrganizerLock::kHeld, true, ""},
      {EWOULDBLOCK, OrganizerLock::kHeldElsewhere, false, "another Kavro holds"},
      {ENOLCK, OrganizerLock::kUnavailable, true, "cannot lock"},
      {EOPNOTSUPP, OrganizerLock::kUnavailable, true, "cannot lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    release_organizer_lock_for_tests();
    EXPECT_TRUE(holds_organizer_lock());  // nothing asked yet: as before
    g_flock_error = c.error;
    set_flock_call_for_tests(c.error == 0 ? nullptr : failing_flock);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(take_organizer_lock(dir_), c.outcome);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(holds_organizer_lock(), c.organizer);
    if (*c.line == '\0') {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
      EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;  // one line
    }
    // Asked again, the first answer stands.
    EXPECT_EQ(take_organizer_lock(dir_), c.outcome);
  }
}

TEST_F(OrganizerLockTest, TheLockIsHeldAgainstOtherProcessesAndNotInheritedThroughExec) {
  ASSERT_EQ(take_organizer_lock(dir_), OrganizerLock::kHeld);
  const std::string lock = dir_ + "/" + std::string(kOrganizerLockName);
  // Another process (a child: flock conflicts between open files, not only processes) cannot
  // take it while this one lives.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The descriptor holding it closes on exec: a program started from here does not keep it.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != lock) continue;
    found = true;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(found);
  // Once the holder lets go (the process ends), the next one takes it.
  release_organizer_lock_for_tests();
  EXPECT_EQ(take_organizer_lock(dir_), OrganizerLock::kHeld);
}

}  // namespace
}  // namespace kavro::db
