#include "watcher/folder_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "db/db.hpp"
#include "ignore/ignore.hpp"
#include "rules/logged_move.hpp"
#include "rules/rules.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace kavro::watcher {

namespace {

constexpr int64_t kDefaultGraceSeconds = 300;

// Follows symbolic links, so a link to a file is judged by its target and a dangling link counts
// as missing. A path with a NUL is refused first, because c_str() would end there and stat() would
// look at another path.
std::optional<struct stat> stat_following(const std::string& path) {
  if (util::has_nul(path)) return std::nullopt;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

FileSignature signature_of(const struct stat& status) {
  return FileSignature{status.st_dev, status.st_ino, status.st_size,
                       int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
                       int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec};
}

std::optional<struct stat> regular_file_status(const std::string& path) {
  auto status = stat_following(path);
  if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
  return status;
}

std::optional<FileSignature> regular_file_signature(const std::string& path) {
  auto status = regular_file_status(path);
  if (!status) return std::nullopt;
  return signature_of(*status);
}

// The grace period as the engine last read it; the default before the settings were ever read.
// Taken without the database connection: the thread reading the folders' events must not wait
// for a database that another process has locked. The processing thread reads the settings
// again before every pass, and a change made through the program is taken over at once.
int64_t current_grace_seconds() {
  auto settings = db::last_known_settings();
  return clamp_grace_seconds(settings ? settings->grace_period_seconds : kDefaultGraceSeconds);
}

// The grace period for the events of one read, as the file holds it now: an edit made from
// outside (the sqlite3 tool) applies from the next events on, not from the next pass. Read on a
// connection of its own that never waits; where it cannot read, the last value it read.
int64_t batch_grace_seconds(EventBatch& batch) {
  if (!batch.grace_seconds) {
    auto settings = db::settings_without_waiting();
    batch.grace_seconds =
        clamp_grace_seconds(settings ? settings->grace_period_seconds : kDefaultGraceSeconds);
  }
  return *batch.grace_seconds;
}

// The same judgement as rules::is_file_ignored_by_kavroignore, with the folder's ignore file
// read once per batch.
bool ignored_by_folder_file(const std::string& path, EventBatch& batch) {
  auto parent = util::path_parent(path);
  auto name = util::path_file_name(path);
  // A name that is not valid UTF-8 is not matched against the patterns, so it is not ignored here.
  if (!parent || !name || !util::is_valid_utf8(*name)) return false;
  std::string folder = util::to_utf8_lossy(*parent);
  if (batch.ignore_folder != folder) {
    // Only the last folder's patterns are kept. They are loaded before the folder is recorded, so
    // if loading throws, the next file tries again instead of using another folder's patterns.
    batch.ignore_patterns = ignore::load_kavroignore(folder);
    batch.ignore_folder = std::move(folder);
  }
  return ignore::is_ignored(*name, batch.ignore_patterns);
}

std::string parent_text(std::string_view path) {
  auto parent = util::path_parent(path);
  return parent ? util::to_utf8_lossy(*parent) : std::string();
}

std::string name_text(std::string_view path) {
  auto name = util::path_file_name(path);
  return name ? util::to_utf8_lossy(*name) : std::string();
}

// Compares the direct parent only, so files in subfolders of the folder do not match.
bool in_folder(std::string_view path, std::string_view folder) {
  auto parent = util::path_parent(path);
  return parent && same_path(*parent, folder);
}

void emit_ignoring_failure(AppHandle& app, const std::string& event, const std::string& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
    // A page that cannot be reached must not stop the watcher.
  }
}

// True when an undo put the file back less than five seconds before `now`; an older entry
// is removed so the file is handled as usual from now on.
bool within_undo_window(RecentMoves& moves, const std::string& key, MonoInstant now) {
  return moves.with([&](RecentMovesMap& map) {
    auto found = map.find(key);
    if (found == map.end()) return false;
    // An undo recorded after `now` counts too, as the difference is then negative; this happens
    // when the event was read just before the undo.
    if (now - found->second < kUndoQuietWindow) return true;
    map.erase(found);
    return false;
  });
}

// True when a pass left the file in place and it has not changed since. A changed file starts
// afresh: it waits its grace period like any new file.
bool still_settled(const SharedSettledFiles& settled, const std::string& key,
                   const FileSignature& signature) {
  return settled->with([&](SettledMap& map) {
    auto found = map.find(key);
    if (found == map.end()) return false;
    if (found->second.signature == signature) return true;
    map.erase(found);
    return false;
  });
}

void forget_settled(const SharedSettledFiles& settled, const std::string& key) {
  settled->with([&](auto& map) { map.erase(key); });
}

void queue_file(const FolderBinding& binding, const std::string& path, MonoInstant now,
                EventBatch& batch) {
  // The settings are read before the queue is locked, so a slow read does not hold up the other
  // threads.
  const auto grace = std::chrono::seconds(batch_grace_seconds(batch));
  binding.pending->with([&](PendingQueue& queue) {
    // A further event for the same path restarts the wait: with a grace of 300 seconds, a file
    // written at 0 and again at 200 is due at 500. The second time is when the event was read,
    // which queued_before_undo compares with the latest undo.
    queue.replace(PendingFile{path, now + grace, now});
  });
}

void report_waiting_file(const FolderBinding& binding, const std::string& path) {
  // A set keeps a path once however many events it gets, so the count does not grow with repeated
  // writes. It is taken under the same lock as the insertion, while the app is called after the
  // lock is released.
  const std::size_t count = binding.manual_files->with([&](std::set<std::string>& files) {
    files.insert(path);
    return files.size();
  });
  // Without an app the file is still recorded as waiting; only the announcement is left out.
  if (binding.app == nullptr) return;
  // dump() throws on strings that are not valid UTF-8, so names and paths are made lossy before
  // they go into JSON.
  nlohmann::json payload = {{"file", name_text(path)},
                            {"folder", util::to_utf8_lossy(binding.folder)}};
  emit_ignoring_failure(*binding.app, "file-detected", payload.dump());
  if (binding.tooltip) binding.tooltip(*binding.app, count);
}

}  // namespace

// A negative setting becomes 0, which makes a file due at the next pass.
int64_t clamp_grace_seconds(int64_t seconds) {
  return std::clamp<int64_t>(seconds, 0, kMaxGraceSeconds);
}

// Builds the key under which paths are compared and stored, from the text alone: "/a//b/./"
// becomes "/a/b". A ".." stays as it is and links are not resolved, so two routes to one file can
// have different keys.
std::string normalized_path_key(std::string_view path) {
  std::string key;
  if (path.starts_with('/')) key = "/";
  std::size_t start = 0;
  // After a trailing slash, start equals the size and substr gives one last empty component. The
  // final component sets start to one past the size, which ends the loop, also for an empty path.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      if (!key.empty() && key.back() != '/') key.push_back('/');
      key.append(component);
    }
    start = end + 1;
  }
  return key;
}

bool same_path(std::string_view a, std::string_view b) {
  return a == b || normalized_path_key(a) == normalized_path_key(b);
}

