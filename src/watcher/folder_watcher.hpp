#pragma once
// The folder watcher: one non-recursive inotify watch per watched folder, all on one inotify
// instance read by one event thread; the quiet-period queue of `PendingFile` for automatic folders;
// the set of files waiting in manual folders; and the processing thread that organizes due files
// every 500 ms.
//
// Threading contract:
// - `watch_folders`, `drop_watches`, `get_pending_files`, `update_tray_tooltip`,
//   `flush_manual_to_pending`, `forget_folder` and `forget_waiting` run on the event-loop thread
//   under the AppState watcher lock that the caller holds.
// - The event thread and the processing thread never take the AppState watcher lock and never
//   wait for the main loop; the inner values (queue, waiting set, recent moves, pending-folder
//   slot, settled files) are each locked alone, for a short section without file-system or
//   database work.
// - Dropping a watch waits until its handler is not running; the event thread goes on for the
//   other folders. A handler may wait for the database connection, so drop watches (and call
//   `watch_folders`) without holding the connection.
// - The application handle given to `watch_folders` must outlive the watcher.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/app_handle.hpp"
#include "util/result.hpp"
#include "util/unsafe_folders.hpp"
#include "watcher/shared_state.hpp"

struct inotify_event;

namespace kavro::watcher {

// The events every watch asks for: IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE, IN_OPEN,
// IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE, IN_DELETE_SELF and IN_MOVE_SELF.
inline constexpr uint32_t kWatchEvents = 0xFEE;

// How long an event thread lets further events gather after handling a read.
inline constexpr int kEventGatherMilliseconds = 2;

// The 5-second window after an undo during which events for the path are not acted on.
inline constexpr std::chrono::seconds kUndoQuietWindow{5};

// A grace period is used clamped to [0, 10 years], so the due instant is always representable.
inline constexpr int64_t kMaxGraceSeconds = int64_t{10} * 366 * 24 * 60 * 60;
int64_t clamp_grace_seconds(int64_t seconds);

struct PendingFile {
  std::string path;         // the watched folder's stored path joined with the file name
  MonoInstant ready_at{};   // the instant of its last event plus the grace period
  MonoInstant queued_at{};  // when the event that queued it was read
};

// Paths are compared component by component: doubled separators, a trailing separator and "."
// components make no difference.
std::string normalized_path_key(std::string_view path);
bool same_path(std::string_view a, std::string_view b);

// The quiet-period queue in insertion order, with an index so that the replacement rule does
// not scan the whole queue for every event.
class PendingQueue {
 public:
  // Removes every entry for `path` and appends the new one.
  void replace(PendingFile file);
  // Removes and returns, in queue order, every entry due at or before `now`.
  std::vector<PendingFile> take_due(MonoInstant now);
  // Puts entries taken by a pass that stopped back at the front, in their order; a path that
  // was queued again meanwhile keeps its newer entry.
  void put_back(std::vector<PendingFile> files);
  // Removes every entry whose parent folder is `folder`.
  void remove_in_folder(std::string_view folder);
  // Puts a file back that a pass could not handle, unless an event queued it again meanwhile.
  void put_back(PendingFile file);
  std::vector<PendingFile> entries() const;
  std::size_t size() const { return files_.size(); }

 private:
  std::list<PendingFile> files_;
  std::unordered_map<std::string, std::list<PendingFile>::iterator> index_;
};

using SharedPending = std::shared_ptr<Guarded<PendingQueue>>;
// Full paths (as text) of files waiting in manual folders; its size is the waiting count.
using SharedManualFiles = std::shared_ptr<Guarded<std::set<std::string>>>;

// What identifies a file for the watcher: an event that leaves all of these as they were (the
// write test's own open and close) does not bring back a file that a pass left in place. The
// change time moves with every write, chmod or rename, so a chmod restarts the grace period.
struct FileSignature {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileSignature&) const = default;
};

// The shortest and the longest wait before a file left in place is tried again when nothing it
// depends on has changed: one grace period but at least the minimum, doubling after every
// attempt that ends the same way, up to the maximum.
inline constexpr std::chrono::seconds kMinRetryWait{60};
inline constexpr std::chrono::seconds kMaxRetryWait{3600};

