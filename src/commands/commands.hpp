#pragma once
// The bodies of the commands the front end calls by name. Each runs on the main loop, with its
// arguments already read and checked by the dispatcher (app/dispatch.hpp), and answers a value
// or the error text that reaches the page unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/models.hpp"
#include "rules/rules.hpp"
#include "util/app_handle.hpp"
#include "util/result.hpp"

namespace kavro::app {
struct AppState;
}  // namespace kavro::app

namespace kavro::commands {

using app::AppState;

// The answer of an archive import; JSON keys extractedCount, sortedCount, stagingPath, results.
struct ArchiveImportSummary {
  uint64_t extracted_count = 0;
  uint64_t sorted_count = 0;
  std::string staging_path;
  std::vector<rules::ScanEntry> results;
};
std::string to_json(const ArchiveImportSummary& summary);

using PendingEntry = std::pair<std::string, std::string>;  // (folder, file name)

inline constexpr std::string_view kReleaseDate = "2026-07-11";

// Rules, folders, logs and settings: thin wrappers over one storage operation each.
Result<std::vector<db::Rule>> get_rules_cmd();
Result<int64_t> add_rule_cmd(const db::Rule& rule);
Result<void> update_rule_cmd(const db::Rule& rule);
Result<void> delete_rule_cmd(int64_t id);
Result<std::vector<db::WatchedFolder>> get_folders_cmd();
Result<std::vector<db::ActionLog>> get_logs_cmd(int64_t limit);
Result<std::vector<db::WeeklyCount>> get_stats_cmd();
Result<void> clear_logs_cmd();
Result<db::AppSettings> get_settings_cmd();
Result<void> update_settings_cmd(const db::AppSettings& settings);

// Rules file and archive import.
Result<void> export_rules_cmd(const std::string& path);
Result<uint64_t> import_rules_cmd(const std::string& path, bool replace);
Result<ArchiveImportSummary> import_archive_cmd(const std::string& path);
// Rules files larger than this are refused before they are parsed.
inline constexpr uint64_t kMaxRulesFileBytes = 16ull * 1024 * 1024;

// Folders and the watcher. `state` is null only before start-up registered it; the watches are
// then left alone.
Result<int64_t> add_folder_cmd(AppHandle& handle, AppState* state, const std::string& path,
                               const std::string& mode);
Result<void> remove_folder_cmd(AppHandle& handle, AppState* state, int64_t id);
Result<void> update_folder_mode_cmd(AppHandle& handle, AppState* state, int64_t id,
                                    const std::string& mode);
Result<void> refresh_watcher_cmd(AppHandle& handle, AppState* state);
Result<std::vector<rules::ScanEntry>> scan_folder_cmd(const std::string& path);
std::vector<PendingEntry> get_pending_files_cmd(AppState& state);
std::optional<std::string> get_pending_open_folder_cmd(AppState& state);

// Undo.
Result<bool> undo_action_cmd(int64_t id, AppState& state);
Result<int32_t> undo_all_cmd(AppState& state);

// Ignore files.
std::vector<std::string> load_kavroignore_cmd(const std::string& folder_path);
Result<void> save_kavroignore_cmd(const std::string& folder_path,
                                  const std::vector<std::string>& patterns);

// Schedule, start at login, desktop.
Result<db::ScheduleSettings> get_schedule_cmd();
Result<void> update_schedule_cmd(const db::ScheduleSettings& schedule);
Result<void> enable_autostart_cmd(AppHandle& handle);
Result<void> disable_autostart_cmd(AppHandle& handle);
Result<bool> is_autostart_enabled_cmd(AppHandle& handle);
Result<void> open_folder_cmd(const std::string& path);
std::string get_downloads_folder();
void show_notification(AppHandle& handle, const std::string& title, const std::string& body);
void close_popup(AppHandle& handle);
void close_settings(AppHandle& handle);
void show_popup_cmd(AppHandle& handle);
std::pair<std::string, std::string> get_version_cmd(AppHandle& handle);
std::string get_system_language();
Result<void> initialize_defaults_cmd();
std::string greet(const std::string& name);

// Helpers shared with start-up.

// Why the program must not organize `folder` on its own choosing, or nothing when it may: the
// home folder, a folder that holds it (such as /home), "/" and the temporary folders ($TMPDIR,
// /tmp, /var/tmp, /dev/shm) hold files the user and other programs rely on. Judged by where the
// folder is (links resolved, compared by device and inode when it exists) and, for a folder not
// created yet, by where it will be (its longest existing ancestor resolved, the rest of the path
// applied to it). A relative path is taken against the working folder. The text is the refusal
// ("Refusing to organize {folder}: it is the home folder").
std::optional<std::string> unsafe_folder_refusal(const std::string& folder);

// True when `folder` may be watched as the user's download folder: an absolute path that is not
// unsafe (above) and, when it exists, is a folder. It need not exist yet.
bool is_safe_download_folder(const std::string& folder);

// The language part of a locale tag ("de-DE", "de_DE.UTF-8"), mapped to the seven codes the
// front end's default selection knows, "en" otherwise.
std::string language_from_locale(const std::string& locale);

// The download folder named by XDG_DOWNLOAD_DIR in a user-dirs.dirs text, with "$HOME"
// expanded; absent when the text names none or names the home folder itself.
std::optional<std::string> download_dir_from_user_dirs(const std::string& text,
                                                       const std::string& home);

// Starts `program` (looked up on PATH) with one argument, without a shell, inheriting the
// environment and standard streams; does not wait for it. Fails with the OS's text.
Result<void> spawn_detached(const std::string& program, const std::string& argument);

}  // namespace kavro::commands