// Keeps one entry for each normalized path. The newer entry goes to the back, even when the old
// one stood near the front. The index holds iterators into the list, so an entry must leave both
// together.
void PendingQueue::replace(PendingFile file) {
  // The key is built first, since the file is moved into the list below.
  std::string key = normalized_path_key(file.path);
  if (auto found = index_.find(key); found != index_.end()) {
    files_.erase(found->second);
    index_.erase(found);
  }
  files_.push_back(std::move(file));
  index_.emplace(std::move(key), std::prev(files_.end()));
}

// Takes the entries whose time is at or before `now`, in the order they were queued. The whole
// list is walked because the grace period can change between entries: one queued at 0 with 300
// seconds is due after one queued at 10 with 60.
std::vector<PendingFile> PendingQueue::take_due(MonoInstant now) {
  std::vector<PendingFile> due;
  for (auto entry = files_.begin(); entry != files_.end();) {
    if (entry->ready_at > now) {
      ++entry;
      continue;
    }
    // The key comes from the entry's path, so this must happen before the path is moved out.
    index_.erase(normalized_path_key(entry->path));
    due.push_back(std::move(*entry));
    entry = files_.erase(entry);
  }
  return due;
}

// Drops the folder's entries whatever their due time; such a file is queued again only by a later
// event, scan or flush.
void PendingQueue::remove_in_folder(std::string_view folder) {
  for (auto entry = files_.begin(); entry != files_.end();) {
    if (!in_folder(entry->path, folder)) {
      ++entry;
      continue;
    }
    index_.erase(normalized_path_key(entry->path));
    entry = files_.erase(entry);
  }
}

void PendingQueue::put_back(std::vector<PendingFile> files) {
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    std::string key = normalized_path_key(file->path);
    if (index_.contains(key)) continue;
    files_.push_front(std::move(*file));
    index_.emplace(std::move(key), files_.begin());
  }
}

std::vector<PendingFile> PendingQueue::entries() const { return {files_.begin(), files_.end()}; }

std::string english_tooltip_text(std::size_t waiting) {
  if (waiting == 0) return "Kavro";
  if (waiting == 1) return "Kavro – 1 file waiting";
  return "Kavro – " + std::to_string(waiting) + " files waiting";
}

void set_english_tooltip(AppHandle& app, std::size_t waiting) {
  app.set_tray_tooltip(english_tooltip_text(waiting));
}

// Decides whether one path is dropped, reported as waiting or queued; events, first scans and
// scans after lost events all pass through here. With from_scan, a file that an earlier pass left
// in place is forgotten as settled and queued again, so opening the watches anew gives it another
// try.
void handle_new_file(const FolderBinding& binding, const std::string& path, MonoInstant now,
                     bool from_scan, EventBatch& batch) {
  const std::string settled_key = normalized_path_key(path);
  auto signature = regular_file_signature(path);
  if (!signature) {
    // A file that has gone loses its settled entry, so the map does not keep it and a new file
    // under this name starts afresh.
    forget_settled(binding.settled, settled_key);
    return;
  }
  if (rules::should_ignore_file(path)) return;
  if (ignored_by_folder_file(path, batch)) return;
  // The undo times are keyed by the lossy path text, not by the normalized key used for settled
  // files; queued_before_undo looks them up the same way.
  if (within_undo_window(*binding.recent_moves, util::to_utf8_lossy(path), now)) return;
  // Manual folders stop here: their files are not queued until flush_manual_to_pending moves them.
  if (binding.is_manual) {
    report_waiting_file(binding, path);
    return;
  }
  if (from_scan) {
    forget_settled(binding.settled, settled_key);
  } else if (still_settled(binding.settled, settled_key, *signature)) {
    return;
  }
  queue_file(binding, path, now, batch);
}

void forget_folder_files(const FolderBinding& binding) {
  binding.pending->with([&](PendingQueue& queue) { queue.remove_in_folder(binding.folder); });
  binding.settled->with([&](SettledMap& map) {
    std::erase_if(map,
                  [&](const auto& entry) { return in_folder(entry.second.path, binding.folder); });
  });
  const std::size_t count = binding.manual_files->with([&](std::set<std::string>& files) {
    std::erase_if(files, [&](const std::string& path) { return in_folder(path, binding.folder); });
    return files.size();
  });
  if (binding.app != nullptr && binding.tooltip) binding.tooltip(*binding.app, count);
}

