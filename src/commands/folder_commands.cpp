// Watched folders, their modes and the watches built from them.
#include <filesystem>
#include <system_error>

#include "app/app_state.hpp"
#include "commands/commands.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace kavro::commands {
namespace {

// Changes the list of watched folders and keeps the live watcher in step with it. A change goes to
// storage first; then, under the watcher's mutex, the watches are dropped and built again from
// what storage holds. With a null state the watcher part is skipped, and a failed rebuild after a
// stored change is not reported, since the change itself stands. Manual scans and the queries for
// pending files and the pending open folder are answered here too.
bool is_folder_mode(const std::string& mode) {
  return mode == "silent" || mode == "manual" || mode == "paused";
}

// Searches the whole list by id. A storage failure looks the same as an unknown id, so callers
// take an empty result as "no queued files to handle", not as an error.
std::optional<db::WatchedFolder> find_folder(int64_t id) {
  auto folders = db::get_watched_folders();
  if (!folders) return std::nullopt;
  for (const auto& folder : *folders)
    if (folder.id == id) return folder;
  return std::nullopt;
}

// Drops every watch and sets them up again from storage; the caller holds the watcher lock.
Result<void> rebuild_locked(AppHandle& handle, watcher::FolderWatcher& folder_watcher) {
  folder_watcher.drop_watches();
  return folder_watcher.watch_folders(handle);
}

// Takes the watcher lock itself; code that already holds it calls rebuild_locked instead.
Result<void> rebuild_watches(AppHandle& handle, AppState* state) {
  if (state == nullptr) return {};
  std::lock_guard lock(state->watcher->mutex);
  return rebuild_locked(handle, state->watcher->watcher);
}

// The size test keeps the root folder intact: "/" stays "/", while "/a/b//" becomes "/a/b".
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

Result<int64_t> add_folder_cmd(AppHandle& handle, AppState* state, const std::string& path,
                               const std::string& mode) {
  if (auto ok = util::refuse_nul(path); !ok) return fail(ok.error());
  if (!path.starts_with('/'))
    return fail("Folder path must be absolute: " + util::to_utf8_lossy(path));
  if (!is_folder_mode(mode)) return fail("Invalid folder mode: " + mode);
  // One spelling per folder, so "/a/b/" and "/a/b" never become two watched rows.
  const std::string folder = without_trailing_slashes(path);
  // Creating the folder is best effort: the error is dropped, and the row is stored even when the
  // folder could not be made.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  auto id = db::add_watched_folder(folder, mode);
  if (!id) return fail(id.error());
  (void)rebuild_watches(handle, state);
  return *id;
}

Result<void> remove_folder_cmd(AppHandle& handle, AppState* state, int64_t id) {
  // Looked up before the row is deleted, because the path is still needed afterwards to forget the
  // folder's files.
  const auto removed = find_folder(id);
  if (auto done = db::remove_watched_folder(id); !done) return done;
  if (state == nullptr) return {};
  std::lock_guard lock(state->watcher->mutex);
  // Files queued or waiting in a folder that is no longer watched must not be organized later.
  if (removed) state->watcher->watcher.forget_folder(removed->path);
  (void)rebuild_locked(handle, state->watcher->watcher);
  return {};
}

Result<void> update_folder_mode_cmd(AppHandle& handle, AppState* state, int64_t id,
                                    const std::string& mode) {
  if (!is_folder_mode(mode)) return fail("Invalid folder mode: " + mode);
  // The old mode must be read before the update overwrites it: only a move away from "manual" has
  // waiting files to deal with.
  const auto previous = find_folder(id);
  if (auto done = db::update_folder_mode(id, mode); !done) return done;
  if (state == nullptr) return {};
  std::lock_guard lock(state->watcher->mutex);
  auto& folder_watcher = state->watcher->watcher;
  if (previous && previous->mode == "manual" && mode != "manual") {
    // Read again after the update, so a folder that has vanished from storage in the meantime is
    // left alone.
    if (auto current = find_folder(id)) {
      if (mode == "silent") folder_watcher.flush_manual_to_pending(current->path);
      // A paused folder's files are no longer waiting for anything.
      if (mode == "paused") folder_watcher.forget_waiting(current->path);
    }
  }
  (void)rebuild_locked(handle, folder_watcher);
  return {};
}

Result<void> refresh_watcher_cmd(AppHandle& handle, AppState* state) {
  return rebuild_watches(handle, state);
}

Result<std::vector<rules::ScanEntry>> scan_folder_cmd(const std::string& path) {
  auto folders = db::get_watched_folders();
  if (!folders) return fail(folders.error());
  bool watched = false;
  for (const auto& folder : *folders) {
    if (folder.path != path) continue;
    if (folder.mode == "paused") return std::vector<rules::ScanEntry>{};
    watched = true;
    break;
  }
  // A folder the user added is theirs to organize, whatever it is; any other path (the popup's
  // fallback to the download folder) must not sweep the home or the temporary folder.
  if (!watched) {
    if (auto refusal = unsafe_folder_refusal(path)) return fail(std::move(*refusal));
  }
  return rules::manual_scan_folder(path);
}

std::vector<PendingEntry> get_pending_files_cmd(AppState& state) {
  // The answer is built before the lock is released, so the watcher cannot change the list halfway
  // through.
  std::lock_guard lock(state.watcher->mutex);
  return state.watcher->watcher.get_pending_files();
}

std::optional<std::string> get_pending_open_folder_cmd(AppState& state) {
  return watcher::take_pending_open_folder(*state.pending_open_folder);
}

}  // namespace kavro::commands
