#include "util/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "util/path.hpp"
#include "util/temporary_copies.hpp"
#include "util/text.hpp"

namespace kavro::util {
namespace {

int real_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                   unsigned int flags) {
  return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
long real_openat2(int dirfd, const char* path, const struct open_how* how, size_t size) {
  return ::syscall(SYS_openat2, dirfd, path, how, size);
}
int real_fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

// The table is built on first use and then shared by the whole process, so a replaced entry
// affects each later call.
FsCalls& mutable_calls() {
  static FsCalls calls = real_fs_calls();
  return calls;
}

std::unexpected<MoveFailure> failure(int error_number) {
  return std::unexpected(MoveFailure{error_number, os_error_text(error_number)});
}

std::unexpected<MoveFailure> failure(int error_number, std::string text) {
  return std::unexpected(MoveFailure{error_number, std::move(text)});
}

std::unexpected<MoveFailure> in_use(std::string_view text) {
  return std::unexpected(MoveFailure{EAGAIN, std::string(text), true});
}

// A file descriptor closed when it goes out of scope (errors on that path are not reported:
// every close whose failure matters is done explicitly).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Forgets the descriptor before closing it, so the destructor cannot close the same number again
  // after another thread has been given it. Used where a close error must fail the move.
  int release_and_close() {
    const int fd = fd_;
    fd_ = -1;
    return fs_calls().close(fd);
  }
  void reset() {
    if (fd_ >= 0) fs_calls().close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where neither RENAME_NOREPLACE nor hard links exist, the target name is claimed by creating
// it exclusively; the rename then replaces only that empty claim of ours. Before the rename the
// claim is checked to still be ours, so a file someone put there meanwhile is never replaced.
int rename_onto_claim(const Place& source, const Place& target) {
  FsCalls& calls = fs_calls();
  Fd claim(calls.openat(target.folder, target.name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim.valid()) return errno;
  struct stat claimed {};
  if (calls.fstat(claim.get(), &claimed) != 0) {
    const int error = errno;
    calls.unlinkat(target.folder, target.name.c_str(), 0);
    return error;
  }
  claim.reset();
  const auto still_ours = [&] {
    struct stat now {};
    return calls.fstatat(target.folder, target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(now, claimed) && now.st_size == 0;
  };
  if (!still_ours()) return EEXIST;
  if (calls.renameat2(source.folder, source.name.c_str(), target.folder, target.name.c_str(), 0) ==
      0) {
    return 0;
  }
  const int error = errno;
  if (still_ours()) calls.unlinkat(target.folder, target.name.c_str(), 0);
  return error;
}

bool unsupported_flag(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

bool no_hard_links(int error_number) {
  return error_number == EPERM || error_number == EOPNOTSUPP || error_number == ENOSYS;
}

// Renames an entry whose name only this program uses (its temporary copy, a parked source) to
// `target` without replacing anything there; errno of the failed step on failure. The
// link-then-unlink fallback removes the old name by name, which is safe only because no one
// else puts a file at a name of ours.
int rename_own_entry(const Place& from, const Place& target) {
  FsCalls& calls = fs_calls();
  if (calls.renameat2(from.folder, from.name.c_str(), target.folder, target.name.c_str(),
                      RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int rename_error = errno;
  if (!unsupported_flag(rename_error)) return rename_error;
  if (calls.linkat(from.folder, from.name.c_str(), target.folder, target.name.c_str(), 0) != 0) {
    const int link_error = errno;
    if (!no_hard_links(link_error)) return link_error;
    return rename_onto_claim(from, target);
  }
  if (calls.unlinkat(from.folder, from.name.c_str(), 0) != 0) {
    const int unlink_error = errno;
    calls.unlinkat(target.folder, target.name.c_str(), 0);
    return unlink_error;
  }
  return 0;
}

// A place's path for the log: the open folder's path (as the kernel names it) and the name.
std::string place_text(const Place& place) {
  if (place.folder == AT_FDCWD) return to_utf8_lossy(place.name);
  std::string folder(4096, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(place.folder);
  const ssize_t length = ::readlink(link.c_str(), folder.data(), folder.size());
  if (length <= 0) return to_utf8_lossy(place.name);
  folder.resize(static_cast<size_t>(length));
  return to_utf8_lossy(join_path(folder, place.name));
}

// One line on standard error, written in one call so lines of different threads never mix.
void print_line(const std::string& line) {
  const std::string with_end = line + "\n";
  std::fwrite(with_end.data(), 1, with_end.size(), stderr);
}

// A hidden name beside `name` that only this program uses, where a source is parked while its
// identity is checked. It carries the tie of the logged move under way on this thread (else the
// process id), so that the start-up can settle what a killed move left parked with its row. It
// is not named like a temporary copy: the sweeps of stale copies must never remove a file parked
// here.
std::string next_parking_name(std::string_view name) {
  static std::atomic<uint64_t> counter{0};
  const std::string& tie = current_copy_tie();
  const std::string owner = tie.empty() ? std::to_string(::getpid()) : tie;
  return join_path(
      path_parent(name).value_or(""),
      ".kavro-" + owner + "-" + std::to_string(counter++) + std::string(kParkedSuffix));
}

// Takes the entry at `source` out of reach of every other program: renamed, without replacing,
// to a parking name beside it, so that what is there can be looked at and removed without a
// rename over the name slipping in between. Where the file system lacks RENAME_NOREPLACE the
// parking name is claimed exclusively first and the rename replaces only that claim.
std::expected<Place, int> park(const Place& source) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    Place parked{source.folder, next_parking_name(source.name)};
    int error = 0;
    if (fs_calls().renameat2(source.folder, source.name.c_str(), parked.folder, parked.name.c_str(),
                             RENAME_NOREPLACE) == 0) {
      return parked;
    }
    error = errno;
    if (unsupported_flag(error)) {
      error = rename_onto_claim(source, parked);
      if (error == 0) return parked;
    }
    if (error != EEXIST) return std::unexpected(error);
  }
  return std::unexpected(EEXIST);
}

// "{stem} ({n}).{ext}" (or "{stem} ({n})" for a name without extension), the stem shortened
// at a character boundary when the whole would pass the 255-byte limit of a name.
std::string numbered_name(std::string_view name, int number) {
  const std::string_view stem = name_stem(name);
  const auto extension = name_extension(name);
  const std::string suffix =
      " (" + std::to_string(number) + ")" + (extension ? "." + std::string(*extension) : "");
  size_t keep = stem.size();
  constexpr size_t kNameMax = 255;
  if (keep + suffix.size() > kNameMax) {
    keep = suffix.size() < kNameMax ? kNameMax - suffix.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  }
  return std::string(stem.substr(0, keep)) + suffix;
}

// Puts a parked entry back at `source` without replacing anything. When the name was taken
// again meanwhile, the entry goes to the first free numbered name beside it instead, and one
// line says where: it is a file of the user's and must stay findable.
void put_back(const Place& parked, const Place& source) {
  auto kept = put_back_parked(parked, source);
  if (kept && *kept == source.name) return;
  print_line("[move] another file took the name " + place_text(source) +
             " while Kavro was moving the file there; the file Kavro had set aside is kept as " +
             place_text(Place{source.folder, kept ? *kept : parked.name}) +
             (kept ? std::string() : " (" + os_error_text(kept.error()) + ")"));
}

// Removes the entry at `source` only when it is still the file that was moved (`moved`: its
// status as it was opened, by lstat). The name is parked first, so a file put at the name by
// rename at any moment is never the one removed; such a file is put back and waits for its own
// turn, while the move of the file that was taken is complete. Answers 0 when nothing of the
// moved file is left at `source` (removed, or it was no longer there), else errno with the entry
// put back. `keep_going`, asked just before the removal, may still call the removal off.
int remove_if_still(const Place& source, const struct stat& moved,
                    const std::function<int()>& keep_going) {
  FsCalls& calls = fs_calls();
  auto parked = park(source);
  if (!parked) return parked.error() == ENOENT ? 0 : parked.error();
  struct stat found {};
  if (calls.fstatat(parked->folder, parked->name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (error == ENOENT) return 0;
    put_back(*parked, source);
    return error;
  }
  if (!same_inode(found, moved)) {
    put_back(*parked, source);
    return 0;
  }
  if (const int stop = keep_going(); stop != 0) {
    put_back(*parked, source);
    return stop;
  }
  if (calls.unlinkat(parked->folder, parked->name.c_str(), 0) != 0) {
    const int error = errno;
    put_back(*parked, source);
    return error;
  }
  return 0;
}

// Removes the entry at `place` when it is still the file `expected` names (a copy or link this
// program just made there), so that a file someone put at that name is never removed.
void remove_own_entry(const Place& place, const struct stat& expected) {
  struct stat found {};
  if (fs_calls().fstatat(place.folder, place.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_inode(found, expected)) {
    fs_calls().unlinkat(place.folder, place.name.c_str(), 0);
  }
}

// Claims `target` for the user's file `source` within one file system; errno of the failed
// step on failure. The link-then-unlink fallback removes the source name only while it still
// names the file that was linked.
int rename_exclusive(const Place& source, const Place& target) {
  FsCalls& calls = fs_calls();
  if (calls.renameat2(source.folder, source.name.c_str(), target.folder, target.name.c_str(),
                      RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int rename_error = errno;
  if (!unsupported_flag(rename_error)) return rename_error;
  // The file system lacks RENAME_NOREPLACE: link(2) claims the name atomically instead.
  if (calls.linkat(source.folder, source.name.c_str(), target.folder, target.name.c_str(), 0) !=
      0) {
    const int link_error = errno;
    if (!no_hard_links(link_error)) return link_error;
    return rename_onto_claim(source, target);
  }
  struct stat linked {};
  if (calls.fstatat(target.folder, target.name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;  // the new name is gone already: nothing of ours is left to take back
  }
  if (const int error = remove_if_still(source, linked, [] { return 0; }); error != 0) {
    remove_own_entry(target, linked);  // the file must never exist under two names
    return error;
  }
  return 0;
}

bool same_version(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && same_inode(before, after);
}

// Every temporary file, copy or whole-file write, is named `.kavro-<owner>-<n>.tmp` beside its
// target: the name leaves the user's file name out, so a name near the 255-byte limit can still
// be copied, and the leading dot hides it from the organizer and from file managers. The owner
// is the tie of the logged move under way on this thread (its row, see temporary_copies.hpp),
// so that only the program's own unfinished copies are ever swept; else the process id.
std::string next_temporary_name(std::string_view target) {
  static std::atomic<uint64_t> counter{0};
  const std::string& tie = current_copy_tie();
  const std::string owner = tie.empty() ? std::to_string(::getpid()) : tie;
  return join_path(path_parent(target).value_or(""),
                   ".kavro-" + owner + "-" + std::to_string(counter++) + ".tmp");
}

// Removes the temporary file unless it was put in place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) fs_calls().unlinkat(AT_FDCWD, path_.c_str(), 0);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// The whole-file writer's temporary file beside `target`, created with `mode`.
std::expected<int, int> create_temporary_beside(const std::string& target, std::string& path,
                                                mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = next_temporary_name(target);
    const int fd =
        fs_calls().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// --- Copies in flight -------------------------------------------------------------------------

struct CopyInFlight {
  int folder = AT_FDCWD;
  std::string temporary;  // relative to `folder`
  bool abandoned = false;
  bool placed = false;
};

struct CopyRegistry {
  std::mutex mutex;
  std::list<CopyInFlight> copies;  // guarded by `mutex`
  bool quitting = false;           // guarded by `mutex`
};

// Never destroyed: the thread that abandons the copies at exit may run during static teardown.
CopyRegistry& copy_registry() {
  static CopyRegistry* registry = new CopyRegistry;
  return *registry;
}

// One copy's entry in the registry and the owner of its temporary file: the file is created,
// put in place or removed under the registry's lock, so a quitting program either removes it
// or finds it already in place, never half of either.
class RegisteredCopy {
 public:
  RegisteredCopy() = default;
  ~RegisteredCopy() {
    if (!entry_) return;
    CopyRegistry& registry = copy_registry();
    std::lock_guard lock(registry.mutex);
    if (!(*entry_)->placed && !(*entry_)->abandoned) {
      fs_calls().unlinkat((*entry_)->folder, (*entry_)->temporary.c_str(), 0);
    }
    registry.copies.erase(*entry_);
  }
  RegisteredCopy(const RegisteredCopy&) = delete;
  RegisteredCopy& operator=(const RegisteredCopy&) = delete;

  // Creates the temporary copy beside the target: the open descriptor, or errno (ECANCELED
  // once the program is quitting).
  std::expected<int, int> create_beside(const Place& target) {
    CopyRegistry& registry = copy_registry();
    std::lock_guard lock(registry.mutex);
    if (registry.quitting) return std::unexpected(ECANCELED);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = next_temporary_name(target.name);
      const int fd = fs_calls().openat(target.folder, name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        entry_ = registry.copies.insert(registry.copies.end(),
                                        CopyInFlight{target.folder, std::move(name)});
        return fd;
      }
      if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
  }

  bool abandoned() const {
    std::lock_guard lock(copy_registry().mutex);
    return (*entry_)->abandoned;
  }

  // Renames the temporary copy onto the target unless the copy was abandoned (ECANCELED).
  int put_in_place(const Place& target) {
    std::lock_guard lock(copy_registry().mutex);
    if ((*entry_)->abandoned) return ECANCELED;
    const int error = rename_own_entry(Place{(*entry_)->folder, (*entry_)->temporary}, target);
    if (error == 0) (*entry_)->placed = true;
    return error;
  }

 private:
  std::optional<std::list<CopyInFlight>::iterator> entry_;
};

// --- Write lease on the source ----------------------------------------------------------------

// A lease break is announced with SIGIO, whose default action ends the process. The copy polls
// F_GETLEASE instead, so the signal only needs to be harmless: a handler that does nothing.
// Not SIG_IGN: an ignored signal stays ignored across exec, so every program Kavro starts would
// begin with SIGIO ignored, while a handler is reset to the default at exec. Checked before each
// lease, so a disposition someone put back to the default is made harmless again.
void ignore_lease_signal(int) {}

bool lease_signal_is_harmless() {
  struct sigaction current {};
  if (::sigaction(SIGIO, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return true;
  struct sigaction harmless {};
  harmless.sa_handler = ignore_lease_signal;
  harmless.sa_flags = SA_RESTART;
  sigemptyset(&harmless.sa_mask);
  return ::sigaction(SIGIO, &harmless, nullptr) == 0;
}

enum class Lease {
  kHeld,     // no other program has the file open; any that opens it breaks the lease
  kBusy,     // another program has the file open
  kRefused,  // a file of another user: no lease, so no way to see a writer open it
  kNone,     // no lease possible on this file system (NFS, leases switched off)
};

// A write lease on the copy's own read descriptor, released when it goes out of scope (the
// descriptor's close would drop it too).
class SourceLease {
 public:
  explicit SourceLease(int fd) : fd_(fd) {
    if (!lease_signal_is_harmless()) return;
    if (fs_calls().fcntl(fd_, F_SETLEASE, F_WRLCK) == 0) {
      state_ = Lease::kHeld;
    } else if (errno == EAGAIN) {
      state_ = Lease::kBusy;
    } else if (errno == EACCES) {
      state_ = Lease::kRefused;
    }
  }
  ~SourceLease() { release(); }
  SourceLease(const SourceLease&) = delete;
  SourceLease& operator=(const SourceLease&) = delete;
  Lease state() const { return state_; }
  // True when another program has started to open the file: it waits until the lease goes.
  bool broken() const {
    return state_ == Lease::kHeld && fs_calls().fcntl(fd_, F_GETLEASE, 0) != F_WRLCK;
  }
  void release() {
    if (state_ == Lease::kHeld) fs_calls().fcntl(fd_, F_SETLEASE, F_UNLCK);
    if (state_ != Lease::kRefused) state_ = Lease::kNone;
  }
  // Lets the lease go for a while (the final flush), so that a program opening the file then
  // does not wait for the flush.
  void pause() {
    paused_ = state_ == Lease::kHeld;
    release();
  }
  // Takes a paused lease again: 0, or errno (EAGAIN: another program has the file open now).
  int resume() {
    if (!paused_) return 0;
    paused_ = false;
    if (!lease_signal_is_harmless()) return EAGAIN;
    if (fs_calls().fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) return errno;
    state_ = Lease::kHeld;
    return 0;
  }

 private:
  int fd_;
  Lease state_ = Lease::kNone;
  bool paused_ = false;
};

// --- The copy ---------------------------------------------------------------------------------

// Why the copy must stop now: the program quits, or another program opened the source (the
// lease is then let go at once, so that program does not wait for the clean-up).
std::optional<MoveFailure> interruption(SourceLease& lease, const RegisteredCopy& copy) {
  if (copy.abandoned()) return MoveFailure{ECANCELED, std::string(kCopyAbandoned)};
  if (lease.broken()) {
    lease.release();
    return MoveFailure{EAGAIN, std::string(kOpenedDuringCopy), true};
  }
  return std::nullopt;
}

std::unexpected<MoveFailure> failure_of_step(int error_number) {
  if (error_number == ECANCELED) return failure(ECANCELED, std::string(kCopyAbandoned));
  return failure(error_number);
}

// write(2) may accept less than asked: if 40000 of 65536 bytes are taken, the loop goes on with
// the other 25536. A result of 0 becomes EIO, since retrying it could loop forever.
int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = fs_calls().write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

// Copies until the end of `from`, checking after every chunk whether the copy must stop.
std::expected<uint64_t, MoveFailure> copy_content(int from, int to, SourceLease& lease,
                                                  const RegisteredCopy& copy) {
  std::array<char, 1 << 16> buffer{};
  uint64_t copied = 0;
  for (;;) {
    const ssize_t got = fs_calls().read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (got == 0) return copied;
    if (const int error = write_all(to, buffer.data(), static_cast<size_t>(got)); error != 0) {
      return failure(error);
    }
    copied += static_cast<uint64_t>(got);
    if (auto stop = interruption(lease, copy)) return std::unexpected(std::move(*stop));
  }
}

// Whether the name still showed what was opened: the file itself, or the same symbolic link
// before and after the open (which then went through that link).
bool opened_as_seen(const Place& source, const struct stat& entry, const struct stat& file) {
  if (!S_ISLNK(entry.st_mode)) return same_inode(entry, file);
  struct stat again {};
  return fs_calls().fstatat(source.folder, source.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_inode(again, entry);
}

// Versions of files left in place for want of a lease that were already reported, by device,
// inode, size and modification time, so the log says it once per version.
bool first_report_of(const struct stat& version) {
  static std::mutex mutex;
  static std::unordered_set<std::string> reported;  // guarded by `mutex`
  constexpr size_t kRemembered = 4096;
  std::string key = std::to_string(version.st_dev) + ":" + std::to_string(version.st_ino) + ":" +
                    std::to_string(version.st_size) + ":" + std::to_string(version.st_mtim.tv_sec) +
                    "." + std::to_string(version.st_mtim.tv_nsec);
  std::lock_guard lock(mutex);
  if (reported.size() >= kRemembered) reported.clear();
  return reported.insert(std::move(key)).second;
}

// Without a lease nothing would tell the copy that a writer which opened the file before it
// (and pauses longer than the grace period) is still writing; its later bytes would land in a
// removed file. Such a file is not copied: it stays, and may still move within its own file
// system.
std::unexpected<MoveFailure> stays_without_lease(const Place& source, const struct stat& version) {
  const bool logged = first_report_of(version);
  if (logged) {
    print_line("[move] leaving " + place_text(source) +
               " where it is: " + std::string(kNotCopiedWithoutLease));
  }
  return std::unexpected(MoveFailure{EACCES, std::string(kNotCopiedWithoutLease), true, true});
}

std::expected<void, MoveFailure> copy_across(const Place& source, const Place& target,
                                             SourceLink link) {
  FsCalls& calls = fs_calls();
  // The entry as it is opened: the source name is later removed only while it still names it.
  struct stat entry {};
  if (calls.fstatat(source.folder, source.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return failure(errno);
  }
  const int no_follow = link == SourceLink::kRefuse ? O_NOFOLLOW : 0;
  Fd from(calls.openat(source.folder, source.name.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | no_follow, 0));
  if (!from.valid()) return failure(errno);
  struct stat before {};
  if (calls.fstat(from.get(), &before) != 0) return failure(errno);
  if (!S_ISREG(before.st_mode)) return failure(EXDEV);
  if (!opened_as_seen(source, entry, before)) {
    return failure(EAGAIN, std::string(kChangedDuringCopy));
  }
  SourceLease lease(from.get());
  if (lease.state() == Lease::kBusy) return in_use(kFileInUse);
  if (lease.state() == Lease::kRefused) return stays_without_lease(source, before);
  // Taken again under the lease: from here on no other program writes without breaking it.
  if (calls.fstat(from.get(), &before) != 0) return failure(errno);

  // Copies left by a killed Kavro in this folder would otherwise stay there for good.
  sweep_before_copy(target.folder, target.name);
  RegisteredCopy copy;
  auto created = copy.create_beside(target);
  if (!created) return failure_of_step(created.error());
  Fd to(*created);

  auto copied = copy_content(from.get(), to.get(), lease, copy);
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (calls.fchmod(to.get(), before.st_mode & 07777) != 0) return failure(errno);
  if (auto stop = interruption(lease, copy)) return std::unexpected(std::move(*stop));
  // The final flush may take seconds (tens on a slow stick): the lease is let go meanwhile, so
  // a program opening the source does not wait for it. Taken again, the lease tells whether
  // one has it open now; the version check below, whether one wrote meanwhile.
  lease.pause();
  if (calls.fsync(to.get()) != 0) return failure(errno);
  if (const int error = lease.resume(); error != 0) {
    if (error == EAGAIN) return in_use(kOpenedDuringCopy);
    return failure(error);
  }
  if (auto stop = interruption(lease, copy)) return std::unexpected(std::move(*stop));
  struct stat after {};
  if (calls.fstat(from.get(), &after) != 0) return failure(errno);
  if (!same_version(before, after) || *copied != static_cast<uint64_t>(before.st_size)) {
    return failure(EAGAIN, std::string(kChangedDuringCopy));
  }
  struct stat made {};
  if (calls.fstat(to.get(), &made) != 0) return failure(errno);
  if (to.release_and_close() != 0) return failure(errno);
  if (const int error = copy.put_in_place(target); error != 0) return failure_of_step(error);
  // A program that began to open the source since the last check would write into a file about
  // to be removed: the copy goes again and the source stays. Asked once more at the last moment
  // before the removal.
  const auto still_alone = [&lease] {
    if (!lease.broken()) return 0;
    lease.release();
    return EAGAIN;
  };
  int error = still_alone();
  if (error == 0) error = remove_if_still(source, entry, still_alone);
  if (error != 0) {
    remove_own_entry(target, made);  // the file must never exist twice
    if (error == EAGAIN) return in_use(kOpenedDuringCopy);
    return failure(error);
  }
  return {};
}

// Opens one folder entry without following a link; -1 with errno when it is not a folder.
int open_component(int folder, const std::string& name) {
  return fs_calls().openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

// The whole relative path in one call that refuses every link on the way; -1 with errno.
int open_with_openat2(int base, const std::string& relative) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const long fd = fs_calls().openat2(base, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) break;  // EAGAIN: a concurrent rename; try again
  }
  return -1;
}

// Links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;

std::optional<std::string> read_link(const std::string& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t length = fs_calls().readlink(path.c_str(), text.data(), text.size());
    if (length < 0) return std::nullopt;
    if (static_cast<size_t>(length) < text.size()) {
      text.resize(static_cast<size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Where a link found at `link_path` leads: its text, relative to the link's own folder.
std::string link_destination(const std::string& link_path, const std::string& text) {
  if (text.starts_with('/')) return text;
  return join_path(path_parent(link_path).value_or("."), text);
}

// The file a whole-file write really replaces, and its status when it exists.
struct WriteTarget {
  std::string path;
  std::optional<struct stat> existing;
};

std::expected<WriteTarget, std::string> find_write_target(const std::string& path,
                                                          LinkAtPath link) {
  std::string target = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat status {};
    if (fs_calls().lstat(target.c_str(), &status) != 0) {
      if (errno == ENOENT) return WriteTarget{target, std::nullopt};
      return std::unexpected(os_error_text(errno));
    }
    if (S_ISREG(status.st_mode)) return WriteTarget{target, status};
    if (!S_ISLNK(status.st_mode))
      return std::unexpected("Not a regular file: " + to_utf8_lossy(target));
    if (link == LinkAtPath::kRefuse)
      return std::unexpected("Not writing through a symbolic link: " + to_utf8_lossy(target));
    auto text = read_link(target);
    if (!text) return std::unexpected(os_error_text(errno));
    target = link_destination(target, *text);
  }
  return std::unexpected(os_error_text(ELOOP));
}

Result<void> write_or_fail(int fd, std::string_view content) {
  if (const int error = write_all(fd, content.data(), content.size()); error != 0) {
    return fail(os_error_text(error));
  }
  return {};
}

// The fallback for a folder we may not create files in: the existing file is truncated and
// written through its own name, which keeps its owner, mode and links but is not atomic.
Result<void> rewrite_in_place(const std::string& target, std::string_view content) {
  FsCalls& calls = fs_calls();
  Fd fd(calls.open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd.valid()) return fail(os_error_text(errno));
  struct stat status {};
  if (calls.fstat(fd.get(), &status) != 0) return fail(os_error_text(errno));
  // Checked again on the open file: the name may have been replaced since it was looked at.
  if (!S_ISREG(status.st_mode)) return fail("Not a regular file: " + to_utf8_lossy(target));
  if (::ftruncate(fd.get(), 0) != 0) return fail(os_error_text(errno));
  if (auto written = write_or_fail(fd.get(), content); !written) return written;
  if (calls.fsync(fd.get()) != 0) return fail(os_error_text(errno));
  if (fd.release_and_close() != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> replace_atomically(const WriteTarget& target, int fd, std::string_view content,
                                TemporaryFile& temporary) {
  FsCalls& calls = fs_calls();
  Fd file(fd);
  // Created with the existing bits less the umask (never wider than the file it replaces);
  // the exact bits are put back here.
  if (target.existing && calls.fchmod(file.get(), target.existing->st_mode & 07777) != 0) {
    return fail(os_error_text(errno));
  }
  if (auto written = write_or_fail(file.get(), content); !written) return written;
  if (calls.fsync(file.get()) != 0) return fail(os_error_text(errno));
  if (file.release_and_close() != 0) return fail(os_error_text(errno));
  if (calls.renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, target.path.c_str(), 0) != 0) {
    return fail(os_error_text(errno));
  }
  temporary.keep();
  return {};
}

}  // namespace

Dir::~Dir() {
  if (fd_ >= 0) fs_calls().close(fd_);
}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) fs_calls().close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<void> write_whole_file(const std::string& path, std::string_view content,
                              const WholeFileOptions& options) {
  if (auto refused = refuse_nul(path); !refused) return refused;
  auto target = find_write_target(path, options.link);
  if (!target) return fail(std::move(target.error()));
  // Renaming over a file needs no write permission on it; a file its owner made read-only is
  // still not ours to replace.
  if (target->existing && ::faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) != 0) {
    return fail(os_error_text(errno));
  }
  const mode_t create_mode =
      target->existing ? (target->existing->st_mode & 0777) : options.new_file_mode;
  std::string temporary_path;
  auto created = create_temporary_beside(target->path, temporary_path, create_mode);
  if (!created) {
    const int error = created.error();
    if (target->existing && (error == EACCES || error == EPERM)) {
      return rewrite_in_place(target->path, content);
    }
    return fail(os_error_text(error));
  }
  TemporaryFile temporary(temporary_path);
  return replace_atomically(*target, *created, content, temporary);
}

std::string resolve_existing_part(const std::string& path) {
  // Components still to walk, the next one at the back.
  std::vector<std::string> pending;
  auto push_components = [&pending](std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
      const size_t slash = std::min(text.find('/', start), text.size());
      if (slash > start) parts.emplace_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_components(path);
  std::string resolved = "/";
  bool exists = !has_nul(path);
  int links = 0;
  auto parent_of = [](const std::string& folder) {
    return std::string(path_parent(folder).value_or("/"));
  };
  while (!pending.empty()) {
    const std::string component = std::move(pending.back());
    pending.pop_back();
    if (component == ".") continue;
    if (component == "..") {
      // `resolved` holds no link, so its parent in the text is its parent on disk; stepping
      // back out of a part that does not exist may reach folders (and links) that do.
      resolved = parent_of(resolved);
      struct stat status {};
      exists = !has_nul(path) && fs_calls().lstat(resolved.c_str(), &status) == 0;
      continue;
    }
    std::string candidate = join_path(resolved, component);
    if (exists) {
      struct stat status {};
      if (fs_calls().lstat(candidate.c_str(), &status) != 0) {
        exists = false;
      } else if (S_ISLNK(status.st_mode) && links < kMaxLinks) {
        ++links;
        if (auto text = read_link(candidate)) {
          if (text->starts_with('/')) resolved = "/";
          push_components(*text);
          continue;
        }
        exists = false;
      }
    }
    resolved = std::move(candidate);
  }
  return resolved;
}

FsCalls real_fs_calls() {
  return FsCalls{
      .renameat2 = real_renameat2,
      .linkat = ::linkat,
      .unlinkat = ::unlinkat,
      .open = real_open,
      .openat = real_openat,
      .openat2 = real_openat2,
      .mkdirat = ::mkdirat,
      .fstatat = ::fstatat,
      .fcntl = real_fcntl,
      .close = ::close,
      .read = ::read,
      .write = ::write,
      .fsync = ::fsync,
      .fstat = ::fstat,
      .fchmod = ::fchmod,
      .lstat = ::lstat,
      .readlink = ::readlink,
  };
}

FsCalls& fs_calls() { return mutable_calls(); }

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

std::string link_refused_text(std::string_view link) {
  return "Not following the symbolic link " + to_utf8_lossy(link) +
         " (links inside a watched folder are never followed; an absolute destination follows "
         "links)";
}

std::string updir_refused_text(std::string_view relative) {
  return "A destination inside a watched folder cannot go up with \"..\": " +
         to_utf8_lossy(relative);
}

// A path with NUL would be cut short by c_str() and test a different file. Any lstat failure
// counts as not taken, so the answer is only a hint; the move itself settles who gets the name.
bool path_taken(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

std::expected<std::string, int> put_back_parked(const Place& parked, const Place& source) {
  int error = rename_own_entry(parked, source);
  if (error == 0) return source.name;
  const std::string folder(path_parent(source.name).value_or(""));
  const std::string name(path_file_name(source.name).value_or(source.name));
  for (int number = 1; error == EEXIST && number <= 1000; ++number) {
    Place visible{source.folder, join_path(folder, numbered_name(name, number))};
    error = rename_own_entry(parked, visible);
    if (error == 0) return visible.name;
  }
  return std::unexpected(error);
}

std::expected<void, MoveFailure> try_move_no_replace_at(const Place& source, const Place& target,
                                                        CrossDevice mode, SourceLink link) {
  if (has_nul(source.name) || has_nul(target.name)) {
    return failure(EINVAL, std::string(kNulInPath));
  }
  const int error = rename_exclusive(source, target);
  if (error == 0) return {};
  if (error == EXDEV && mode == CrossDevice::kCopy) return copy_across(source, target, link);
  return failure(error);
}

std::expected<void, MoveFailure> try_move_no_replace(const std::string& source,
                                                     const std::string& target, CrossDevice mode) {
  return try_move_no_replace_at(Place{AT_FDCWD, source}, Place{AT_FDCWD, target}, mode);
}

Result<void> move_no_replace(const std::string& source, const std::string& target,
                             CrossDevice mode) {
  auto moved = try_move_no_replace(source, target, mode);
  if (!moved) return fail(std::move(moved.error().text));
  return {};
}

std::expected<Dir, MoveFailure> open_folder(const std::string& path) {
  if (has_nul(path)) return failure(EINVAL, std::string(kNulInPath));
  const int fd = fs_calls().open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return failure(errno);
  return Dir(fd);
}

std::expected<Dir, MoveFailure> open_folder_beneath(const Dir& base, std::string_view base_text,
                                                    std::string_view relative,
                                                    MissingFolders missing) {
  if (has_nul(relative)) return failure(EINVAL, std::string(kNulInPath));
  std::vector<std::string> parts;
  std::string joined;
  for (size_t start = 0; start <= relative.size();) {
    const size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return failure(EINVAL, updir_refused_text(relative));
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
    parts.emplace_back(part);
  }
  if (joined.empty()) joined = ".";

  // Usually one call does it. Where it fails (a folder to create, a link to name, or a kernel
  // or sandbox without openat2, which answers ENOSYS or EPERM) the walk below takes over: it
  // is just as strict, one component at a time.
  if (const int fd = open_with_openat2(base.fd(), joined); fd >= 0) return Dir(fd);

  FsCalls& calls = fs_calls();
  Dir current(calls.openat(base.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (current.fd() < 0) return failure(errno);
  std::string walked(base_text);
  for (const auto& part : parts) {
    walked = join_path(walked, part);
    int next = open_component(current.fd(), part);
    if (next < 0 && errno == ENOENT && missing == MissingFolders::kCreate) {
      if (calls.mkdirat(current.fd(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        return failure(errno);
      }
      next = open_component(current.fd(), part);
    }
    if (next < 0) {
      const int error = errno;
      struct stat status {};
      if (calls.fstatat(current.fd(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode)) {
        return failure(ELOOP, link_refused_text(walked));
      }
      return failure(error);
    }
    current = Dir(next);
  }
  return current;
}

void abandon_copies_in_flight() {
  CopyRegistry& registry = copy_registry();
  std::lock_guard lock(registry.mutex);
  registry.quitting = true;
  for (auto& copy : registry.copies) {
    if (copy.placed || copy.abandoned) continue;
    copy.abandoned = true;
    fs_calls().unlinkat(copy.folder, copy.temporary.c_str(), 0);
  }
}

void reset_abandoned_copies_for_tests() {
  CopyRegistry& registry = copy_registry();
  std::lock_guard lock(registry.mutex);
  registry.quitting = false;
}

}  // namespace kavro::util
