#include "util/temporary_copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "util/path.hpp"

namespace kavro::util {
namespace {

constexpr std::string_view kPrefix = ".kavro-";
constexpr std::string_view kSuffix = ".tmp";
constexpr auto kSweepInterval = std::chrono::minutes(1);
// Folders remembered by `sweep_before_copy`; past this many the memory starts afresh.
constexpr std::size_t kRememberedFolders = 4096;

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

}  // namespace

std::optional<pid_t> temporary_copy_owner(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const size_t dash = middle.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = middle.substr(0, dash);
  if (!all_digits(pid_text) || !all_digits(middle.substr(dash + 1))) return std::nullopt;
  pid_t pid = 0;
  const auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (parsed.ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

bool is_running_kavro(pid_t pid) {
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
std::size_t remove_stale_in(int folder_fd) {
  if (folder_fd < 0) return 0;
  DIR* directory = ::fdopendir(folder_fd);
  if (directory == nullptr) {
    ::close(folder_fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    const auto owner = temporary_copy_owner(name);
    if (!owner || is_running_kavro(*owner)) continue;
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

// The folders `sweep_before_copy` swept and when; guarded by its own mutex, taken alone.
struct SweptFolders {
  std::mutex mutex;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> when;
};

SweptFolders& swept_memory() {
  static SweptFolders memory;
  return memory;
}

}  // namespace

#ifdef KAVRO_TEST_HOOKS
void forget_swept_folders_for_tests() {
  std::lock_guard lock(swept_memory().mutex);
  swept_memory().when.clear();
}
#endif

std::size_t remove_stale_temporary_copies(const std::string& folder) {
  if (folder.empty() || has_nul(folder)) return 0;
  return remove_stale_in(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void sweep_before_copy(int folder, std::string_view name) {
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
  (void)remove_stale_in(folder_fd);
}

}  // namespace kavro::util
