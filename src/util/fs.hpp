#pragma once
// The one way Kavro moves a user's file: never replacing anything that exists at the target.
//
// Contract of `move_no_replace(source, target, mode)`:
// - The target name is claimed atomically: renameat2(RENAME_NOREPLACE), or link(2) + unlink(2)
//   on file systems without that flag. Whatever exists at the target (a file, a folder, a
//   dangling symbolic link) makes the move fail with the text of EEXIST; nothing is replaced.
// - Only when the rename fails with EXDEV (source and target on different file systems) and
//   `mode` is `CrossDevice::kCopy`, the content is copied to an exclusive temporary name beside
//   the target, flushed, checked against the source's size and modification time taken before
//   the copy, put in place without replacing, and only then is the source removed. When the
//   source cannot be removed, the copy is removed again, so the file never exists twice. On any
//   failure no partial file remains under any name.
// - Every other rename error is returned as it is (the OS's text, e.g. "Permission denied").
// - A path holding NUL is refused with `kNulInPath` before any system call.
// The undo commands call it with `CrossDevice::kRefuse` to put a file back without a copy.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kavro::util {

enum class CrossDevice { kCopy, kRefuse };

Result<void> move_no_replace(const std::string& source, const std::string& target,
                             CrossDevice mode = CrossDevice::kCopy);

// The same move, keeping the errno of the step that failed, so a caller can tell a taken
// target (EEXIST) from other failures and try another name.
struct MoveFailure {
  int error_number = 0;
  std::string text;
};
std::expected<void, MoveFailure> try_move_no_replace(const std::string& source,
                                                     const std::string& target,
                                                     CrossDevice mode = CrossDevice::kCopy);

// The operating system's description of an errno value.
std::string os_error_text(int error_number);

// True when something exists at `path` without following a final symbolic link (a dangling
// link counts as taken).
bool path_taken(const std::string& path);

// How `write_whole_file` treats a symbolic link at the path it is given.
enum class LinkAtPath {
  kFollow,  // write the file the link leads to; the link stays
  kRefuse,  // fail naming the path (a file anyone with write access to the folder may plant)
};

struct WholeFileOptions {
  // The mode of a file that does not exist yet, before the umask; an existing file keeps its own.
  mode_t new_file_mode = 0666;
  LinkAtPath link = LinkAtPath::kFollow;
};

// Writes `content` as the whole of the file at `path`: every file the program writes whole goes
// through here.
// - The new content goes to a hidden temporary file beside the file that is really written (the
//   target of a followed link), flushed and renamed over it, so a reader sees the old or the new
//   content, never a part. An existing file keeps its permission bits.
// - When that folder does not let us create the temporary file (EACCES, EPERM) but the file
//   exists, the file is rewritten in place instead: opened, truncated and written. That is not
//   atomic: a failure midway leaves a partial file, as any editor that saves in place would.
// - A FIFO, folder, device or socket at the path (or at the end of the link) is refused with
//   "Not a regular file: {path}", without opening it.
// - A path holding NUL is refused with `kNulInPath`.
Result<void> write_whole_file(const std::string& path, std::string_view content,
                              const WholeFileOptions& options = {});

// `path` (absolute) with every symbolic link of the part that exists resolved, and the part
// that does not exist yet taken as written with "." and ".." applied to the text, so a folder
// that is only planned is judged by where it will be once created.
std::string resolve_existing_part(const std::string& path);

// The system calls the moves and whole-file writes go through. Tests replace single entries (with a
// plain function) to inject EXDEV, EEXIST, ENOSPC, EACCES or EINTR; production uses the real calls.
// The table is read without a lock, so replace it only while no move runs.
struct FsCalls {
  int (*renameat2)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                   unsigned int flags);
  int (*link)(const char* oldpath, const char* newpath);
  int (*unlink)(const char* path);
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct stat* status);
  int (*fchmod)(int fd, mode_t mode);
  int (*lstat)(const char* path, struct stat* status);
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
};

FsCalls& fs_calls();
FsCalls real_fs_calls();

// Puts the real calls back when it goes out of scope.
class ScopedFsCalls {
 public:
  ScopedFsCalls() : saved_(fs_calls()) {}
  ~ScopedFsCalls() { fs_calls() = saved_; }
  ScopedFsCalls(const ScopedFsCalls&) = delete;
  ScopedFsCalls& operator=(const ScopedFsCalls&) = delete;
  FsCalls& calls() { return fs_calls(); }

 private:
  FsCalls saved_;
};

}  // namespace kavro::util