void scan_folder(const FolderBinding& binding, MonoInstant now, bool from_scan,
                 const util::UnsafeFolders* unsafe) {
  if (util::has_nul(binding.folder)) return;
  const int fd = ::open(binding.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Judged as opened, so that the folder listed is the folder judged. The notifier says why.
  std::optional<util::UnsafeFolders> own;
  if (unsafe == nullptr) unsafe = &own.emplace(util::UnsafeFolders::current());
  struct stat status {};
  if (::fstat(fd, &status) != 0 ||
      unsafe->stored_folder_refusal(binding.folder, util::FolderId{status.st_dev, status.st_ino})) {
    ::close(fd);
    forget_folder_files(binding);
    return;
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> paths;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    paths.push_back(util::join_path(binding.folder, name));
  }
  ::closedir(listing);
  EventBatch batch;
  for (const auto& path : paths) handle_new_file(binding, path, now, from_scan, batch);
}

void on_folder_event(const FolderBinding& binding, const WatchEvent& event, EventBatch& batch) {
  if (event.refused) {
    // Its paths now lead elsewhere (into the home folder, say): none of them may be organized.
    forget_folder_files(binding);
    return;
  }
  if (event.overflow) {
    // Events were lost: look at everything the folder holds instead.
    if (!batch.unsafe_folders) batch.unsafe_folders = util::UnsafeFolders::current();
    scan_folder(binding, event.read_at, false, &*batch.unsafe_folders);
    return;
  }
  for (const auto& path : event.paths) {
    handle_new_file(binding, path, event.read_at, false, batch);
  }
}

void on_folder_event(const FolderBinding& binding, const WatchEvent& event) {
  EventBatch batch;
  on_folder_event(binding, event, batch);
}

// ---------------------------------------------------------------------------------------------
// Watches

InotifyCalls real_inotify_calls() {
  return InotifyCalls{
      .init1 = [](int flags) { return ::inotify_init1(flags); },
      .add_watch = [](int fd, const char* path,
                      uint32_t mask) { return ::inotify_add_watch(fd, path, mask); },
  };
}

// Returned as a mutable reference, so the calls can be replaced; a later FolderWatch::open uses
// whatever the table then holds.
InotifyCalls& inotify_calls() {
  static InotifyCalls calls = real_inotify_calls();
  return calls;
}

namespace {

// What a missing folder's nearest existing ancestor is watched for: the name that leads to the
// folder arriving, and the ancestor itself going away.
constexpr uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// A missing folder is at most this many components below its ancestor; each step of settling
// goes one component deeper, so this only bounds a path that keeps changing while it is tried.
constexpr int kMaxSettleSteps = 64;

WatchError watch_error(int error_number) {
  return WatchError{error_number, util::os_error_text(error_number)};
}

bool is_missing_error(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR;
}

bool is_folder(const std::string& path) {
  auto status = stat_following(path);
  return status && S_ISDIR(status->st_mode);
}

struct Ancestor {
  std::string path;
  std::string child;  // the component below it on the way to the folder
};

// The deepest folder above `folder` that exists, with the component below it.
std::optional<Ancestor> nearest_existing_ancestor(const std::string& folder) {
  std::string path = normalized_path_key(folder);
  for (;;) {
    auto parent = util::path_parent(path);
    auto name = util::path_file_name(path);
    if (!parent || !name || parent->empty()) return std::nullopt;
    if (is_folder(std::string(*parent))) return Ancestor{std::string(*parent), std::string(*name)};
    path = std::string(*parent);
  }
}

}  // namespace

struct Notifier::Target {
  std::string folder;  // as stored; event names are joined to it
  Handler handler;
  std::atomic<bool> live{true};
  // The fields below are guarded by the notifier's table mutex.
  int folder_wd = -1;  // the watch on the folder itself, while it is watched
  dev_t device = 0;    // the folder's identity when that watch was set
  ino_t inode = 0;
  int ancestor_wd = -1;  // the watch on its nearest existing ancestor, while it is awaited
  std::string ancestor;
  std::string awaited_child;
  bool failure_reported = false;  // an awaited folder that cannot be watched is logged once
  // A refused folder is awaited like a missing one; its refusal is logged once, and again when
  // it changes.
  bool refused = false;
  std::string refusal;
  std::string reported_refusal;
};

// The unsafe folders, read at most once for everything one call settles (every folder of a
// set-up, of a periodic check or of one read of events), and only when something is settled.
class Notifier::UnsafeCheck {
 public:
  explicit UnsafeCheck(const util::UnsafeFolders* given = nullptr) : given_(given) {}

  // The refusal of `folder`, whose identity is `id` when the caller knows it.
  std::optional<std::string> refusal(const std::string& folder,
                                     std::optional<util::FolderId> id = std::nullopt) {
    if (!id) id = util::folder_id(folder);
    if (!id) return std::nullopt;
    return folders().stored_folder_refusal(folder, id);
  }

 private:
  const util::UnsafeFolders& folders() {
    if (given_ != nullptr) return *given_;
    if (!own_) own_ = util::UnsafeFolders::current();
    return *own_;
  }

  const util::UnsafeFolders* given_;
  std::optional<util::UnsafeFolders> own_;
};

// Whether the target's folder is still the one watched, and still not refused.
bool Notifier::still_at_its_path(const Target& target, UnsafeCheck& unsafe) const {
  auto status = stat_following(target.folder);
  if (!status || !S_ISDIR(status->st_mode) || status->st_dev != target.device ||
      status->st_ino != target.inode) {
    return false;
  }
  return !unsafe.refusal(target.folder, util::FolderId{status->st_dev, status->st_ino});
}

struct Notifier::Delivery {
  std::shared_ptr<Target> target;
  WatchEvent event;
};

std::expected<std::unique_ptr<Notifier>, WatchError> Notifier::open() {
  int inotify_fd = inotify_calls().init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return std::unexpected(watch_error(errno));
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    int error = errno;
    ::close(inotify_fd);
    return std::unexpected(watch_error(error));
  }
  return std::unique_ptr<Notifier>(new Notifier(inotify_fd, wake_fd));
}

Notifier::Notifier(int inotify_fd, int wake_fd)
    : inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      check_period_ms_(std::chrono::milliseconds(kAwaitedFolderCheckPeriod).count()) {
  thread_ = std::thread([this] { run(); });
}

