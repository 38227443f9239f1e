#include "util/temporary_copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "util/path.hpp"

namespace kavro::util {
namespace {

constexpr std::string_view kPrefix = ".kavro-";
constexpr std::string_view kSuffix = ".tmp";
constexpr auto kSweepInterval = std::chrono::minutes(1);
// Folders remembered by `sweep_before_copy`; past this many the memory starts afresh.
constexpr std::size_t kRememberedFolders = 4096;

thread_local std::string t_copy_tie;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string command_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The tie of `.kavro-<row>-<key>-<n><suffix>`.
std::optional<std::string> tie_of(std::string_view name, std::string_view suffix) {
  if (!name.starts_with(kPrefix) || !name.ends_with(suffix) ||
      name.size() < kPrefix.size() + suffix.size()) {
    return std::nullopt;
  }
  const std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size());
  const size_t first = middle.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = middle.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view row = middle.substr(0, first);
  const std::string_view key = middle.substr(first + 1, second - first - 1);
  const std::string_view counter = middle.substr(second + 1);
  const bool key_ok = key == "u" || (key.starts_with('m') && all_digits(key.substr(1)));
  if (!all_digits(row) || !key_ok || !all_digits(counter)) return std::nullopt;
  return std::string(middle.substr(0, second));
}

}  // namespace

const std::string& current_copy_tie() { return t_copy_tie; }

std::optional<std::string> copy_tie_of(std::string_view name) { return tie_of(name, kSuffix); }

std::optional<std::string> parked_tie_of(std::string_view name) {
  return tie_of(name, kParkedSuffix);
}

std::expected<std::map<std::string, std::vector<std::string>>, int> find_parked(
    const std::string& folder, const std::set<std::string>& ties) {
  std::map<std::string, std::vector<std::string>> found;
  if (ties.empty()) return found;
  if (folder.empty() || has_nul(folder)) return std::unexpected(EINVAL);
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return std::unexpected(errno);
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (auto tie = parked_tie_of(entry->d_name); tie && ties.contains(*tie)) {
      found[*tie].emplace_back(entry->d_name);
    }
    errno = 0;
  }
  const int error = errno;
  ::closedir(directory);
  if (error != 0) return std::unexpected(error);
  return found;
}

bool is_running_kavro(pid_t pid) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // Alive (or not ours to signal): a Kavro only when its command name says so. Without /proc
  // nothing can be told, and a copy that might still be in use is kept.
  struct stat proc {};
  if (::stat("/proc/self", &proc) != 0) return true;
  const std::string name = command_name(pid);
  if (name.empty()) return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
  return name.starts_with("kavro");
}

namespace {

// Sweeps the folder open (for reading) at `folder_fd`, which it closes.
std::size_t remove_tied_in(int folder_fd, const std::set<std::string>& ties) {
  if (folder_fd < 0) return 0;
  DIR* directory = ::fdopendir(folder_fd);
  if (directory == nullptr) {
    ::close(folder_fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const auto tie = copy_tie_of(entry->d_name);
    if (!tie || !ties.contains(*tie)) continue;
    struct stat status {};
    if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(directory);
  return removed;
}

// The folders `sweep_before_copy` swept and when, and the ties it sweeps for; guarded by its
// own mutex, taken alone.
struct SweptFolders {
  std::mutex mutex;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> when;
  std::set<std::string> ties;
};

SweptFolders& swept_memory() {
  static SweptFolders memory;
  return memory;
}

}  // namespace

CopyTie::CopyTie(std::string tie) : previous_(std::exchange(t_copy_tie, std::move(tie))) {
  // A tie this process uses again (an undo of a row whose earlier undo was cut off) no longer
  // names a dead move: its copies are this process's own.
  SweptFolders& memory = swept_memory();
  std::lock_guard lock(memory.mutex);
  if (!memory.ties.empty()) memory.ties.erase(t_copy_tie);
}

CopyTie::~CopyTie() { t_copy_tie = std::move(previous_); }

#ifdef KAVRO_TEST_HOOKS
void forget_swept_folders_for_tests() {
  std::lock_guard lock(swept_memory().mutex);
  swept_memory().when.clear();
  swept_memory().ties.clear();
}
#endif

std::size_t remove_tied_copies(const std::string& folder, const std::set<std::string>& ties) {
  if (ties.empty() || folder.empty() || has_nul(folder)) return 0;
  return remove_tied_in(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), ties);
}

void remember_unfinished_ties(const std::set<std::string>& ties) {
  std::lock_guard lock(swept_memory().mutex);
  swept_memory().ties.insert(ties.begin(), ties.end());
}

void sweep_before_copy(int folder, std::string_view name) {
  std::set<std::string> ties;
  {
    std::lock_guard lock(swept_memory().mutex);
    if (swept_memory().ties.empty()) return;
    ties = swept_memory().ties;
  }
  const std::string sub(path_parent(name).value_or(""));
  if (has_nul(sub)) return;
  const int folder_fd =
      ::openat(folder, sub.empty() ? "." : sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  // Folders are told apart by device and inode: the same folder may be reached by many paths.
  struct stat status {};
  if (::fstat(folder_fd, &status) != 0) {
    ::close(folder_fd);
    return;
  }
  const std::string key = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  SweptFolders& swept_folders = swept_memory();
  auto& swept = swept_folders.when;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(swept_folders.mutex);
    auto found = swept.find(key);
    const bool recent = found != swept.end() && now - found->second < kSweepInterval;
    if (!recent) {
      if (swept.size() >= kRememberedFolders) swept.clear();
      swept[key] = now;
    }
    if (recent) {
      ::close(folder_fd);
      return;
    }
  }
  (void)remove_tied_in(folder_fd, ties);
}

}  // namespace kavro::util
