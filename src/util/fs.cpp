/*
 * Moves a file without replacing whatever holds the target name, and wraps the system calls this
 * takes in a replaceable table. A move first tries an atomic rename or link within one file
 * system; if that reports EXDEV and copying is permitted, it goes on to a temporary copy beside
 * the target, which is checked and then claimed by the same rename. Failures travel as errno
 * values until they are wrapped in a MoveFailure. Two scope guards, for descriptors and for the
 * temporary name, clean up on every early return.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <system_error>

#include "util/path.hpp"

namespace kavro::util {
namespace {

int real_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                   unsigned int flags) {
  return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}
// open(2) is variadic, so its address does not fit the table's three-argument pointer. The mode is
// always passed on and is ignored unless the flags create a file.
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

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

// Removes the temporary copy unless the move put it in place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  // An empty path means the file was put in place and nothing is left to remove.
  ~TemporaryFile() {
    if (!path_.empty()) fs_calls().unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// Claims `target` for `source` within one file system; errno of the failed step on failure.
int rename_exclusive(const std::string& source, const std::string& target) {
  FsCalls& calls = fs_calls();
  if (calls.renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // Saved at once, because the calls below overwrite errno. Only the three values tested next lead
  // to the link fallback; EEXIST and EXDEV go straight back to the caller.
  const int rename_error = errno;
  if (rename_error != EINVAL && rename_error != ENOSYS && rename_error != EOPNOTSUPP) {
    return rename_error;
  }
  // The file system lacks RENAME_NOREPLACE: link(2) claims the name atomically instead.
  if (calls.link(source.c_str(), target.c_str()) != 0) return errno;
  // Both names refer to the same file at this point. If the old name cannot be removed, the new
  // one is dropped, and the first error is kept because the second unlink may change errno.
  if (calls.unlink(source.c_str()) != 0) {
    const int unlink_error = errno;
    calls.unlink(target.c_str());
    return unlink_error;
  }
  return 0;
}

// Size alone would miss an overwrite of equal length, so the modification time is compared down to
// the nanosecond.
bool same_version(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ino == after.st_ino &&
         before.st_dev == after.st_dev;
}

// The temporary name leaves the user's file name out, so a name near the 255-byte limit can
// still be copied; the leading dot hides it from the organizer and from file managers.
std::expected<int, int> create_temporary_beside(const std::string& target, std::string& path) {
  // The process id separates processes and the atomic counter separates threads, so a clash
  // normally means a leftover file; the next number is then tried, up to 100 times.
  static std::atomic<uint64_t> counter{0};
  // The copy must share the target's folder so that the final rename stays within one file system.
  // For a bare "b.txt" the folder is "" and the temporary name is relative as well.
  const auto folder = path_parent(target).value_or("");
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = join_path(
        folder, ".kavro-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp");
    // O_EXCL guarantees that the file is new, so removing it later cannot delete someone else's.
    // Mode 0600 keeps the content private until the source's mode is applied.
    const int fd =
        fs_calls().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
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

// Returns 0 at end of file, otherwise the errno. `copied` grows only after a whole chunk is
// written, so on success it equals the bytes read.
int copy_content(int from, int to, uint64_t& copied) {
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t got = fs_calls().read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    if (const int error = write_all(to, buffer.data(), static_cast<size_t>(got)); error != 0) {
      return error;
    }
    copied += static_cast<uint64_t>(got);
  }
}

std::expected<void, MoveFailure> copy_across(const std::string& source, const std::string& target) {
  FsCalls& calls = fs_calls();
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file check
  // below then turns it away.
  Fd from(calls.open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0));
  if (!from.valid()) return failure(errno);
  struct stat before {};
  if (calls.fstat(from.get(), &before) != 0) return failure(errno);
  // Folders, FIFOs and devices are not copied; the caller gets the EXDEV that led here.
  if (!S_ISREG(before.st_mode)) return failure(EXDEV);

  std::string temporary_path;
  auto created = create_temporary_beside(target, temporary_path);
  if (!created) return failure(created.error());
  // Guarded only once creation has succeeded. `to` is declared later and so destroyed first: the
  // descriptor is closed before the name is removed.
  TemporaryFile temporary(temporary_path);
  Fd to(*created);

  uint64_t copied = 0;
  if (const int error = copy_content(from.get(), to.get(), copied); error != 0) {
    return failure(error);
  }
  // Done after the writing, because a write can clear the set-user-ID and set-group-ID bits.
  // Unlike the mode given to open, this one is not reduced by the umask.
  if (calls.fchmod(to.get(), before.st_mode & 07777) != 0) return failure(errno);
  // The source is deleted further down, so the content has to reach the disk first; an error here
  // leaves the source untouched.
  if (calls.fsync(to.get()) != 0) return failure(errno);
  struct stat after {};
  if (calls.fstat(from.get(), &after) != 0) return failure(errno);
  // A source that grew from 10 to 15 bytes during the copy fails here, and the temporary copy is
  // discarded.
  if (!same_version(before, after) || copied != static_cast<uint64_t>(before.st_size)) {
    return failure(EAGAIN, "The file changed while it was being copied");
  }
  // Some file systems report a delayed write error only on close, so this must succeed before the
  // copy gets its final name.
  if (to.release_and_close() != 0) return failure(errno);
  // The target may have been taken during the copy; this then gives EEXIST and the guard removes
  // the temporary file.
  if (const int error = rename_exclusive(temporary.path(), target); error != 0) {
    return failure(error);
  }
  temporary.keep();
  if (calls.unlink(source.c_str()) != 0) {
    const int error = errno;
    calls.unlink(target.c_str());  // the file must never exist twice
    return failure(error);
  }
  return {};
}

}  // namespace

FsCalls real_fs_calls() {
  return FsCalls{
      .renameat2 = real_renameat2,
      .link = ::link,
      .unlink = ::unlink,
      .open = real_open,
      .close = ::close,
      .read = ::read,
      .write = ::write,
      .fsync = ::fsync,
      .fstat = ::fstat,
      .fchmod = ::fchmod,
  };
}

FsCalls& fs_calls() { return mutable_calls(); }

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

// A path with NUL would be cut short by c_str() and test a different file. Any lstat failure
// counts as not taken, so the answer is only a hint; the move itself settles who gets the name.
bool path_taken(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

std::expected<void, MoveFailure> try_move_no_replace(const std::string& source,
                                                     const std::string& target, CrossDevice mode) {
  if (has_nul(source) || has_nul(target)) return failure(EINVAL, std::string(kNulInPath));
  const int error = rename_exclusive(source, target);
  if (error == 0) return {};
  // With kRefuse, EXDEV is returned like any other error and nothing is copied.
  if (error == EXDEV && mode == CrossDevice::kCopy) return copy_across(source, target);
  return failure(error);
}

Result<void> move_no_replace(const std::string& source, const std::string& target,
                             CrossDevice mode) {
  auto moved = try_move_no_replace(source, target, mode);
  if (!moved) return fail(std::move(moved.error().text));
  return {};
}

}  // namespace kavro::util