Notifier::~Notifier() {
  // The flag stops the thread between two events; the eventfd wakes it from poll().
  stopping_.store(true, std::memory_order_release);
  wake();
  if (thread_.joinable()) thread_.join();
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

void Notifier::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void Notifier::set_check_period(std::chrono::milliseconds period) {
  check_period_ms_.store(std::max<int64_t>(period.count(), 1), std::memory_order_relaxed);
  wake();
}

std::expected<std::shared_ptr<Notifier::Target>, WatchError> Notifier::add(
    const std::string& folder, Handler handler, const util::UnsafeFolders* unsafe) {
  if (util::has_nul(folder)) {
    return std::unexpected(WatchError{EINVAL, std::string(util::kNulInPath)});
  }
  auto target = std::make_shared<Target>();
  target->folder = folder;
  target->handler = std::move(handler);
  {
    std::lock_guard lock(table_mutex_);
    int error = 0;
    UnsafeCheck check(unsafe);
    const Settled settled = settle_locked(target, error, check);
    if (settled == Settled::kFailed) {
      drop_ancestor_watch_locked(target);
      return std::unexpected(watch_error(error));
    }
    // Nothing was queued for a new target: the line is all a refusal needs here.
    if (settled == Settled::kRefused) note_refusal_locked(target);
    targets_.push_back(target);
  }
  // The reader's wait gets the periodic check's deadline once it has a folder.
  wake();
  return target;
}

void Notifier::remove(const std::shared_ptr<Target>& target) {
  target->live.store(false, std::memory_order_release);
  {
    std::lock_guard lock(table_mutex_);
    drop_folder_watch_locked(target);
    drop_ancestor_watch_locked(target);
    std::erase(targets_, target);
  }
  // A handler that started before the flag was cleared finishes before this returns.
  removers_.fetch_add(1, std::memory_order_acq_rel);
  { std::lock_guard wait_out(dispatch_mutex_); }
  removers_.fetch_sub(1, std::memory_order_acq_rel);
}

bool Notifier::watching(const Target& target) const {
  std::lock_guard lock(table_mutex_);
  return target.folder_wd >= 0;
}

bool Notifier::refused(const Target& target) const {
  std::lock_guard lock(table_mutex_);
  return target.refused;
}

bool Notifier::any_target() const {
  std::lock_guard lock(table_mutex_);
  return !targets_.empty();
}

void Notifier::use_locked(int wd, const std::shared_ptr<Target>& target) {
  uses_[wd].push_back(target);
}

void Notifier::unuse_locked(int wd, const std::shared_ptr<Target>& target) {
  auto found = uses_.find(wd);
  if (found == uses_.end()) return;
  auto& users = found->second;
  if (auto one = std::find(users.begin(), users.end(), target); one != users.end()) {
    users.erase(one);
  }
  if (!users.empty()) return;
  uses_.erase(found);
  // The kernel watch ends with its last user (its events are no longer looked up).
  ::inotify_rm_watch(inotify_fd_, wd);
}

void Notifier::drop_folder_watch_locked(const std::shared_ptr<Target>& target) {
  if (target->folder_wd < 0) return;
  unuse_locked(target->folder_wd, target);
  target->folder_wd = -1;
}

void Notifier::drop_ancestor_watch_locked(const std::shared_ptr<Target>& target) {
  if (target->ancestor_wd < 0) return;
  unuse_locked(target->ancestor_wd, target);
  target->ancestor_wd = -1;
  target->ancestor.clear();
  target->awaited_child.clear();
}

// Watches the target's folder when it can; while it is missing or refused, moves the ancestor
// watch to the folder's nearest existing ancestor (a refused folder's parent). Every watch is
// added with IN_MASK_ADD: a folder that is both watched and another folder's ancestor keeps one
// descriptor with the events of both.
Notifier::Settled Notifier::settle_locked(const std::shared_ptr<Target>& target, int& error,
                                          UnsafeCheck& unsafe) {
  if (target->folder_wd >= 0) return Settled::kWatching;
  for (int step = 0; step < kMaxSettleSteps; ++step) {
    // Judged before the watch, so that a refused folder's events are never even asked for.
    std::optional<std::string> refusal = unsafe.refusal(target->folder);
    if (!refusal) {
      // IN_ONLYDIR: a path that is not a folder fails here instead of being watched.
      const int wd = inotify_calls().add_watch(inotify_fd_, target->folder.c_str(),
                                               kWatchEvents | IN_ONLYDIR | IN_MASK_ADD);
      if (wd >= 0) {
        auto status = stat_following(target->folder);
        // And judged again as watched: the path may have become such a link in between.
        if (status)
          refusal = unsafe.refusal(target->folder, util::FolderId{status->st_dev, status->st_ino});
        if (!refusal) {
          drop_ancestor_watch_locked(target);
          target->device = status ? status->st_dev : 0;
          target->inode = status ? status->st_ino : 0;
          target->folder_wd = wd;
          use_locked(wd, target);
          target->failure_reported = false;
          target->refused = false;
          target->refusal.clear();
          target->reported_refusal.clear();
          return Settled::kWatching;
        }
        // Let the new watch go again, unless another target uses that descriptor.
        use_locked(wd, target);
        unuse_locked(wd, target);
      } else {
        error = errno;
        // A path that cannot even be looked up (a parent without search permission) counts as
        // missing, as it always has; a folder that exists and cannot be watched is a failure.
        if (!is_missing_error(error) && stat_following(target->folder)) return Settled::kFailed;
      }
    }
    target->refused = refusal.has_value();
    target->refusal = std::move(refusal).value_or(std::string());
    // Missing now: a refusal met again later is news again.
    if (!target->refused) target->reported_refusal.clear();
    const Settled waiting = target->refused ? Settled::kRefused : Settled::kAwaiting;
    auto ancestor = nearest_existing_ancestor(target->folder);
    if (!ancestor) {
      // Nothing above it can be watched (a relative path): the periodic check tries it.
      drop_ancestor_watch_locked(target);
      return waiting;
    }
    if (target->ancestor_wd >= 0 && target->ancestor == ancestor->path) {
      target->awaited_child = ancestor->child;
      return waiting;
    }
    const int ancestor_wd = inotify_calls().add_watch(inotify_fd_, ancestor->path.c_str(),
                                                      kAncestorEvents | IN_ONLYDIR | IN_MASK_ADD);
    // The new watch is used before the old one is let go: both may be one descriptor.
    if (ancestor_wd >= 0) use_locked(ancestor_wd, target);
    drop_ancestor_watch_locked(target);
    if (ancestor_wd < 0) return waiting;
    target->ancestor_wd = ancestor_wd;
    target->ancestor = std::move(ancestor->path);
    target->awaited_child = std::move(ancestor->child);
    // Something below the ancestor may have appeared before its watch was set: look again.
  }
  return target->refused ? Settled::kRefused : Settled::kAwaiting;
}

// Logs a refusal the first time it is met, and again when it changes; true when logged.
bool Notifier::note_refusal_locked(const std::shared_ptr<Target>& target) {
  if (target->reported_refusal == target->refusal) return false;
  target->reported_refusal = target->refusal;
  std::cerr << "[watcher] " + target->refusal + "\n";
  return true;
}

// Settles an awaited target; when its folder is now watched, an overflow event makes its
// handler list what the folder already holds.
void Notifier::settle_and_rescan_locked(const std::shared_ptr<Target>& target, MonoInstant now,
                                        std::vector<Delivery>& deliveries, UnsafeCheck& unsafe) {
  int error = 0;
  switch (settle_locked(target, error, unsafe)) {
    case Settled::kWatching: {
      WatchEvent rescan;
      rescan.overflow = true;
      rescan.read_at = now;
      deliveries.push_back(Delivery{target, std::move(rescan)});
      return;
    }
    case Settled::kFailed:
      if (!target->failure_reported) {
        std::cerr << "[watcher] Cannot watch " << target->folder << ": "
                  << util::os_error_text(error) << '\n';
        target->failure_reported = true;
      }
      return;
    case Settled::kRefused:
      if (note_refusal_locked(target)) {
        WatchEvent refused;
        refused.refused = true;
        refused.read_at = now;
        deliveries.push_back(Delivery{target, std::move(refused)});
      }
      return;
    case Settled::kAwaiting:
      return;
  }
}

void Notifier::handle_event_locked(const inotify_event& event, MonoInstant read_at,
                                   std::vector<Delivery>& deliveries, UnsafeCheck& unsafe) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    // Events were lost, for every folder: each lists what it holds, and each awaited folder is
    // tried again in case its arrival was among them. A watched folder's own move may be among
    // them too, so it is first checked against its path, as the periodic check does.
    for (const auto& target : std::vector(targets_)) {
      if (target->folder_wd >= 0 && still_at_its_path(*target, unsafe)) {
        WatchEvent overflow;
        overflow.overflow = true;
        overflow.read_at = read_at;
        deliveries.push_back(Delivery{target, std::move(overflow)});
      } else {
        drop_folder_watch_locked(target);
        settle_and_rescan_locked(target, read_at, deliveries, unsafe);
      }
    }
    return;
  }
  auto found = uses_.find(event.wd);
  if (found == uses_.end()) return;
  const std::vector<std::shared_ptr<Target>> users = found->second;
  if ((event.mask & IN_IGNORED) != 0) {
    // The kernel ended the watch (its folder was deleted or unmounted): await every user again.
    uses_.erase(found);
    for (const auto& target : users) {
      if (target->folder_wd == event.wd) target->folder_wd = -1;
      if (target->ancestor_wd == event.wd) {
        target->ancestor_wd = -1;
        target->ancestor.clear();
      }
    }
    for (const auto& target : users) settle_and_rescan_locked(target, read_at, deliveries, unsafe);
    return;
  }
  const std::string_view name = event.len > 0
                                    ? std::string_view(event.name, ::strnlen(event.name, event.len))
                                    : std::string_view();
  for (const auto& target : users) {
    if (target->folder_wd == event.wd) {
      WatchEvent watch_event;
      watch_event.read_at = read_at;
      watch_event.paths.push_back(name.empty() ? target->folder
                                               : util::join_path(target->folder, name));
      deliveries.push_back(Delivery{target, std::move(watch_event)});
      if ((event.mask & kSelfEvents) == 0) continue;
      // The watch follows the folder's inode; the stored path may now name something else or
      // nothing at all.
      if (still_at_its_path(*target, unsafe)) continue;
      drop_folder_watch_locked(target);
      settle_and_rescan_locked(target, read_at, deliveries, unsafe);
    } else if (target->ancestor_wd == event.wd) {
      if ((event.mask & kSelfEvents) != 0) {
        drop_ancestor_watch_locked(target);
      } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) == 0 || name != target->awaited_child) {
        continue;
      }
      settle_and_rescan_locked(target, read_at, deliveries, unsafe);
    }
  }
}

