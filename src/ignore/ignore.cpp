#include "ignore/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "util/fs.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace kavro::ignore {
namespace {

std::string ignore_file_path(const std::string& folder) {
  return util::join_path(folder, kFileName);
}

// ---- Reading, kept between calls --------------------------------------------------------------

// What identifies one version of the ignore file (or of its absence).
struct FileIdentity {
  enum class Kind { kAbsent, kRegular, kLink, kOther } kind = Kind::kAbsent;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

int64_t nanoseconds(const timespec& time) {
  return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

FileIdentity identity_of(const struct stat& status) {
  FileIdentity identity;
  identity.kind = S_ISREG(status.st_mode)   ? FileIdentity::Kind::kRegular
                  : S_ISLNK(status.st_mode) ? FileIdentity::Kind::kLink
                                            : FileIdentity::Kind::kOther;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  identity.size = status.st_size;
  identity.mtime_ns = nanoseconds(status.st_mtim);
  identity.ctime_ns = nanoseconds(status.st_ctim);
  return identity;
}

FileIdentity current_identity(const std::string& path) {
  struct stat status {};
  if (util::has_nul(path) || ::lstat(path.c_str(), &status) != 0) return {};
  return identity_of(status);
}

int64_t wall_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

// A file modified less than this before it was read may change again within the same clock
// tick of its time stamps, so such a reading is not trusted to stand for the file.
constexpr int64_t kSettleNanoseconds = 1'000'000'000;

struct Reading {
  FileIdentity identity;  // of what was read (for a regular file: of the open descriptor)
  std::optional<std::string> content;
  bool truncated = false;
};

// Reads at most kMaxReadBytes of the regular file at `path`, never through a symbolic link.
// O_NONBLOCK keeps a FIFO or device of that name from hanging the calling thread; fstat then
// refuses everything that is not a regular file.
Reading read_regular_file(const std::string& path) {
  Reading reading;
  if (util::has_nul(path)) return reading;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // ELOOP: a link put there after the look at the name.
    reading.identity = current_identity(path);
    return reading;
  }
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    reading.identity = identity_of(status);
    if (S_ISREG(status.st_mode)) {
      reading.content.emplace();
      std::array<char, 8192> buffer{};
      while (reading.content->size() <= kMaxReadBytes) {
        const size_t room = kMaxReadBytes + 1 - reading.content->size();
        const ssize_t got = ::read(fd, buffer.data(), std::min(buffer.size(), room));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          reading.content.reset();
          break;
        }
        if (got == 0) break;
        reading.content->append(buffer.data(), static_cast<size_t>(got));
      }
    }
  }
  ::close(fd);
  if (reading.content && reading.content->size() > kMaxReadBytes) {
    // Only whole lines: a pattern cut in two would ignore the wrong names.
    const size_t last_line_end = reading.content->rfind('\n', kMaxReadBytes - 1);
    reading.content->resize(last_line_end == std::string::npos ? 0 : last_line_end + 1);
    reading.truncated = true;
  }
  return reading;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, byte by byte. The bytes of a multi-byte UTF-8 character must be
    // equal, so "É" and "é" differ.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A pattern with n stars gives n + 1 pieces, empty ones included: "a*b*" becomes "a", "b" and "".
// The result therefore holds at least one piece, which matches_wildcard needs for front() and
// back().
std::vector<std::string_view> split_at_stars(std::string_view pattern) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) {
      pieces.push_back(pattern.substr(start));
      return pieces;
    }
    pieces.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
}

// Pieces in order, each at its first occurrence; a pattern that does not end in "*" requires
// its last piece at the very end of the name, so "*.log" also covers "app.log.1.log".
bool matches_wildcard(std::string_view name, std::string_view pattern) {
  const auto pieces = split_at_stars(pattern);
  std::string_view rest = name;
  if (!rest.starts_with(pieces.front())) return false;
  rest.remove_prefix(pieces.front().size());
  const bool anchored_end = !pattern.ends_with('*');
  // An anchored last piece is kept out of the loop and tested at the end. For "*.log" the pieces
  // are "" and ".log", so middle_end is 1 and the loop does not run; for "a*b*" it is 3, and the
  // empty last piece is skipped.
  const size_t middle_end = anchored_end ? pieces.size() - 1 : pieces.size();
  for (size_t i = 1; i < middle_end; ++i) {
    if (pieces[i].empty()) continue;
    const size_t found = rest.find(pieces[i]);
    if (found == std::string_view::npos) return false;
    rest.remove_prefix(found + pieces[i].size());
  }
  // The test looks at what is left of the name, so two pieces cannot share characters: "ab*ba"
  // refuses "aba", because only "a" remains after the prefix "ab".
  return !anchored_end || rest.ends_with(pieces.back());
}

bool pattern_matches(std::string_view name, std::string_view pattern) {
  if (pattern.ends_with('/')) {
    return equals_ascii_case_insensitive(pattern.substr(0, pattern.size() - 1), name);
  }
  if (pattern.find('*') == std::string_view::npos) {
    return equals_ascii_case_insensitive(pattern, name);
  }
  return matches_wildcard(name, pattern);
}

