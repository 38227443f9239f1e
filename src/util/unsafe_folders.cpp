#include "util/unsafe_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "util/fs.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace kavro::util {
namespace {

constexpr const char* kRoot = "the root folder";
constexpr const char* kHome = "the home folder";
constexpr const char* kTemporary = "the temporary folder";
constexpr const char* kAboveHome = "a folder that holds the home folder";

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// $HOME when set and not empty, else the password database's entry for this user.
std::optional<std::string> home_dir() {
  if (auto home = env_value("HOME"); home && !home->empty()) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::string absolute_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return "/" + path;
  cwd.resize(std::strlen(cwd.c_str()));
  return join_path(cwd, path);
}

// The text with doubled separators, "." components and a trailing separator taken out; ".."
// stays, since what it means depends on the links before it.
std::string plain_text(std::string_view path) {
  std::string text = "/";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      if (text.back() != '/') text.push_back('/');
      text.append(component);
    }
    start = end + 1;
  }
  return text;
}

// Whether the way to `path` (absolute) passes through a symbolic link, its final component
// included. Stops at the first component that does not exist.
bool passes_through_link(const std::string& path) {
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view component = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    prefix += "/";
    prefix += component;
    struct stat status {};
    if (::lstat(prefix.c_str(), &status) != 0) return false;
    if (S_ISLNK(status.st_mode)) return true;
  }
  return false;
}

// `folder` and every folder above it, up to "/".
std::vector<std::string> folder_and_ancestors(std::string folder) {
  std::vector<std::string> chain{folder};
  while (auto parent = path_parent(folder)) {
    folder = std::string(*parent);
    chain.push_back(folder);
  }
  return chain;
}

}  // namespace

std::optional<FolderId> folder_id(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return FolderId{status.st_dev, status.st_ino};
}

UnsafeFolders UnsafeFolders::current() {
  UnsafeFolders unsafe;
  auto add = [&](const char* reason, const std::string& spelling) {
    const std::string absolute = absolute_path(spelling);
    unsafe.entries_.push_back(
        Entry{reason, absolute, resolve_existing_part(absolute), folder_id(absolute)});
  };
  add(kRoot, "/");
  const auto home = home_dir();
  const bool has_home = home && home->starts_with('/') && !has_nul(*home);
  if (has_home) add(kHome, *home);
  add(kTemporary, "/tmp");
  if (auto temp = env_value("TMPDIR"); temp && temp->starts_with('/') && !has_nul(*temp)) {
    add(kTemporary, *temp);
  }
  add(kTemporary, "/var/tmp");
  add(kTemporary, "/dev/shm");
  if (has_home) {
    // Above the home folder as it is on disk, and as its text names it (the text may pass
    // through a link, such as a /home that leads to /var/home).
    const auto above_resolved = folder_and_ancestors(resolve_existing_part(*home));
    for (std::size_t i = 1; i < above_resolved.size(); ++i) add(kAboveHome, above_resolved[i]);
    const auto above_text = folder_and_ancestors(plain_text(*home));
    for (std::size_t i = 1; i < above_text.size(); ++i) add(kAboveHome, above_text[i]);
  }
  return unsafe;
}

std::optional<std::string> UnsafeFolders::reason(const std::string& folder) const {
  if (has_nul(folder)) return std::nullopt;
  const std::string resolved = resolve_existing_part(absolute_path(folder));
  const auto id = folder_id(folder);
  // A path names an unsafe folder when it resolves to the same text or, existing, is the same
  // folder on disk (a bind mount or a link the text comparison cannot see).
  for (const auto& entry : entries_) {
    if (resolved == entry.resolved || (id && entry.id == id)) return entry.reason;
  }
  return std::nullopt;
}

bool UnsafeFolders::is_unsafe(FolderId id) const {
  for (const auto& entry : entries_) {
    if (entry.id == id) return true;
  }
  return false;
}

std::optional<std::string> UnsafeFolders::stored_folder_refusal(
    const std::string& stored, std::optional<FolderId> opened) const {
  if (has_nul(stored)) return std::nullopt;  // refused by every call that would use it
  const auto id = opened ? opened : folder_id(stored);
  if (!id || !is_unsafe(*id)) return std::nullopt;
  const std::string absolute = absolute_path(stored);
  // Without a link on the way, the text names the very folder it leads to: the user chose it.
  if (!passes_through_link(absolute)) return std::nullopt;
  const std::string text = plain_text(absolute);
  const Entry* first = nullptr;
  for (const auto& entry : entries_) {
    if (entry.id != id) continue;
    // Written as that folder's own name (its spelling or where it is), it was chosen as such.
    if (text == plain_text(entry.spelling) || text == entry.resolved) return std::nullopt;
    if (first == nullptr) first = &entry;
  }
  return "Refusing to organize " + to_utf8_lossy(stored) + ": through a symbolic link it is " +
         first->reason + " (" + to_utf8_lossy(first->resolved) + ")";
}

std::optional<std::string> stored_folder_refusal(const std::string& stored) {
  return UnsafeFolders::current().stored_folder_refusal(stored);
}

}  // namespace kavro::util