// Tries every awaited or refused folder again, and checks that every watched one is still the
// folder its path names, and still not refused: a parent folder moved or replaced sends no
// event to the folder's own watch.
void Notifier::check_folders(MonoInstant now) {
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(table_mutex_);
    UnsafeCheck unsafe;
    for (const auto& target : std::vector(targets_)) {
      if (target->folder_wd >= 0) {
        if (still_at_its_path(*target, unsafe)) continue;
        drop_folder_watch_locked(target);
      }
      settle_and_rescan_locked(target, now, deliveries, unsafe);
    }
  }
  deliver(deliveries);
}

void Notifier::handle_buffer(const char* buffer, ssize_t length, MonoInstant read_at) {
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(table_mutex_);
    UnsafeCheck unsafe;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      handle_event_locked(*event, read_at, deliveries, unsafe);
    }
  }
  deliver(deliveries);
}

// Calls the handlers one event at a time, in order; the events of one read share one batch.
void Notifier::deliver(std::vector<Delivery>& deliveries) {
  EventBatch batch;
  for (const auto& delivery : deliveries) {
    if (stopping_.load(std::memory_order_acquire)) return;
    {
      std::lock_guard dispatching(dispatch_mutex_);
      if (!delivery.target->live.load(std::memory_order_acquire)) continue;
      try {
        delivery.target->handler(delivery.event, batch);
      } catch (const std::exception& error) {
        std::cerr << "[watcher] " << error.what() << '\n';
      } catch (...) {
        std::cerr << "[watcher] unexpected error while handling an event\n";
      }
    }
    // Let a watch that is being dropped take the dispatch mutex before the next event.
    while (removers_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  }
}

void Notifier::run() {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
  std::array<pollfd, 2> fds{pollfd{inotify_fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
  MonoInstant next_check = MonoClock::now() + std::chrono::milliseconds(
                                                  check_period_ms_.load(std::memory_order_relaxed));
  for (;;) {
    // With no folder at all the thread sleeps until an event or a wake-up.
    int timeout = -1;
    if (any_target()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_check - MonoClock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 60 * 60 * 1000));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::cerr << "[watcher] Cannot wait for events: " << util::os_error_text(errno) << '\n';
      return;
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] auto drained = ::read(wake_fd_, &count, sizeof count);
    }
    const MonoInstant now = MonoClock::now();
    if (now >= next_check) {
      check_folders(now);
      next_check =
          now + std::chrono::milliseconds(check_period_ms_.load(std::memory_order_relaxed));
    }
    if (fds[0].revents == 0) continue;
    ssize_t length = ::read(inotify_fd_, buffer.data(), buffer.size());
    if (length < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::cerr << "[watcher] Cannot read events: " << util::os_error_text(errno) << '\n';
      return;
    }
    handle_buffer(buffer.data(), length, MonoClock::now());
    if (!pause_after_events()) return;
  }
}

