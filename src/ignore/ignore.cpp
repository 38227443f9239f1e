#include "ignore/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/fs.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace kavro::ignore {
namespace {

std::string ignore_file_path(const std::string& folder) {
  return util::join_path(folder, kFileName);
}

// Reads a regular file whole. O_NONBLOCK keeps a FIFO or device of that name from hanging the
// calling thread; fstat then refuses everything that is not a regular file.
std::optional<std::string> read_regular_file(const std::string& path) {
  if (util::has_nul(path)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    content.emplace();
    std::array<char, 8192> buffer{};
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        content.reset();
        break;
      }
      if (got == 0) break;
      content->append(buffer.data(), static_cast<size_t>(got));
    }
  }
  ::close(fd);
  return content;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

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
  const size_t middle_end = anchored_end ? pieces.size() - 1 : pieces.size();
  for (size_t i = 1; i < middle_end; ++i) {
    if (pieces[i].empty()) continue;
    const size_t found = rest.find(pieces[i]);
    if (found == std::string_view::npos) return false;
    rest.remove_prefix(found + pieces[i].size());
  }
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
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim_unicode_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    patterns.emplace_back(line);
  }
  return patterns;
}

}  // namespace

std::vector<std::string> load_kavroignore(const std::string& folder) {
  const auto content = read_regular_file(ignore_file_path(folder));
  if (!content || !util::is_valid_utf8(*content)) return {};
  return parse_patterns(*content);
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
