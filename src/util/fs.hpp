#pragma once
// The one way Kavro moves a user's file: never replacing anything that exists at the target.
//
// Contract of `move_no_replace(source, target, mode)`:
// - The target name is claimed atomically: renameat2(RENAME_NOREPLACE); on file systems without
//   that flag link(2) + unlink(2); on those without hard links as well (vboxsf, many FUSE
//   mounts) an exclusively created empty file that the rename then replaces. Whatever exists at
//   the target (a file, a folder, a dangling symbolic link) makes the move fail with the text of
//   EEXIST; nothing is replaced.
// - Only when the rename fails with EXDEV (source and target on different file systems) and
//   `mode` is `CrossDevice::kCopy`, the content is copied to an exclusive temporary name beside
//   the target, flushed, checked against the source's size and modification time taken before
//   the copy, put in place without replacing, and only then is the source removed. When the
//   source cannot be removed, the copy is removed again, so the file never exists twice. On any
//   failure no partial file remains under any name.
// - The source is removed only while its name still names the file that was copied (or the
//   symbolic link it was opened through): the name is first renamed, without replacing, to a
//   hidden parking name beside it, and what is parked there is compared by device and inode.
//   A file put at the name meanwhile (a save by rename, `mv newer name`) is renamed back and
//   waits for its own turn, or, when the name was taken yet again, is kept under the first free
//   "{stem} ({n}).{ext}" beside it with one line in the log; the move of the copied file is
//   complete. The same holds for the link-then-unlink fallback within one file system. The
//   parking name carries the tie of the logged move under way (see util/temporary_copies.hpp),
//   so that after a kill the start-up settles what stays parked together with the move's row.
// - The copy holds a write lease on the source, so a file that another program has open (or
//   opens during the copy) is not copied and deleted under it: the move then fails with
//   `MoveFailure::in_use` set and the source untouched. The lease is let go during the final
//   flush, so an opener never waits for it, and taken again before the source is removed (the
//   source's version checked again). Where the file system gives no leases (NFS, leases switched
//   off) the size and time check alone guards the copy. A file of another user (no lease:
//   EACCES) is not copied at all: it stays, `in_use` and `logged` set, with one line in the log
//   per version of the file.
// - Every other rename error is returned as it is (the OS's text, e.g. "Permission denied").
// - A path holding NUL is refused with `kNulInPath` before any system call.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct open_how;

namespace kavro::util {

enum class CrossDevice { kCopy, kRefuse };

Result<void> move_no_replace(const std::string& source, const std::string& target,
                             CrossDevice mode = CrossDevice::kCopy);

// The same move, keeping the errno of the step that failed, so a caller can tell a taken
// target (EEXIST) from other failures and try another name.
struct MoveFailure {
  int error_number = 0;
  std::string text;
  // The source is open in another program: it was left as it is and can be tried again later.
  bool in_use = false;
  // The reason was already written to the log (once per version of the file): say no more.
  bool logged = false;
};
std::expected<void, MoveFailure> try_move_no_replace(const std::string& source,
                                                     const std::string& target,
                                                     CrossDevice mode = CrossDevice::kCopy);

// Texts of the failures a copy across file systems adds to the OS's own.
inline constexpr std::string_view kFileInUse = "The file is open in another program";
inline constexpr std::string_view kOpenedDuringCopy =
    "Another program opened the file while it was being copied";
inline constexpr std::string_view kChangedDuringCopy = "The file changed while it was being copied";
inline constexpr std::string_view kNotCopiedWithoutLease =
    "The file belongs to another user, so Kavro cannot tell whether another program is still "
    "writing it; it is moved only within its own file system";
inline constexpr std::string_view kCopyAbandoned =
    "The copy was abandoned because Kavro is quitting";

// An open folder (an O_PATH descriptor), closed when it goes out of scope.
class Dir {
 public:
  Dir() = default;
  explicit Dir(int fd) : fd_(fd) {}
  ~Dir();
  Dir(Dir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One entry of a folder: `name` inside the open folder `folder` (AT_FDCWD: `name` is a path of
// its own, absolute or relative to the working folder).
struct Place {
  int folder = AT_FDCWD;
  std::string name;
};

// Whether the copy across file systems may read the source through a symbolic link at its name.
enum class SourceLink { kFollow, kRefuse };

// The move of `move_no_replace` between entries of open folders: the rename, the temporary copy
// and the removal all happen relative to those folders, so a folder renamed or swapped for a
// link after it was opened cannot redirect the file.
std::expected<void, MoveFailure> try_move_no_replace_at(const Place& source, const Place& target,
                                                        CrossDevice mode = CrossDevice::kCopy,
                                                        SourceLink link = SourceLink::kFollow);

// Puts an entry that a move parked beside its source (see `move_no_replace`) back at `source`,
// never replacing anything: when the name is taken, under the first free "{stem} ({n}).{ext}"
// beside it instead. Answers the name it now has (`source.name` when it is back at its own), or
// errno with the entry still parked.
std::expected<std::string, int> put_back_parked(const Place& parked, const Place& source);

// Opens a folder the user named, following symbolic links (a watched folder or an absolute
// destination is the user's own, links included).
std::expected<Dir, MoveFailure> open_folder(const std::string& path);

enum class MissingFolders { kCreate, kFail };

// Opens `relative` below `base` without following any symbolic link on the way, creating the
// missing folders (0777 less the umask) when asked. `base_text` is the base folder's path,
// only for the texts of errors. A ".." component is refused with `updir_refused_text`; a link
// with `link_refused_text` naming it; any other failure gives the OS's text. Resolution uses
// openat2(RESOLVE_NO_SYMLINKS) and, where the kernel or a sandbox refuses that call, one
// O_NOFOLLOW open per component.
std::expected<Dir, MoveFailure> open_folder_beneath(const Dir& base, std::string_view base_text,
                                                    std::string_view relative,
                                                    MissingFolders missing);

// "Not following the symbolic link <link> (…)": the error of a link met inside a watched folder.
std::string link_refused_text(std::string_view link);
// The error of a relative destination that climbs out with "..".
std::string updir_refused_text(std::string_view relative);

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

// Cross-device copies register their temporary copy while they run. Called from another thread
// when the program quits: removes those temporary copies and makes their moves fail (the
// sources stay where they are); copies asked for afterwards fail at once with
// `kCopyAbandoned`. A copy already put in place finishes its move.
void abandon_copies_in_flight();
// Lets copies run again after `abandon_copies_in_flight`.
void reset_abandoned_copies_for_tests();

// The system calls the moves and whole-file writes go through. Tests replace single entries
// (with a plain function) to inject EXDEV, EEXIST, ENOSPC, EACCES or EINTR; production uses the
// real calls. The table is read without a lock, so replace it only while no move runs. `open`
// serves the rule engine's write test, `open_folder` and the whole-file writer's temporary
// file; the move itself uses the *at calls (with AT_FDCWD for paths).
struct FsCalls {
  int (*renameat2)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                   unsigned int flags);
  int (*linkat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
  int (*unlinkat)(int dirfd, const char* path, int flags);
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  // The raw system call (glibc 2.36 has no wrapper): the descriptor, or -1 with errno.
  long (*openat2)(int dirfd, const char* path, const struct open_how* how, size_t size);
  int (*mkdirat)(int dirfd, const char* path, mode_t mode);
  int (*fstatat)(int dirfd, const char* path, struct stat* status, int flags);
  int (*fcntl)(int fd, int command, int argument);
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
