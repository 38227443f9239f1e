/*
 * Watches folders through inotify and runs the rules on new or changed files once a grace period
 * has passed. Each FolderWatch has a thread that passes events to handle_new_file, which queues
 * the path in the PendingQueue or, for a manual folder, adds it to the waiting files. A single
 * ProcessingThread takes the due entries about twice a second and checks each again before the
 * rules run. These threads share the queue, the waiting files, the undo times and the signatures
 * of settled files, and reach them under a guard.
 */
#include "watcher/folder_watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "db/db.hpp"
#include "ignore/ignore.hpp"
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

// Equal signatures are taken to mean an unchanged file: device and inode show a replaced file,
// size and modification time a rewritten one. Folders, sockets and missing files give nullopt.
std::optional<FileSignature> regular_file_signature(const std::string& path) {
  auto status = stat_following(path);
  if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
  return FileSignature{status->st_dev, status->st_ino, status->st_size,
                       int64_t{status->st_mtim.tv_sec} * 1'000'000'000 + status->st_mtim.tv_nsec};
}

// The grace period read at this moment; the default when the settings cannot be read.
int64_t current_grace_seconds() {
  auto settings = db::get_settings();
  return clamp_grace_seconds(settings ? settings->grace_period_seconds : kDefaultGraceSeconds);
}

// Reads the settings for the first file that needs them and reuses the value for the rest of the
// batch. A batch that queues nothing reads no settings, and a changed setting counts from the next
// batch.
int64_t batch_grace_seconds(EventBatch& batch) {
  if (!batch.grace_seconds) batch.grace_seconds = current_grace_seconds();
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

// True when a pass left the file in place and it has not changed since.
bool still_settled(const SharedSettledFiles& settled, const std::string& key,
                   const FileSignature& signature) {
  // Lookup and removal share one lock. A changed file loses its entry, so it is treated as new
  // from here on.
  return settled->with([&](auto& map) {
    auto found = map.find(key);
    if (found == map.end()) return false;
    if (found->second == signature) return true;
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

// Handles the folder's direct entries as if each had just had an event. The names are collected
// and the listing closed before any file is handled. A folder that cannot be opened is skipped
// silently.
void scan_folder(const FolderBinding& binding, MonoInstant now, bool from_scan) {
  if (util::has_nul(binding.folder)) return;
  DIR* listing = ::opendir(binding.folder.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> paths;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    paths.push_back(util::join_path(binding.folder, name));
  }
  ::closedir(listing);
  // One batch and one `now` serve the whole listing, so the settings are read at most once and the
  // queued files share one due time.
  EventBatch batch;
  for (const auto& path : paths) handle_new_file(binding, path, now, from_scan, batch);
}

void on_folder_event(const FolderBinding& binding, const WatchEvent& event, EventBatch& batch) {
  // from_scan is false here, so files that a pass has left in place stay settled unless they
  // changed. The scan uses a batch of its own, not the caller's.
  if (event.overflow) {
    // Events were lost: look at everything the folder holds instead.
    scan_folder(binding, event.read_at, false);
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

// Opens the inotify and stop descriptors and hands both to the new FolderWatch, whose destructor
// closes them; a failure before that closes what was already open. The thread starts in the
// constructor, so the handler can run before this returns.
std::expected<std::unique_ptr<FolderWatch>, FolderWatch::Error> FolderWatch::open(
    const std::string& folder, Handler handler) {
  if (util::has_nul(folder)) {
    return std::unexpected(Error{EINVAL, std::string(util::kNulInPath)});
  }
  int inotify_fd = inotify_calls().init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    int error = errno;
    return std::unexpected(Error{error, util::os_error_text(error)});
  }
  // IN_ONLYDIR: a path that is no longer a folder fails here instead of being watched.
  if (inotify_calls().add_watch(inotify_fd, folder.c_str(), kWatchEvents | IN_ONLYDIR) < 0) {
    // errno is saved first because close() can overwrite it.
    int error = errno;
    ::close(inotify_fd);
    return std::unexpected(Error{error, util::os_error_text(error)});
  }
  // The counter is written once, on destruction, and not read back, so the descriptor stays
  // readable and wakes whichever poll() comes next, in run() or in pause_after_events().
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    int error = errno;
    ::close(inotify_fd);
    return std::unexpected(Error{error, util::os_error_text(error)});
  }
  return std::unique_ptr<FolderWatch>(
      new FolderWatch(inotify_fd, stop_fd, folder, std::move(handler)));
}

FolderWatch::FolderWatch(int inotify_fd, int stop_fd, std::string folder, Handler handler)
    : inotify_fd_(inotify_fd),
      stop_fd_(stop_fd),
      folder_(std::move(folder)),
      handler_(std::move(handler)) {
  // Started in the body, after the initializers, because run() uses the descriptors, the folder
  // and the handler at once.
  thread_ = std::thread([this] { run(); });
}

// Waits for a running handler to finish, so the handler is not called after this returns; a
// handler must therefore not destroy its own watch. The descriptors are closed after the join, or
// the thread could poll a number that has been closed or reused.
FolderWatch::~FolderWatch() {
  const uint64_t one = 1;
  // The flag stops the thread between two events; the eventfd wakes it from poll().
  stopping_.store(true, std::memory_order_release);
  [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotify_fd_);
  ::close(stop_fd_);
}

void FolderWatch::run() {
  // Aligned because dispatch() reads inotify_event structures in place. An event takes at most 272
  // bytes (16 for the header, 256 for the longest name with its NUL), so one read has room for at
  // least 240.
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
  std::array<pollfd, 2> fds{pollfd{inotify_fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "[watcher] Cannot wait for events in " << folder_ << ": "
                << util::os_error_text(errno) << '\n';
      return;
    }
    // The stop descriptor is looked at first, so a stop request wins over events that are ready.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t length = ::read(inotify_fd_, buffer.data(), buffer.size());
    if (length < 0) {
      // EAGAIN means that there was nothing to read after all; the descriptor does not block, so
      // the thread goes back to poll().
      if (errno == EINTR || errno == EAGAIN) continue;
      std::cerr << "[watcher] Cannot read events in " << folder_ << ": "
                << util::os_error_text(errno) << '\n';
      return;
    }
    // One time stands for all events of this read. Grace periods and the undo window count from
    // it, not from the moment each file is handled.
    if (!dispatch(buffer.data(), length, MonoClock::now())) return;
    if (!pause_after_events()) return;
  }
}

// While files are being written or organized, events come one at a time. A short pause after
// handling a read lets the next ones gather, so one read (and one settings read) serves many,
// and the threads doing the file work do not have to wake this one for every event. The first
// event after a quiet spell is still handled at once; a stop request ends the pause at once.
bool FolderWatch::pause_after_events() {
  pollfd stop{stop_fd_, POLLIN, 0};
  for (;;) {
    // Only the stop descriptor is polled; file events gather in the kernel's queue meanwhile. A
    // signal starts the pause again at its full length.
    const int ready = ::poll(&stop, 1, kEventGatherMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    // Zero means that the pause ran out undisturbed. A stop request, or a poll error other than an
    // interruption, gives false and ends run().
    return ready == 0 && !stopping_.load(std::memory_order_acquire);
  }
}

// Calls the handler once per event; false when the watch is being dropped.
bool FolderWatch::dispatch(const char* buffer, ssize_t length, MonoInstant read_at) {
  // The batch lives for one read, so the settings and the ignore file are read again for the next
  // one.
  EventBatch batch;
  for (ssize_t offset = 0; offset < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
    // The length covers the name's padding: "a.txt" padded to 16 bytes makes an event of 32. The
    // offset moves on before the `continue` below, which would otherwise loop on the same event.
    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    if (stopping_.load(std::memory_order_acquire)) return false;
    // The kernel sends this when the watch itself has ended, for example because the folder was
    // deleted; it tells nothing about a file.
    if ((event->mask & IN_IGNORED) != 0) continue;
    WatchEvent watch_event;
    watch_event.read_at = read_at;
    // Tested before the name, because an overflow event has none and would otherwise pass for an
    // event on the folder itself.
    if ((event->mask & IN_Q_OVERFLOW) != 0) {
      watch_event.overflow = true;
    } else if (event->len > 0) {
      // The kernel pads names with NUL bytes; strnlen drops them and does not look past the event.
      watch_event.paths.push_back(util::join_path(
          folder_, std::string_view(event->name, ::strnlen(event->name, event->len))));
    } else {
      // An event without a name concerns the watched folder itself. handle_new_file drops it while
      // that path is not a regular file.
      watch_event.paths.push_back(folder_);
    }
    // An exception that left the thread would end the program. Caught here, it costs only this
    // event, and the rest of the read is still handled.
    try {
      handler_(watch_event, batch);
    } catch (const std::exception& error) {
      std::cerr << "[watcher] " << error.what() << '\n';
    } catch (...) {
      std::cerr << "[watcher] unexpected error while handling an event\n";
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Processing thread

namespace {

// Whether the file's folder is still watched in an automatic mode. When the folder list cannot
// be read, there is nothing to judge by and the file goes on.
bool folder_still_automatic(const std::string& path) {
  // A file can wait for minutes, and in that time its folder may have been removed, disabled,
  // paused or made manual; each of these leaves the file alone. Folders are compared by normalized
  // key, and the first match in the list decides.
  auto parent = util::path_parent(path);
  if (!parent) return true;
  auto folders = db::get_watched_folders();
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

// Totals of one pass. The texts describe the file organized last; announce_batch names the file
// and rule only when the count is one, but uses the folder for any count.
struct Batch {
  int count = 0;
  std::string last_file;
  std::string last_rule;
  std::string last_folder;
};

void report_organized(AppHandle& app, const std::string& path, const rules::Organized& done,
                      Batch& batch) {
  std::string file = name_text(path);
  std::string rule = util::to_utf8_lossy(done.rule.name);
  std::string folder = destination_folder_text(done.destination, path);
  // The payload copies the texts, so it must be built before they are moved into the batch.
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
  // Counted before the event is sent, so the notification includes the file even if the page
  // cannot be reached.
  ++batch.count;
  emit_ignoring_failure(app, "file-organized", payload.dump());
}

// Uses the same event name as a success, told apart by "success". Here "file" holds the whole
// path, while report_organized sends the name alone.
void report_failed(AppHandle& app, const std::string& path, const std::string& error) {
  nlohmann::json payload = {
      {"error", util::to_utf8_lossy(error)},
      {"file", util::to_utf8_lossy(path)},
      {"success", false},
  };
  emit_ignoring_failure(app, "file-organized", payload.dump());
}

// Repeats the checks that can change while a file waits: that it exists, was not undone, is not
// settled and still lies in an automatic folder.
void process_due_file(AppHandle& app, const ProcessingShared& shared, const PendingFile& file,
                      Batch& batch) {
  // Taken before the rules run. If the file changes while they do, the stored signature is the
  // older one, so the next event sees a difference and queues the file again.
  auto signature = regular_file_signature(file.path);
  if (!signature) return;
  if (queued_before_undo(shared, file)) return;
  const std::string settled_key = normalized_path_key(file.path);
  if (still_settled(shared.settled, settled_key, *signature)) return;
  if (!folder_still_automatic(file.path)) return;
  auto result = rules::process_file(file.path);
  // There are three outcomes: organized, left in place without an error, or failed. The last two
  // are both remembered below, so a failing file is not tried again and again while it stays the
  // same.
  if (result && result->has_value()) {
    report_organized(app, file.path, **result, batch);
    return;
  }
  // The file stays where it is: remember it as it was, so that only a change brings it back.
  shared.settled->with([&](auto& map) { map[settled_key] = *signature; });
  // A file that was left in place without an error is not reported.
  if (!result) report_failed(app, file.path, result.error());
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

// Runs one round over the due files and returns how many were organized. The queue is locked only
// while they are taken out, so the watch threads can go on queueing while the rules work.
int process_pass(AppHandle& app, const ProcessingShared& shared, MonoInstant now) {
  auto due = shared.pending->with([&](PendingQueue& queue) { return queue.take_due(now); });
  Batch batch;
  for (const auto& file : due) process_due_file(app, shared, file, batch);
  if (batch.count > 0) announce_batch(app, shared, batch);
  return batch.count;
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
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Gives true only for a stop; false means that half a second has passed. Queueing a file
      // does not wake the thread, so a due file can wait that long and, if a pass is running,
      // until it ends. The lock is released before the pass, so the destructor can set the flag
      // meanwhile.
      if (wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping_; })) {
        return;
      }
    }
    // An error ends this pass only; the next one runs as usual.
    try {
      process_pass(*app_, shared_, MonoClock::now());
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
      settled_(std::make_shared<Guarded<std::unordered_map<std::string, FileSignature>>>()),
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

// Opens a watch for each enabled folder that is not paused, then scans it. A missing folder is
// skipped and does not count as a failure; after another error the remaining folders are still
// tried and the first error is returned. Watches of folders no longer listed stay open, so
// drop_watches must come first when the list has shrunk.
Result<void> FolderWatcher::watch_folders(AppHandle& app) {
  app_ = &app;
  auto folders = db::get_watched_folders();
  if (!folders) {
    std::cerr << "[watcher] Cannot read the watched folders: " << folders.error() << '\n';
    // The processing thread runs even without a folder list, so files already queued, or flushed
    // later, are still taken.
    start(app);
    return fail(folders.error());
  }
  std::optional<std::string> first_error;
  for (const auto& folder : *folders) {
    if (!folder.enabled || folder.mode == "paused") continue;
    auto status = stat_following(folder.path);
    if (!status) {
      std::cerr << "[watcher] Skipping missing folder: " << folder.path << '\n';
      continue;
    }
    FolderBinding bound = binding(folder.path, folder.mode == "manual");
    // The watch comes first, so that a file created while the folder is listed is not missed.
    auto watch =
        FolderWatch::open(folder.path, [bound](const WatchEvent& event, EventBatch& batch) {
          on_folder_event(bound, event, batch);
        });
    if (!watch) {
      // The folder can vanish between the check above and this call, or the path may not be a
      // folder; both count as missing.
      if (watch.error().error_number == ENOENT || watch.error().error_number == ENOTDIR) {
        std::cerr << "[watcher] Skipping missing folder: " << folder.path << '\n';
        continue;
      }
      std::cerr << "[watcher] Cannot watch " << folder.path << ": " << watch.error().text << '\n';
      if (!first_error) first_error = watch.error().text;
      continue;
    }
    // A watch already held for this path is destroyed here, which waits for its thread to end.
    watchers_.insert_or_assign(folder.path, std::move(*watch));
    // A file created between the two steps can come both as an event and from the scan; the queue
    // and the waiting set each keep a path once, so it is not handled twice.
    scan_folder(bound, MonoClock::now(), true);
  }
  start(app);
  if (first_error) return fail(*first_error);
  return {};
}

// Waits for each watch thread to end. Queued and waiting files stay, and the processing thread
// goes on with the queue.
void FolderWatcher::drop_watches() { watchers_.clear(); }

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

// Moves a manual folder's waiting files to the queue. process_due_file still drops files whose
// folder is manual or paused, so the folder must be in an automatic mode by the time they are due.
void FolderWatcher::flush_manual_to_pending(const std::string& folder_path) {
  // Selected and removed under one lock, so two flushes at once cannot both take the same file.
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
  settled_->with([&](auto& map) {
    for (const auto& path : selected) map.erase(normalized_path_key(path));
  });
  // The grace period counts from the flush, not from when the file was first seen: with 60
  // seconds, a file that has waited an hour is due one minute from now.
  const auto grace = std::chrono::seconds(current_grace_seconds());
  const MonoInstant now = MonoClock::now();
  pending_->with([&](PendingQueue& queue) {
    // The paths are moved out here, so the settled entries had to be cleared first.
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

// Lists the folders that have a watch now, as written in the folder list, so skipped and failed
// ones are absent unless an earlier watch is still held.
std::vector<std::string> FolderWatcher::watched_folders() const {
  std::vector<std::string> folders;
  for (const auto& [folder, watch] : watchers_) folders.push_back(folder);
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