// A file that a pass left where it was (skipped, or failed), and what may make it worth a new
// attempt: a change of the file itself (its signature), of the rules, settings or folders
// (`tables_generation`, see db::refresh_kept_tables), of its folder's ignore file
// (`ignore_version`), or the time (`retry_at`).
struct SettledFile {
  std::string path;    // as queued
  std::string folder;  // its parent folder as text, whose ignore file it depends on
  FileSignature signature;
  std::string outcome;  // the error text; empty when the engine left it without an error
  uint64_t tables_generation = 0;
  uint64_t ignore_version = 0;
  MonoInstant retry_at{};
  std::chrono::seconds wait{};
  bool retry_queued = false;  // back in the queue, waiting for its pass
};
// Keyed by `normalized_path_key`.
using SettledMap = std::unordered_map<std::string, SettledFile>;
using SharedSettledFiles = std::shared_ptr<Guarded<SettledMap>>;

// One notifier event as the handler sees it.
struct WatchEvent {
  std::vector<std::string> paths;  // the full paths the event names, in order
  bool overflow = false;           // the kernel's queue overflowed; no path named
  MonoInstant read_at{};           // when the event thread read it
  // The folder is refused from now on (a symbolic link leads it into the home or a temporary
  // folder): what it queued or keeps waiting must not be organized. No path named.
  bool refused = false;
};

// The settings and the ignore file as read for the events of one read from the notifier (or
// one folder listing): they all happened at the same moment, so one reading serves them all.
// So do the unsafe folders that the listings of those events are judged by.
struct EventBatch {
  std::optional<int64_t> grace_seconds;
  std::optional<std::string> ignore_folder;
  std::vector<std::string> ignore_patterns;
  std::optional<util::UnsafeFolders> unsafe_folders;
};

// Sets the tray tooltip for a number of waiting files. The shell wires the tray's localized
// version; the default sets the English text through AppHandle::set_tray_tooltip.
using TooltipUpdate = std::function<void(AppHandle& app, std::size_t waiting)>;
std::string english_tooltip_text(std::size_t waiting);
void set_english_tooltip(AppHandle& app, std::size_t waiting);

// The system calls a watch goes through, replaceable in tests to inject ENOSPC, EACCES or
// EMFILE. Replace entries only while no watch is being set up.
struct InotifyCalls {
  int (*init1)(int flags);
  int (*add_watch)(int fd, const char* path, uint32_t mask);
};
InotifyCalls& inotify_calls();
InotifyCalls real_inotify_calls();

// What a watch failed with: the error number and the system's text for it.
struct WatchError {
  int error_number = 0;
  std::string text;
};

// One inotify instance for every watched folder, read by one thread, so the number of folders is
// bounded by the user's inotify watches and not by the much smaller number of instances (which
// every other program shares). A folder that does not exist (or is not a folder) is awaited: its
// nearest existing ancestor is watched for the name that leads to it, and every awaited folder
// is also tried again once per check period (for what no ancestor event shows, such as a link
// whose target appears elsewhere). When an awaited folder appears it is watched and its handler
// receives an overflow event, so that what it already holds is listed. A watched folder that is
// deleted or moved away is awaited again in the same way; the periodic check also finds a
// folder whose parent was moved or replaced, which its own watch does not report.
//
// A folder that a symbolic link leads into the home folder, a folder holding it, "/" or a
// temporary folder (util::UnsafeFolders::stored_folder_refusal) is refused each time it would be
// watched: it is not watched, one line says why, its handler receives a `refused` event, and it
// is tried again like an awaited folder (its parent's events for its name, the periodic check).
//
// The reader thread does no database work of its own; it calls the handlers, one event at a
// time, under the dispatch mutex, taken alone.
class Notifier {
 public:
  using Handler = std::function<void(const WatchEvent&, EventBatch&)>;
  struct Target;

  static std::expected<std::unique_ptr<Notifier>, WatchError> open();
  ~Notifier();  // stops the reader thread (woken through an eventfd) and joins it
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches `folder`, or awaits it while it is missing or refused; fails when it exists and
  // cannot be watched (no permission, no watches left). `unsafe`, when given, is what a refusal
  // is judged by (read once by a caller adding many folders).
  std::expected<std::shared_ptr<Target>, WatchError> add(
      const std::string& folder, Handler handler, const util::UnsafeFolders* unsafe = nullptr);
  // Ends the target's watch; when it returns, its handler is not running and never runs again.
  void remove(const std::shared_ptr<Target>& target);
  // Whether the target's folder itself is watched (false while it is awaited or refused).
  bool watching(const Target& target) const;
  // Whether the target's folder is refused (see above).
  bool refused(const Target& target) const;
  void set_check_period(std::chrono::milliseconds period);

 private:
  struct Delivery;
  class UnsafeCheck;
  enum class Settled { kWatching, kAwaiting, kRefused, kFailed };
  Notifier(int inotify_fd, int wake_fd);
  void run();
  void wake();
  bool any_target() const;
  void handle_buffer(const char* buffer, ssize_t length, MonoInstant read_at);
  bool still_at_its_path(const Target& target, UnsafeCheck& unsafe) const;
  void check_folders(MonoInstant now);
  void deliver(std::vector<Delivery>& deliveries);
  bool pause_after_events();  // false when the reader is being stopped

