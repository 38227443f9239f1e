#include "util/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <system_error>
#include <vector>

#include "util/path.hpp"
#include "util/text.hpp"

namespace kavro::util {
namespace {

int real_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                   unsigned int flags) {
  return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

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
  const int rename_error = errno;
  if (rename_error != EINVAL && rename_error != ENOSYS && rename_error != EOPNOTSUPP) {
    return rename_error;
  }
  // The file system lacks RENAME_NOREPLACE: link(2) claims the name atomically instead.
  if (calls.link(source.c_str(), target.c_str()) != 0) return errno;
  if (calls.unlink(source.c_str()) != 0) {
    const int unlink_error = errno;
    calls.unlink(target.c_str());
    return unlink_error;
  }
  return 0;
}

bool same_version(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ino == after.st_ino &&
         before.st_dev == after.st_dev;
}

// The temporary name leaves the user's file name out, so a name near the 255-byte limit can
// still be copied; the leading dot hides it from the organizer and from file managers.
std::expected<int, int> create_temporary_beside(const std::string& target, std::string& path,
                                                mode_t mode = 0600) {
  static std::atomic<uint64_t> counter{0};
  const auto folder = path_parent(target).value_or("");
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = join_path(
        folder, ".kavro-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp");
    const int fd =
        fs_calls().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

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
  Fd from(calls.open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0));
  if (!from.valid()) return failure(errno);
  struct stat before {};
  if (calls.fstat(from.get(), &before) != 0) return failure(errno);
  if (!S_ISREG(before.st_mode)) return failure(EXDEV);

  std::string temporary_path;
  auto created = create_temporary_beside(target, temporary_path);
  if (!created) return failure(created.error());
  TemporaryFile temporary(temporary_path);
  Fd to(*created);

  uint64_t copied = 0;
  if (const int error = copy_content(from.get(), to.get(), copied); error != 0) {
    return failure(error);
  }
  if (calls.fchmod(to.get(), before.st_mode & 07777) != 0) return failure(errno);
  if (calls.fsync(to.get()) != 0) return failure(errno);
  struct stat after {};
  if (calls.fstat(from.get(), &after) != 0) return failure(errno);
  if (!same_version(before, after) || copied != static_cast<uint64_t>(before.st_size)) {
    return failure(EAGAIN, "The file changed while it was being copied");
  }
  if (to.release_and_close() != 0) return failure(errno);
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
      .link = ::link,
      .unlink = ::unlink,
      .open = real_open,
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