std::vector<std::string> parse_patterns(std::string_view content) {
  std::vector<std::string> patterns;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // A last line without a newline is still taken: substr(0, npos) returns all that is left, and
    // the empty content then ends the loop.
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim_unicode_white_space(line);
    // This also drops the header that save_kavroignore writes, so loading a list and saving it
    // again does not pile up headers.
    if (line.empty() || line.starts_with('#')) continue;
    patterns.emplace_back(line);
  }
  return patterns;
}

}  // namespace

namespace {

// One folder's kept reading.
struct KeptFile {
  FileIdentity identity;
  bool trusted = false;
  std::shared_ptr<const std::vector<std::string>> patterns;
  uint64_t version = 0;
};

// Folders whose ignore file is kept; beyond this many (scans of many staging folders) the kept
// readings are dropped and made again.
constexpr size_t kMaxKeptFolders = 512;

struct KeptFiles {
  std::mutex mutex;
  std::unordered_map<std::string, KeptFile> files;  // by folder path text
  uint64_t last_version = 0;
};

KeptFiles& kept_files() {
  static KeptFiles* files = new KeptFiles();  // used by threads until the process ends
  return *files;
}

const std::shared_ptr<const std::vector<std::string>>& no_patterns() {
  static const auto* none = new std::shared_ptr<const std::vector<std::string>>(
      std::make_shared<const std::vector<std::string>>());
  return *none;
}

void print_line(const std::string& line) {
  const std::string with_end = line + "\n";
  std::fwrite(with_end.data(), 1, with_end.size(), stderr);
}

// Reads the file again and works out its patterns and the line to print for this version.
struct FreshReading {
  FileIdentity identity;
  bool trusted = false;
  std::shared_ptr<const std::vector<std::string>> patterns;
  std::optional<std::string> notice;
};

FreshReading read_again(const std::string& path, const FileIdentity& seen) {
  FreshReading fresh;
  fresh.patterns = no_patterns();
  const int64_t read_at = wall_clock_ns();
  if (seen.kind != FileIdentity::Kind::kRegular) {
    fresh.identity = seen;
    fresh.trusted = true;
    if (seen.kind == FileIdentity::Kind::kLink) {
      fresh.notice = "[ignore] refusing " + util::to_utf8_lossy(path) +
                     ": it is a symbolic link; no names are ignored in its folder";
    }
    return fresh;
  }
  Reading reading = read_regular_file(path);
  fresh.identity = reading.identity;
  fresh.trusted = read_at - reading.identity.mtime_ns >= kSettleNanoseconds;
  if (reading.identity.kind == FileIdentity::Kind::kLink) {
    fresh.notice = "[ignore] refusing " + util::to_utf8_lossy(path) +
                   ": it is a symbolic link; no names are ignored in its folder";
  }
  if (reading.content && util::is_valid_utf8(*reading.content)) {
    fresh.patterns =
        std::make_shared<const std::vector<std::string>>(parse_patterns(*reading.content));
  }
  if (reading.truncated) {
    fresh.notice = "[ignore] " + util::to_utf8_lossy(path) +
                   " is larger than 1 MiB: only its first " +
                   std::to_string(reading.content ? reading.content->size() : 0) +
                   " bytes (whole lines) are read";
  }
  return fresh;
}

}  // namespace

IgnoreFile kept_kavroignore(const std::string& folder) {
  const std::string path = ignore_file_path(folder);
  const FileIdentity seen = current_identity(path);
  KeptFiles& kept = kept_files();
  {
    std::lock_guard lock(kept.mutex);
    auto found = kept.files.find(folder);
    if (found != kept.files.end() && found->second.trusted && found->second.identity == seen) {
      return IgnoreFile{found->second.patterns, found->second.version};
    }
  }
  FreshReading fresh = read_again(path, seen);
  bool print = false;
  IgnoreFile answer;
  {
    std::lock_guard lock(kept.mutex);
    if (kept.files.size() >= kMaxKeptFolders && !kept.files.contains(folder)) kept.files.clear();
    auto [entry, added] = kept.files.try_emplace(folder);
    KeptFile& file = entry->second;
    const bool same_version =
        !added && file.identity == fresh.identity && *file.patterns == *fresh.patterns;
    const bool same_patterns = !added && *file.patterns == *fresh.patterns;
    if (!same_version) print = fresh.notice.has_value();
    if (added || !same_patterns) file.version = ++kept.last_version;
    file.identity = fresh.identity;
    file.trusted = fresh.trusted;
    file.patterns = fresh.patterns;
    answer = IgnoreFile{file.patterns, file.version};
  }
  if (print) print_line(*fresh.notice);
  return answer;
}

std::vector<std::string> load_kavroignore(const std::string& folder) {
  return *kept_kavroignore(folder).patterns;
}

Result<void> save_kavroignore(const std::string& folder, const std::vector<std::string>& patterns) {
  if (auto refused = util::refuse_nul(folder); !refused) return refused;
  std::string content(kHeader);
  for (const auto& pattern : patterns) {
    content += pattern;
    content += '\n';
  }
  // Replaced atomically, keeping the file's mode. A link in its place is refused: anyone who
  // can write to the folder could plant one to make us overwrite a file elsewhere.
  return util::write_whole_file(ignore_file_path(folder), content,
                                {.new_file_mode = 0666, .link = util::LinkAtPath::kRefuse});
}

bool is_ignored(std::string_view name, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    if (pattern_matches(name, pattern)) return true;
  }
  return false;
}

}  // namespace kavro::ignore