  // These run with `table_mutex_` held.
  Settled settle_locked(const std::shared_ptr<Target>& target, int& error, UnsafeCheck& unsafe);
  void settle_and_rescan_locked(const std::shared_ptr<Target>& target, MonoInstant now,
                                std::vector<Delivery>& deliveries, UnsafeCheck& unsafe);
  bool note_refusal_locked(const std::shared_ptr<Target>& target);
  void use_locked(int wd, const std::shared_ptr<Target>& target);
  void unuse_locked(int wd, const std::shared_ptr<Target>& target);
  void drop_folder_watch_locked(const std::shared_ptr<Target>& target);
  void drop_ancestor_watch_locked(const std::shared_ptr<Target>& target);
  void handle_event_locked(const inotify_event& event, MonoInstant read_at,
                           std::vector<Delivery>& deliveries, UnsafeCheck& unsafe);

  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> check_period_ms_;
  // Guards `uses_`, `targets_` and every target's watch fields.
  mutable std::mutex table_mutex_;
  // Watch descriptor to the targets that use it (as their folder or as their awaited
  // folder's ancestor). Two stored spellings of one folder share one descriptor.
  std::unordered_map<int, std::vector<std::shared_ptr<Target>>> uses_;
  std::vector<std::shared_ptr<Target>> targets_;
  // Held by the reader while one handler runs; `remove` takes it to wait that handler out.
  std::mutex dispatch_mutex_;
  std::atomic<int> removers_{0};
  std::thread thread_;
};

// How often awaited folders are tried again besides their ancestor's events, and watched ones
// checked against their paths.
inline constexpr std::chrono::seconds kAwaitedFolderCheckPeriod{60};

// One watched folder on the shared notifier. Destroying it ends its watch; its handler does
// not run after the destructor returns.
class FolderWatch {
 public:
  using Handler = Notifier::Handler;
  using Error = WatchError;
  // A folder that is missing or refused is awaited (see Notifier); other failures are returned.
  static std::expected<std::unique_ptr<FolderWatch>, Error> open(
      Notifier& notifier, const std::string& folder, Handler handler,
      const util::UnsafeFolders* unsafe = nullptr);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  // False while the folder is missing and awaited, or refused.
  bool watching() const;
  bool refused() const;

 private:
  FolderWatch(Notifier& notifier, std::shared_ptr<Notifier::Target> target);
  Notifier* notifier_;
  std::shared_ptr<Notifier::Target> target_;
};

// What one folder's handler is bound to.
struct FolderBinding {
  AppHandle* app = nullptr;
  std::string folder;  // the stored path
  bool is_manual = false;
  SharedPending pending;
  SharedManualFiles manual_files;
  SharedRecentMoves recent_moves;
  SharedSettledFiles settled;
  TooltipUpdate tooltip;
};

// The per-file steps for one path; `from_scan` marks the watch set-up's listing, which
// processes even a file that an earlier pass left in place.
void handle_new_file(const FolderBinding& binding, const std::string& path, MonoInstant now,
                     bool from_scan, EventBatch& batch);
// Runs the per-file steps for every path of the event; an overflow lists the folder again, and a
// refusal drops what the folder queued, keeps waiting or left in place.
void on_folder_event(const FolderBinding& binding, const WatchEvent& event, EventBatch& batch);
void on_folder_event(const FolderBinding& binding, const WatchEvent& event);
// Passes every regular file directly inside the folder through the per-file steps. A folder
// that is refused as it is opened (judged by `unsafe`, or by the unsafe folders of this moment)
// is not listed, and what it queued is dropped.
void scan_folder(const FolderBinding& binding, MonoInstant now, bool from_scan,
                 const util::UnsafeFolders* unsafe = nullptr);
// Drops the queued, waiting and left-in-place files of the binding's folder.
void forget_folder_files(const FolderBinding& binding);

// What the processing thread holds.
struct ProcessingShared {
  SharedPending pending;
  SharedPendingOpenFolder pending_open_folder;
  SharedRecentMoves recent_moves;
  SharedSettledFiles settled;
};

inline constexpr std::string_view kBatchTitle = "Kavro – click to open folder";

// One pass of the processing thread at the monotonic instant `now`: first queues the files
// left in place whose cause may be gone, then takes the due files, checks them, organizes them,
// reports them and raises one notification for the batch. When the database fails, the pass
// stops and the rest of its files go back to the queue. Answers the number of organized files.
int process_pass(AppHandle& app, const ProcessingShared& shared, MonoInstant now);