// While files are being written or organized, events come one at a time. A short pause after
// handling a read lets the next ones gather, so one read (and one settings read) serves many,
// and the threads doing the file work do not have to wake this one for every event. The first
// event after a quiet spell is still handled at once; a stop request ends the pause at once.
bool Notifier::pause_after_events() {
  for (;;) {
    if (stopping_.load(std::memory_order_acquire)) return false;
    pollfd wake{wake_fd_, POLLIN, 0};
    const int ready = ::poll(&wake, 1, kEventGatherMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    // A wake-up that is not a stop (a folder added meanwhile) is seen by the next wait.
    return !stopping_.load(std::memory_order_acquire);
  }
}

std::expected<std::unique_ptr<FolderWatch>, FolderWatch::Error> FolderWatch::open(
    Notifier& notifier, const std::string& folder, Handler handler,
    const util::UnsafeFolders* unsafe) {
  auto target = notifier.add(folder, std::move(handler), unsafe);
  if (!target) return std::unexpected(target.error());
  return std::unique_ptr<FolderWatch>(new FolderWatch(notifier, std::move(*target)));
}

FolderWatch::FolderWatch(Notifier& notifier, std::shared_ptr<Notifier::Target> target)
    : notifier_(&notifier), target_(std::move(target)) {}

FolderWatch::~FolderWatch() { notifier_->remove(target_); }

bool FolderWatch::watching() const { return notifier_->watching(*target_); }

bool FolderWatch::refused() const { return notifier_->refused(*target_); }

// ---------------------------------------------------------------------------------------------
// Processing thread

namespace {

// Whether the file's folder is still watched in an automatic mode. When the folder list cannot
// be read, there is nothing to judge by and the file goes on.
bool folder_still_automatic(const std::string& path, const db::KeptSnapshot& tables) {
  auto parent = util::path_parent(path);
  if (!parent) return true;
  const auto& folders = tables.folders;
  if (!folders) return true;
  const std::string parent_key = normalized_path_key(util::to_utf8_lossy(*parent));
  for (const auto& folder : *folders) {
    if (normalized_path_key(folder.path) != parent_key) continue;
    return folder.enabled && folder.mode != "paused" && folder.mode != "manual";
  }
  return false;
}

// An entry queued by an event read before the path's latest undo must not move the file again.
bool queued_before_undo(const ProcessingShared& shared, const PendingFile& file) {
  // A file queued at second 10 and undone at 12 is dropped here; queued again at 20, it goes
  // through. The undo entry is only read here, and within_undo_window removes it once it is old.
  return shared.recent_moves->with([&](RecentMovesMap& map) {
    auto found = map.find(util::to_utf8_lossy(file.path));
    return found != map.end() && file.queued_at < found->second;
  });
}

std::string destination_folder_text(const std::string& destination, const std::string& source) {
  if (auto parent = util::path_parent(destination)) return util::to_utf8_lossy(*parent);
  return parent_text(source);
}

struct Batch {
  int count = 0;
  std::string last_file;
  std::string last_rule;
  std::string last_folder;
  // "file-organized" payloads, sent once the pass's moves are confirmed in the log, so that the
  // windows reloading on them find the rows.
  std::vector<std::string> events;
};

void report_organized(const std::string& path, const rules::Organized& done, Batch& batch) {
  std::string file = name_text(path);
  std::string rule = util::to_utf8_lossy(done.rule.name);
  std::string folder = destination_folder_text(done.destination, path);
  const nlohmann::json payload = {
      {"destination", util::to_utf8_lossy(done.destination)},
      {"destination_folder", folder},
      {"file", file},
      {"rule", rule},
      {"success", true},
  };
  batch.last_file = std::move(file);
  batch.last_rule = std::move(rule);
  batch.last_folder = std::move(folder);
  ++batch.count;
  batch.events.push_back(payload.dump());
}

void report_failed(const std::string& path, const std::string& error, Batch& batch) {
  nlohmann::json payload = {
      {"error", util::to_utf8_lossy(error)},
      {"file", util::to_utf8_lossy(path)},
      {"success", false},
  };
  batch.events.push_back(payload.dump());
}

// The first wait before a file left in place is tried again without a change.
std::chrono::seconds first_retry_wait() {
  return std::max(kMinRetryWait, std::chrono::seconds(current_grace_seconds()));
}

std::string folder_text(const std::string& path) {
  auto parent = util::path_parent(path);
  return parent ? util::to_utf8_lossy(*parent) : std::string();
}

// Remembers a file left in place after an attempt that ended with `outcome`, and answers whether
// that attempt ended as the one before it (a repeat, which is reported no more).
bool remember_left_in_place(const ProcessingShared& shared, const PendingFile& file,
                            const FileSignature& signature, const std::string& outcome,
                            std::optional<uint64_t> generation, MonoInstant now) {
  SettledFile left;
  left.path = file.path;
  left.folder = folder_text(file.path);
  left.signature = signature;
  left.outcome = outcome;
  left.ignore_version = ignore::kept_kavroignore(left.folder).version;
  const std::chrono::seconds first_wait = first_retry_wait();
  return shared.settled->with([&](SettledMap& map) {
    auto [entry, added] = map.try_emplace(normalized_path_key(file.path));
    SettledFile& kept = entry->second;
    const bool repeat = !added && kept.signature == signature && kept.outcome == outcome;
    left.wait = repeat ? std::min(kept.wait * 2, kMaxRetryWait) : first_wait;
    left.tables_generation = generation.value_or(added ? 0 : kept.tables_generation);
    left.retry_at = now + left.wait;
    kept = std::move(left);
    return repeat;
  });
}

// A due file that went past the first checks: either its outcome is known without a move, or
// it waits in the pass's batch of moves.
struct Judged {
  PendingFile file;
  std::string settled_key;
  FileSignature signature;
  std::optional<rules::FileResult> outcome;  // absent: its move waits in the batch
};

// Checks a due file once more and judges it. Absent when it is dropped without an outcome.
std::optional<Judged> judge_due_file(const ProcessingShared& shared, const PendingFile& file,
                                     rules::MoveBatch& moves) {
  std::string settled_key = normalized_path_key(file.path);
  auto status = regular_file_status(file.path);
  if (!status) {
    forget_settled(shared.settled, settled_key);
    return std::nullopt;
  }
  const FileSignature signature = signature_of(*status);
  if (queued_before_undo(shared, file)) return std::nullopt;
  // Unchanged since a pass left it, and not brought back for a new attempt: nothing to do.
  const bool unchanged = shared.settled->with([&](SettledMap& map) {
    auto found = map.find(settled_key);
    if (found == map.end()) return false;
    if (found->second.signature == signature && !found->second.retry_queued) return true;
    found->second.retry_queued = false;
    return false;
  });
  if (unchanged) return std::nullopt;

  const db::KeptSnapshot tables = db::kept_snapshot();
  if (!folder_still_automatic(file.path, tables)) {
    // Not tried again by time: the watch set-up lists the folder when it is automatic again.
    forget_settled(shared.settled, settled_key);
    return std::nullopt;
  }
  auto outcome = moves.add(file.path, rules::Described{&*status, false, &tables, "[watcher] "});
  return Judged{file, std::move(settled_key), signature, std::move(outcome)};
}

// Takes in what organizing a judged file came to.
void settle_judged(const ProcessingShared& shared, const Judged& judged,
                   const rules::FileResult& result, std::optional<uint64_t> generation,
                   MonoInstant now, Batch& batch) {
  const PendingFile& file = judged.file;
  if (result.outcome == rules::FileOutcome::kMoved) {
    forget_settled(shared.settled, judged.settled_key);
    report_organized(file.path, *result.organized, batch);
    return;
  }
  const bool failed = result.outcome == rules::FileOutcome::kFailed;
  if (failed && rules::source_vanished(file.path)) {
    // Moved away while it was handled (a clean of the same folder): no failure of its own.
    forget_settled(shared.settled, judged.settled_key);
    return;
  }
  // The file stays where it is: remember it as it was, and when to try it again.
  const bool repeat = remember_left_in_place(
      shared, file, judged.signature, failed ? result.error : std::string(), generation, now);
  if (failed && !repeat) report_failed(file.path, result.error, batch);
}

// The judged files of a pass not yet settled, and the batch their moves wait in.
struct JudgedBatch {
  std::vector<Judged> judged;
  rules::MoveBatch moves;
};

// Moves the batch and settles its files in queue order. When a move's row could not be written
// the pass stops: answers the storage error, and moves the files from the one that stopped it
// on (none of which moved) to `unsettled`.
std::optional<std::string> settle_batch(const ProcessingShared& shared, JudgedBatch& pending,
                                        rules::OrganizePass& organizing,
                                        std::optional<uint64_t> generation, MonoInstant now,
                                        Batch& batch, std::vector<Judged>& unsettled) {
  const std::vector<rules::FileResult> results = pending.moves.move_all(organizing);
  std::size_t next_result = 0;
  std::optional<std::string> stopped;
  for (auto& judged : pending.judged) {
    if (stopped) {
      unsettled.push_back(std::move(judged));
      continue;
    }
    if (judged.outcome) {
      settle_judged(shared, judged, *judged.outcome, generation, now, batch);
      continue;
    }
    // The batch answers each of its files up to the one whose row could not be written.
    const rules::FileResult* result =
        next_result < results.size() ? &results[next_result++] : nullptr;
    if (result == nullptr || result->outcome == rules::FileOutcome::kLogFailed) {
      stopped = result != nullptr ? result->error : std::string("the pass stopped");
      unsettled.push_back(std::move(judged));
      continue;
    }
    settle_judged(shared, judged, *result, generation, now, batch);
  }
  pending.judged.clear();
  return stopped;
}

// The error that stopped the last pass that stopped; emptied by a pass that organized a file.
Guarded<std::string> g_last_stop;

// The pass stopped on the database: the files it did not reach wait in the queue, due at once,
// for a later pass. A path queued again meanwhile keeps its newer entry.
void put_back_unprocessed(const ProcessingShared& shared, std::vector<Judged> unsettled,
                          std::vector<PendingFile> unjudged, const std::string& error) {
  std::vector<PendingFile> files;
  files.reserve(unsettled.size() + unjudged.size());
  for (auto& judged : unsettled) files.push_back(std::move(judged.file));
  for (auto& file : unjudged) files.push_back(std::move(file));
  const std::size_t count = files.size();
  shared.pending->with([&](PendingQueue& queue) { queue.put_back(std::move(files)); });
  // One line when the failure starts, not one per pass while the database stays unusable.
  const bool repeated = g_last_stop.with([&](std::string& last) {
    const bool same = last == error;
    last = error;
    return same;
  });
  if (repeated) return;
  std::cerr << "[watcher] organizing stopped: " << error << "; " << count
            << " files wait in the queue\n";
}

void announce_batch(AppHandle& app, const ProcessingShared& shared, const Batch& batch) {
  // Stored before the notification is shown, so this pass's folder is already in place for
  // whatever reacts to it. With several files, the folder of the last one organized is kept.
  shared.pending_open_folder->with(
      [&](std::optional<std::string>& slot) { slot = batch.last_folder; });
  std::string body = batch.count == 1 ? batch.last_file + " → " + batch.last_rule
                                      : "Organized " + std::to_string(batch.count) + " files";
  try {
    app.notify(std::string(kBatchTitle), body);
  } catch (...) {
    // A notification that cannot be shown changes nothing that was organized.
  }
}

}  // namespace

void queue_due_retries(const ProcessingShared& shared, MonoInstant now,
                       std::optional<uint64_t> tables_generation) {
  struct Candidate {
    std::string key;
    std::string folder;
    uint64_t ignore_version;
    bool due;
  };
  std::vector<Candidate> candidates = shared.settled->with([&](SettledMap& map) {
    std::vector<Candidate> found;
    for (const auto& [key, left] : map) {
      if (left.retry_queued) continue;
      const bool due = now >= left.retry_at ||
                       (tables_generation && *tables_generation != left.tables_generation);
      found.push_back(Candidate{key, left.folder, left.ignore_version, due});
    }
    return found;
  });
  if (candidates.empty()) return;
  // Each folder's ignore file is looked at once, outside every lock.
  std::unordered_map<std::string, uint64_t> ignore_versions;
  for (auto& candidate : candidates) {
    if (candidate.due) continue;
    auto [version, added] = ignore_versions.try_emplace(candidate.folder, 0);
    if (added) version->second = ignore::kept_kavroignore(candidate.folder).version;
    candidate.due = version->second != candidate.ignore_version;
  }
  std::vector<PendingFile> retries = shared.settled->with([&](SettledMap& map) {
    std::vector<PendingFile> queued;
    for (const auto& candidate : candidates) {
      if (!candidate.due) continue;
      auto found = map.find(candidate.key);
      if (found == map.end() || found->second.retry_queued) continue;
      found->second.retry_queued = true;
      queued.push_back(PendingFile{found->second.path, now, now});
    }
    return queued;
  });
  if (retries.empty()) return;
  shared.pending->with([&](PendingQueue& queue) { queue.put_back(std::move(retries)); });
}

int process_pass(AppHandle& app, const ProcessingShared& shared, MonoInstant now) {
  return run_pass(app, shared, now).organized;
}

PassReport run_pass(AppHandle& app, const ProcessingShared& shared, MonoInstant now) {
  // Reads the settings, rules and folders again when they changed: the files left in place
  // that depend on them come back, and the folder events' reader gets the current settings.
  auto refreshed = db::refresh_kept_tables();
  const std::optional<uint64_t> generation =
      refreshed ? std::optional<uint64_t>(*refreshed) : std::nullopt;
  queue_due_retries(shared, now, generation);
  auto due = shared.pending->with([&](PendingQueue& queue) { return queue.take_due(now); });
  Batch batch;
  PassReport report;
  {
    // The files are judged in queue order and their moves made in batches; each batch writes
    // the rows of its moves in one transaction before the first of them moves.
    rules::OrganizePass organizing;
    JudgedBatch pending;
    std::vector<Judged> unsettled;
    std::optional<std::string> stopped;
    std::size_t next = 0;
    while (!stopped && next < due.size()) {
      if (auto judged = judge_due_file(shared, due[next], pending.moves)) {
        pending.judged.push_back(std::move(*judged));
      }
      ++next;
      if (pending.moves.full() || next == due.size()) {
        stopped = settle_batch(shared, pending, organizing, generation, now, batch, unsettled);
      }
    }
    if (stopped) {
      std::vector<PendingFile> unjudged(due.begin() + static_cast<std::ptrdiff_t>(next), due.end());
      report.stopped_on_storage = true;
      report.put_back = unsettled.size() + unjudged.size();
      put_back_unprocessed(shared, std::move(unsettled), std::move(unjudged), *stopped);
    }
    organizing.finish();
  }
  for (const auto& payload : batch.events) emit_ignoring_failure(app, "file-organized", payload);
  if (batch.count > 0) announce_batch(app, shared, batch);
  if (!report.stopped_on_storage && batch.count > 0) {
    g_last_stop.with([](std::string& last) { last.clear(); });
  }
  report.organized = batch.count;
  return report;
}

// Keeps only a pointer to the app, which must therefore outlive this thread.
ProcessingThread::ProcessingThread(AppHandle& app, ProcessingShared shared)
    : app_(&app), shared_(std::move(shared)) {
  thread_ = std::thread([this] { processing_loop(); });
}

ProcessingThread::~ProcessingThread() {
  {
    // The flag is set under the mutex; otherwise the notification could fall between the loop's
    // check and its wait, and be missed until the timeout. A pass already running is finished
    // before the join returns.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProcessingThread::processing_loop() {
  // After a rested pass that organized files the next one starts at once, so the files that
  // arrived while it ran (the rest of a burst) do not wait out another rest. That pass rests
  // after it whatever it found: files moved back and forth between two watched folders by their
  // rules never keep the thread busy.
  bool at_once = false;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      const auto rest = at_once ? std::chrono::milliseconds(0) : std::chrono::milliseconds(500);
      if (wake_.wait_for(lock, rest, [this] { return stopping_; })) return;
    }
    const bool rested = !at_once;
    at_once = false;
    try {
      at_once = process_pass(*app_, shared_, MonoClock::now()) > 0 && rested;
    } catch (const std::exception& error) {
      std::cerr << "[watcher] " << error.what() << '\n';
    } catch (...) {
      std::cerr << "[watcher] unexpected error while organizing files\n";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// FolderWatcher

FolderWatcher::FolderWatcher(SharedRecentMoves recent_moves,
                             SharedPendingOpenFolder pending_open_folder, TooltipUpdate tooltip)
    : pending_(std::make_shared<Guarded<PendingQueue>>()),
      manual_files_(std::make_shared<Guarded<std::set<std::string>>>()),
      recent_moves_(std::move(recent_moves)),
      pending_open_folder_(std::move(pending_open_folder)),
      settled_(std::make_shared<Guarded<SettledMap>>()),
      tooltip_(std::move(tooltip)) {}

std::unique_ptr<FolderWatcher> FolderWatcher::create(SharedRecentMoves recent_moves,
                                                     SharedPendingOpenFolder pending_open_folder,
                                                     TooltipUpdate tooltip) {
  return std::make_unique<FolderWatcher>(std::move(recent_moves), std::move(pending_open_folder),
                                         std::move(tooltip));
}

// The watches end first, so no event thread is still queueing files when the processing thread is
// joined.
FolderWatcher::~FolderWatcher() {
  drop_watches();
  thread_.reset();
}

// The binding has its own copy of the folder text and shares the queue, sets and maps with this
// object, so a watch's handler needs no pointer back to it. The app pointer is copied as it is
// now, which is why watch_folders sets app_ before it binds anything.
FolderBinding FolderWatcher::binding(const std::string& folder, bool is_manual) const {
  return FolderBinding{app_,          folder,        is_manual, pending_,
                       manual_files_, recent_moves_, settled_,  tooltip_};
}

ProcessingShared FolderWatcher::processing_shared() const {
  return ProcessingShared{pending_, pending_open_folder_, recent_moves_, settled_};
}

Result<void> FolderWatcher::watch_folders(AppHandle& app) {
  app_ = &app;
  auto folders = db::get_watched_folders();
  if (!folders) {
    std::cerr << "[watcher] Cannot read the watched folders: " << folders.error() << '\n';
    start(app);
    return fail(folders.error());
  }
  std::optional<std::string> first_error;
  // Read once for every folder of this set-up.
  const util::UnsafeFolders unsafe = util::UnsafeFolders::current();
  for (const auto& folder : *folders) {
    if (!folder.enabled || folder.mode == "paused") continue;
    FolderBinding bound = binding(folder.path, folder.mode == "manual");
    // The watch comes first, so that a file created while the folder is listed is not missed.
    auto watch = open_watch(
        folder.path,
        [bound](const WatchEvent& event, EventBatch& batch) {
          on_folder_event(bound, event, batch);
        },
        unsafe);
    if (!watch) {
      std::cerr << "[watcher] Cannot watch " << folder.path << ": " << watch.error().text << '\n';
      if (!first_error) first_error = watch.error().text;
      continue;
    }
    if ((*watch)->watching()) {
      scan_folder(bound, MonoClock::now(), true, &unsafe);
    } else if ((*watch)->refused()) {
      // Files queued before (the folder was fine until a link replaced it) must not move now.
      forget_folder_files(bound);
    } else {
      // Awaited: it is watched and listed as soon as it appears.
      std::cerr << "[watcher] Skipping missing folder: " << folder.path << '\n';
    }
    watchers_.insert_or_assign(folder.path, std::move(*watch));
  }
  start(app);
  if (first_error) return fail(*first_error);
  return {};
}

// Every folder shares one notifier, made when the first folder is watched and kept for the
// watcher's life; when it cannot be made, the next set-up tries again.
std::expected<std::unique_ptr<FolderWatch>, WatchError> FolderWatcher::open_watch(
    const std::string& folder, FolderWatch::Handler handler, const util::UnsafeFolders& unsafe) {
  if (!notifier_) {
    auto opened = Notifier::open();
    if (!opened) return std::unexpected(opened.error());
    notifier_ = std::move(*opened);
    notifier_->set_check_period(missing_check_period_);
  }
  return FolderWatch::open(*notifier_, folder, std::move(handler), &unsafe);
}

// Waits for each watch thread to end. Queued and waiting files stay, and the processing thread
// goes on with the queue.
void FolderWatcher::drop_watches() { watchers_.clear(); }

void FolderWatcher::set_missing_folder_check_period(std::chrono::milliseconds period) {
  missing_check_period_ = period;
  if (notifier_) notifier_->set_check_period(period);
}

// Returns folder and name pairs for the waiting files that still exist and forgets the others. It
// works on a copy, so the set is not locked while the disk is asked.
std::vector<std::pair<std::string, std::string>> FolderWatcher::get_pending_files() {
  auto waiting = manual_files_->with([](std::set<std::string>& files) { return files; });
  std::vector<std::string> vanished;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& path : waiting) {
    if (!stat_following(path)) {
      vanished.push_back(path);
      continue;
    }
    auto parent = util::path_parent(path);
    auto name = util::path_file_name(path);
    if (!parent || !name) continue;
    pairs.emplace_back(util::to_utf8_lossy(*parent), util::to_utf8_lossy(*name));
  }
  // Removes only the vanished paths instead of writing the copy back, so files reported in the
  // meantime are kept.
  manual_files_->with([&](std::set<std::string>& files) {
    for (const auto& path : vanished) files.erase(path);
  });
  update_tray_tooltip();
  return pairs;
}

// Does nothing until watch_folders has set the app, or when there is no tooltip callback.
void FolderWatcher::update_tray_tooltip() {
  if (app_ == nullptr || !tooltip_) return;
  const std::size_t count =
      manual_files_->with([](std::set<std::string>& files) { return files.size(); });
  tooltip_(*app_, count);
}

void FolderWatcher::flush_manual_to_pending(const std::string& folder_path) {
  std::vector<std::string> selected = manual_files_->with([&](std::set<std::string>& files) {
    std::vector<std::string> taken;
    for (auto entry = files.begin(); entry != files.end();) {
      if (!in_folder(*entry, folder_path)) {
        ++entry;
        continue;
      }
      taken.push_back(*entry);
      entry = files.erase(entry);
    }
    return taken;
  });
  update_tray_tooltip();
  // Flushing is the user's request to organize these files, whatever an earlier pass decided.
  settled_->with([&](SettledMap& map) {
    for (const auto& path : selected) map.erase(normalized_path_key(path));
  });
  const auto grace = std::chrono::seconds(current_grace_seconds());
  const MonoInstant now = MonoClock::now();
  pending_->with([&](PendingQueue& queue) {
    for (auto& path : selected) queue.replace(PendingFile{std::move(path), now + grace, now});
  });
}

// Forgets the folder's queued and waiting files but leaves its watch open, so a later event can
// bring a file back. A file that a running pass has already taken is not affected.
void FolderWatcher::forget_folder(const std::string& folder_path) {
  pending_->with([&](PendingQueue& queue) { queue.remove_in_folder(folder_path); });
  forget_waiting(folder_path);
}

// Queued files are left alone; only the waiting set and the tooltip count change.
void FolderWatcher::forget_waiting(const std::string& folder_path) {
  manual_files_->with([&](std::set<std::string>& files) {
    std::erase_if(files, [&](const std::string& path) { return in_folder(path, folder_path); });
  });
  update_tray_tooltip();
}

// Later calls keep the running thread, and with it the app that was given first.
void FolderWatcher::start(AppHandle& app) {
  if (thread_) return;
  thread_ = std::make_unique<ProcessingThread>(app, processing_shared());
}

std::vector<std::string> FolderWatcher::watched_folders() const {
  std::vector<std::string> folders;
  for (const auto& [folder, watch] : watchers_) {
    if (watch->watching()) folders.push_back(folder);
  }
  return folders;
}

std::vector<std::string> FolderWatcher::awaited_folders() const {
  std::vector<std::string> folders;
  for (const auto& [folder, watch] : watchers_) {
    if (!watch->watching() && !watch->refused()) folders.push_back(folder);
  }
  return folders;
}

std::vector<std::string> FolderWatcher::refused_folders() const {
  std::vector<std::string> folders;
  for (const auto& [folder, watch] : watchers_) {
    if (watch->refused()) folders.push_back(folder);
  }
  return folders;
}

// A copy made under the lock; entries can be taken or replaced as soon as it returns.
std::vector<PendingFile> FolderWatcher::pending_files() const {
  return pending_->with([](const PendingQueue& queue) { return queue.entries(); });
}

std::vector<std::string> FolderWatcher::waiting_files() const {
  return manual_files_->with(
      [](const std::set<std::string>& files) { return std::vector(files.begin(), files.end()); });
}

}  // namespace kavro::watcher
