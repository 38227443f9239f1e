// The advisory lock that makes one process per data folder the organizer (see db.hpp).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <system_error>

#include "db/db.hpp"

namespace kavro::db {
namespace {

std::mutex g_taking;  // one taker at a time; holds_organizer_lock only reads the state
std::atomic<OrganizerLock> g_state{OrganizerLock::kUndecided};
int g_fd = -1;  // open for the rest of the process while the lock is held

#ifdef KAVRO_TEST_HOOKS
std::atomic<FlockCall> g_flock{nullptr};
int call_flock(int fd, int operation) {
  FlockCall call = g_flock.load();
  return call != nullptr ? call(fd, operation) : ::flock(fd, operation);
}
#else
int call_flock(int fd, int operation) { return ::flock(fd, operation); }
#endif

std::string os_error(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

OrganizerLock take_organizer_lock(const std::string& data_dir) {
  std::lock_guard taking(g_taking);
  if (g_state.load() != OrganizerLock::kUndecided) return g_state.load();
  std::string path = data_dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kOrganizerLockName;
  // Close-on-exec: xdg-open and what it starts must not keep the lock after this process ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    const int error = errno;
    std::cerr << "[db] cannot open " << path << " (" << os_error(error)
              << "): start-up recovery runs without knowing whether another Kavro uses this data "
                 "folder\n";
    g_state.store(OrganizerLock::kUnavailable);
    return OrganizerLock::kUnavailable;
  }
  int taken = -1;
  do {
    taken = call_flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken == 0) {
    g_fd = fd;
    g_state.store(OrganizerLock::kHeld);
    return OrganizerLock::kHeld;
  }
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) {
    std::cerr << "[db] another Kavro holds " << path
              << ": the moves it has under way and its temporary copies are left to it\n";
    g_state.store(OrganizerLock::kHeldElsewhere);
    return OrganizerLock::kHeldElsewhere;
  }
  // ENOLCK, EOPNOTSUPP (some network and FUSE file systems): nothing can be known, so the
  // program works as it did before there was a lock.
  std::cerr << "[db] cannot lock " << path << " (" << os_error(error)
            << "): start-up recovery runs without knowing whether another Kavro uses this data "
               "folder\n";
  g_state.store(OrganizerLock::kUnavailable);
  return OrganizerLock::kUnavailable;
}

bool holds_organizer_lock() { return g_state.load() != OrganizerLock::kHeldElsewhere; }

#ifdef KAVRO_TEST_HOOKS
void set_flock_call_for_tests(FlockCall call) { g_flock.store(call); }

void release_organizer_lock_for_tests() {
  std::lock_guard taking(g_taking);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  g_state.store(OrganizerLock::kUndecided);
}
#endif

}  // namespace kavro::db