// What one pass came to. A pass stops at the first file whose move cannot be logged (the
// database is locked past its busy timeout or the disk is full): that file and every due file
// after it go back into the queue, unmoved, due at once.
struct PassReport {
  int organized = 0;
  bool stopped_on_storage = false;
  std::size_t put_back = 0;
};
PassReport run_pass(AppHandle& app, const ProcessingShared& shared, MonoInstant now);

// Queues again, due at `now`, every file left in place whose retry time has come or whose rules,
// settings, folders or ignore file changed since its last attempt.
void queue_due_retries(const ProcessingShared& shared, MonoInstant now,
                       std::optional<uint64_t> tables_generation);

// The processing thread: sleeps 500 ms, then runs one pass, until it is stopped; a rested pass
// that organized files is followed at once by one more.
class ProcessingThread {
 public:
  ProcessingThread(AppHandle& app, ProcessingShared shared);
  ~ProcessingThread();  // stops and joins; in the application it lives until the process ends
  ProcessingThread(const ProcessingThread&) = delete;
  ProcessingThread& operator=(const ProcessingThread&) = delete;

 private:
  void processing_loop();

  AppHandle* app_;
  ProcessingShared shared_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

class FolderWatcher {
 public:
  // An empty watcher: no watches, an empty queue and waiting set, no thread, no handle.
  FolderWatcher(SharedRecentMoves recent_moves, SharedPendingOpenFolder pending_open_folder,
                TooltipUpdate tooltip = set_english_tooltip);
  static std::unique_ptr<FolderWatcher> create(SharedRecentMoves recent_moves,
                                               SharedPendingOpenFolder pending_open_folder,
                                               TooltipUpdate tooltip = set_english_tooltip);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Watches every enabled folder that is not paused, each after listing what it holds. A folder
  // that is missing is logged and awaited: it is watched and listed when it appears. A folder
  // that is refused (see Notifier) is logged and awaited in the same way, and what it queued
  // before is dropped. A folder that cannot be watched is logged and skipped; the first such
  // error is returned after every folder was handled. The processing thread is started in every
  // case.
  Result<void> watch_folders(AppHandle& app);
  // Drops every watch; the event thread lives on for the next set-up.
  void drop_watches();
  // How often missing folders are tried again besides their parent folder's events.
  void set_missing_folder_check_period(std::chrono::milliseconds period);

  // (folder, file name) of every waiting file that still exists; drops the vanished ones.
  std::vector<std::pair<std::string, std::string>> get_pending_files();
  void update_tray_tooltip();
  // Moves the waiting files of `folder_path` into the queue with a full grace period.
  void flush_manual_to_pending(const std::string& folder_path);
  // Drops the queued and the waiting files of a folder that was removed.
  void forget_folder(const std::string& folder_path);
  // Drops the waiting files of a folder that left mode "manual" for "paused".
  void forget_waiting(const std::string& folder_path);
  // Starts the processing thread once.
  void start(AppHandle& app);

  // Read-only views for the commands and tests.
  std::vector<std::string> watched_folders() const;  // folders watched now
  std::vector<std::string> awaited_folders() const;  // missing folders watched for
  std::vector<std::string> refused_folders() const;  // refused folders watched for
  std::vector<PendingFile> pending_files() const;
  std::vector<std::string> waiting_files() const;
  bool processing_started() const { return thread_ != nullptr; }
  const SharedPending& pending() const { return pending_; }
  const SharedManualFiles& manual_files() const { return manual_files_; }
  ProcessingShared processing_shared() const;
  FolderBinding binding(const std::string& folder, bool is_manual) const;

 private:
  std::expected<std::unique_ptr<FolderWatch>, WatchError> open_watch(
      const std::string& folder, FolderWatch::Handler handler, const util::UnsafeFolders& unsafe);

  // Declared before the watches, which use it, so that it outlives them.
  std::unique_ptr<Notifier> notifier_;
  std::chrono::milliseconds missing_check_period_ = kAwaitedFolderCheckPeriod;
  std::map<std::string, std::unique_ptr<FolderWatch>> watchers_;
  SharedPending pending_;
  SharedManualFiles manual_files_;
  SharedRecentMoves recent_moves_;
  SharedPendingOpenFolder pending_open_folder_;
  std::unique_ptr<ProcessingThread> thread_;
  AppHandle* app_ = nullptr;
  SharedSettledFiles settled_;
  TooltipUpdate tooltip_;
};

}  // namespace kavro::watcher
