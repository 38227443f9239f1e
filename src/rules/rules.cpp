#include "rules/rules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "db/db.hpp"
#include "ignore/ignore.hpp"
#include "rules/logged_move.hpp"
#include "rules/pattern.hpp"
#include "util/fs.hpp"
#include "util/long_names.hpp"
#include "util/path.hpp"
#include "util/text.hpp"
#include "util/unsafe_folders.hpp"

namespace kavro::rules {
namespace {

// The entries must stay in lower case: should_ignore_file lower-cases the name before it looks for
// an exact match here.
constexpr std::array<std::string_view, 16> kSystemFileNames = {
    "ntldr",        "io.sys",       "bootmgr",      "boot.ini",    "thumbs.db",   "msdos.sys",
    "ntuser.dat",   "ntuser.ini",   "config.sys",   "desktop.ini", "autorun.inf", "command.com",
    "pagefile.sys", "hiberfil.sys", "swapfile.sys", "bootsect.bak"};

// Compared with the end of the lower-cased name, so "Movie.MKV.PART" is caught by ".part".
constexpr std::array<std::string_view, 4> kTemporarySuffixes = {".tmp", ".part", ".download",
                                                                ".crdownload"};

std::optional<FileInfo> describe(const std::string& path, const struct stat& status);

// How many numbered collision names ("_1" .. "_1000") are tried before giving up.
constexpr int kCollisionAttempts = 1000;

// One line on standard error, written in one call so lines of different threads never mix.
void print_line(const std::string& line) {
  const std::string with_end = line + "\n";
  std::fwrite(with_end.data(), 1, with_end.size(), stderr);
}

// A version of a file: an attempt that finds the file as it was repeats the one before.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

// The versions of files left for their name that a line has reported, by path. Bounded: once
// full it starts afresh, and a file reported before may be reported once more.
constexpr std::size_t kRememberedUnnamedFiles = 4096;
std::mutex g_unnamed_mutex;
std::unordered_map<std::string, FileVersion> g_unnamed_reported;

// True the first time a version of the file at `path` is looked at here.
bool first_sight_of_version(const std::string& path, const struct stat* described) {
  struct stat own {};
  const struct stat* status = described;
  if (status == nullptr) status = ::stat(path.c_str(), &own) == 0 ? &own : nullptr;
  if (status == nullptr) return true;  // nothing to tell one attempt from the next
  const FileVersion version{
      status->st_dev, status->st_ino, status->st_size,
      int64_t{status->st_mtim.tv_sec} * 1'000'000'000 + status->st_mtim.tv_nsec};
  std::lock_guard lock(g_unnamed_mutex);
  if (auto found = g_unnamed_reported.find(path);
      found != g_unnamed_reported.end() && found->second == version) {
    return false;
  }
  if (g_unnamed_reported.size() >= kRememberedUnnamedFiles) g_unnamed_reported.clear();
  g_unnamed_reported.insert_or_assign(path, version);
  return true;
}

// The result is text, with invalid bytes replaced, and may then differ from the real folder.
// process_file refuses paths that are not UTF-8 before it gets here.
std::string lossy_parent_or_dot(const std::string& path) {
  const auto parent = util::path_parent(path);
  if (!parent || parent->empty()) return ".";
  return util::to_utf8_lossy(*parent);
}

// Symbolic links are followed: a link to a regular file counts as one, and a dangling link fails.
bool stat_follow(const std::string& path, struct stat& status) {
  return !util::has_nul(path) && ::stat(path.c_str(), &status) == 0;
}

// The destination folder as text, from the template resolved once (one reading of the clock).
std::string destination_folder(const FileInfo& file, const db::Rule& rule,
                               const std::string& resolved) {
  if (rule.destination.starts_with('/')) return resolved;
  const std::string base = lossy_parent_or_dot(file.path);
  return base.ends_with('/') ? base + resolved : base + "/" + resolved;
}

Result<void> create_folder(const std::string& folder) {
  if (auto refused = util::refuse_nul(folder); !refused) return refused;
  std::error_code error;
  // Missing parents are created too, and a folder that already exists is no error. The error_code
  // overload returns file system errors instead of throwing them.
  std::filesystem::create_directories(folder, error);
  if (error) return fail(error.message());
  return {};
}

// "{stem}_{seconds}[_{attempt}].{extension}", the stem shortened by whole characters where the
// name would pass `limit` bytes; absent when even an empty stem does not fit.
std::optional<std::string> collision_name(const FileInfo& file, int64_t seconds, int attempt,
                                          std::size_t limit) {
  const auto raw_name = util::path_file_name(file.path);
  const std::string stem =
      raw_name ? util::to_utf8_lossy(util::name_stem(*raw_name)) : std::string();
  std::string tail = "_" + std::to_string(seconds);
  if (attempt > 0) tail += "_" + std::to_string(attempt);
  return util::fit_name(stem, tail + "." + file.extension, limit);
}

// Where the file to organize is: its folder, opened following links (a watched folder is the
// user's own, links included), and its name there.
struct Origin {
  util::Dir folder;
  std::string name;
};

Result<Origin> open_origin(const FileInfo& file) {
  const auto parent = util::path_parent(file.path);
  const auto name = util::path_file_name(file.path);
  if (!name) return fail("Cannot read file metadata");
  auto folder = util::open_folder(parent && !parent->empty() ? std::string(*parent) : ".");
  if (!folder) return fail(std::move(folder.error().text));
  return Origin{std::move(*folder), std::string(*name)};
}

// The destination folder, open and made when missing. A relative template is resolved below
// the file's own folder without following any symbolic link, so a link planted there (say by an
// unpacked archive) cannot lead the file out of the folder; an absolute destination is the
// user's own path, links included.
Result<util::Dir> open_destination(const FileInfo& file, const db::Rule& rule,
                                   const std::string& resolved, const Origin& origin) {
  if (rule.destination.starts_with('/')) {
    if (auto created = create_folder(resolved); !created) return fail(created.error());
    auto folder = util::open_folder(resolved);
    if (!folder) return fail(std::move(folder.error().text));
    return std::move(*folder);
  }
  auto folder = util::open_folder_beneath(origin.folder, lossy_parent_or_dot(file.path), resolved,
                                          util::MissingFolders::kCreate);
  if (!folder) return fail(std::move(folder.error().text));
  return std::move(*folder);
}

// A file another program has open stays where it is and is tried again later. A reason the
// move already logged (once per version of the file) is not said again.
std::optional<std::string> leave_in_use(const FileInfo& file, const util::MoveFailure& failure) {
  if (failure.logged) return std::nullopt;
  print_line("[rules] leaving " + util::to_utf8_lossy(file.path) + " for now: " + failure.text);
  return std::nullopt;
}

// Moves the file under the collision name "{stem}_{secs}.{ext}", then "{stem}_{secs}_1.{ext}"
// and so on while each name is taken: no file already there is ever replaced. A name that
// would be too long for the destination's file system is made to fit by shortening the stem,
// and shortened further while the file system refuses it as too long.
Result<std::optional<std::string>> move_under_collision_name(const FileInfo& file,
                                                             const util::Place& from,
                                                             const util::Dir& destination,
                                                             const std::string& folder,
                                                             LoggedMove& logged) {
  const auto now = std::chrono::system_clock::now();
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::size_t limit = util::name_limit(destination.fd());
  for (int attempt = 0; attempt <= kCollisionAttempts;) {
    const auto name = collision_name(file, seconds, attempt, limit);
    if (!name) return fail(util::os_error_text(ENAMETOOLONG));
    const std::string target = util::join_path(folder, *name);
    auto moved = logged.move(from, util::Place{destination.fd(), *name}, target);
    if (moved) return target;
    if (moved.error().in_use) return leave_in_use(file, moved.error());
    if (moved.error().error_number == ENAMETOOLONG && !name->empty()) {
      // The file system counts otherwise than its limit says: the same attempt, shorter.
      limit = name->size() - 1;
      continue;
    }
    if (moved.error().error_number != EEXIST) return fail(std::move(moved.error().text));
    ++attempt;
  }
  return fail(util::os_error_text(EEXIST));
}

bool is_the_file_itself(const util::Dir& destination, const std::string& name,
                        const util::Place& from) {
  struct stat at_target {};
  struct stat source {};
  return ::fstatat(destination.fd(), name.c_str(), &at_target, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(from.folder, from.name.c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0 &&
         at_target.st_dev == source.st_dev && at_target.st_ino == source.st_ino;
}

// A file judged and ready to move: its rule, its own folder and the destination folder open
// (made when missing), and its row, which names the plain target.
struct PlannedMove {
  FileInfo file;
  db::Rule rule;
  Origin origin;
  util::Dir destination;
  std::string folder;  // the destination folder as text
  db::ActionLog log;

  std::string target() const { return util::join_path(folder, file.name); }
};

Result<PlannedMove> prepare_move(const FileInfo& file, const db::Rule& rule) {
  const std::string resolved = resolve_destination(rule.destination, file);
  std::string folder = destination_folder(file, rule, resolved);
  auto origin = open_origin(file);
  if (!origin) return fail(origin.error());
  auto destination = open_destination(file, rule, resolved, *origin);
  if (!destination) return fail(destination.error());
  return PlannedMove{
      file, rule, std::move(*origin), std::move(*destination), std::move(folder), db::ActionLog{}};
}

// Absent when the file stays: the target is the file itself (the destination is its own
// folder, and renaming it in place would only repeat on every later event), or another program
// has it open. Folders are made and the file renamed relative to descriptors of the file's own
// folder and of the destination folder. Every attempt goes through `logged`, which writes the
// move's row (or points it at the new name) before the file moves.
Result<std::optional<std::string>> carry_out(const PlannedMove& planned, LoggedMove& logged) {
  const FileInfo& file = planned.file;
  const util::Place from{planned.origin.folder.fd(), planned.origin.name};
  const std::string target = planned.target();
  auto moved = logged.move(from, util::Place{planned.destination.fd(), file.name}, target);
  if (moved) return target;
  if (moved.error().in_use) return leave_in_use(file, moved.error());
  if (moved.error().error_number != EEXIST) return fail(std::move(moved.error().text));
  if (is_the_file_itself(planned.destination, file.name, from)) return std::nullopt;
  return move_under_collision_name(file, from, planned.destination, planned.folder, logged);
}

Result<std::optional<std::string>> move_into(const FileInfo& file, const db::Rule& rule,
                                             LoggedMove& logged) {
  auto planned = prepare_move(file, rule);
  if (!planned) return fail(planned.error());
  return carry_out(*planned, logged);
}

// The write test: a file that cannot be opened for writing is in use or protected. O_NONBLOCK
// and O_NOCTTY keep a FIFO, a lease or a terminal from holding up the thread.
bool can_open_for_writing(const std::string& path) {
  // Without O_CREAT and O_TRUNC the test neither creates a missing file nor changes the content of
  // an existing one.
  const int fd =
      util::fs_calls().open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) return false;
  util::fs_calls().close(fd);
  return true;
}

bool lock_check_enabled(const db::KeptSnapshot& tables) {
  return tables.settings ? tables.settings->lock_check_enabled : true;
}

std::optional<db::Rule> first_matching_rule(const FileInfo& file,
                                            const std::vector<db::Rule>& rules);

// The row of a move, without its destination: each attempt of the move sets that. Stamped when
// the row is written, just before the file moves.
db::ActionLog move_log(const FileInfo& file, const db::Rule& rule) {
  db::ActionLog log;
  log.timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  log.source_path = util::to_utf8_lossy(file.path);
  log.action = rule.action;
  log.file_name = file.name;
  log.file_type = rule.name;
  log.undone = false;
  return log;
}

// FileInfo holds the extension in lower case and without a dot, so a rule has to store it the same
// way. "*" also covers files without an extension, and an empty list matches no file.
bool extension_matches(const FileInfo& file, const db::Rule& rule) {
  return std::any_of(rule.extensions.begin(), rule.extensions.end(),
                     [&](const std::string& e) { return e == "*" || e == file.extension; });
}

std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
  size_t position = 0;
  while ((position = text.find(placeholder, position)) != std::string::npos) {
    text.replace(position, placeholder.size(), value);
    // The search goes on behind the inserted value. A value that contains the placeholder itself
    // would otherwise be replaced again and again without end.
    position += value.size();
  }
  return text;
}

std::string two_digits(unsigned value) {
  return value < 10 ? "0" + std::to_string(value) : std::to_string(value);
}

// 2025 stays "2025", 987 becomes "0987" and -44 becomes "-0044": the sign is added after the
// padding.
std::string four_digits(int value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return value < 0 ? "-" + digits : digits;
}

// The destination of the file, or absent when it stays where it is.
Result<std::optional<std::string>> apply_rule(const FileInfo& file, const db::Rule& rule,
                                              LoggedMove& logged) {
  if (rule.action == "move") return move_into(file, rule, logged);
  if (rule.action == "ignore") return std::nullopt;
  return fail("Unknown action: " + rule.action);
}

// The whole listing is read before anything moves, so files moved into subfolders or renamed
// in place during the scan are never listed again. The folder is judged as it was opened: a
// stored folder that a symbolic link now leads into the home, "/" or a temporary folder is not
// listed at all.
Result<std::vector<std::string>> list_folder(const std::string& folder) {
  if (auto refused = util::refuse_nul(folder); !refused) return fail(refused.error());
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(util::os_error_text(errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(util::os_error_text(error));
  }
  if (auto refusal = util::UnsafeFolders::current().stored_folder_refusal(
          folder, util::FolderId{status.st_dev, status.st_ino})) {
    ::close(fd);
    return fail(std::move(*refusal));
  }
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) {
    const int error = errno;
    ::close(fd);
    return fail(util::os_error_text(error));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(directory);
  if (read_error != 0) return fail(util::os_error_text(read_error));
  return names;
}

}  // namespace

// The name is lower-cased before all tests, so "Thumbs.db" and "SETUP.TMP" are caught. A path
// without a name, or a name that is not UTF-8, answers false here; process_file deals with invalid
// UTF-8 itself.
bool should_ignore_file(const std::string& path) {
  const auto raw_name = util::path_file_name(path);
  if (!raw_name || !util::is_valid_utf8(*raw_name)) return false;
  const std::string name = util::to_lower(*raw_name);
  if (name.starts_with('.')) return true;
  for (const auto suffix : kTemporarySuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return std::find(kSystemFileNames.begin(), kSystemFileNames.end(), name) !=
         kSystemFileNames.end();
}

std::optional<FileInfo> scan_file(const std::string& path) {
  if (should_ignore_file(path)) return std::nullopt;
  struct stat status {};
  if (!stat_follow(path, status)) return std::nullopt;
  return describe(path, status);
}

namespace {

std::optional<FileInfo> describe(const std::string& path, const struct stat& status) {
  const auto raw_name = util::path_file_name(path);
  if (!raw_name) return std::nullopt;
  FileInfo info;
  info.path = path;
  info.name = util::to_utf8_lossy(*raw_name);
  const auto extension = util::name_extension(*raw_name);
  if (extension && util::is_valid_utf8(*extension)) info.extension = util::to_lower(*extension);
  info.size = static_cast<uint64_t>(status.st_size);
  return info;
}

}  // namespace

bool matches_rule(const FileInfo& file, const db::Rule& rule) {
  if (!rule.enabled || !extension_matches(file, rule)) return false;
  if (!rule.pattern || rule.pattern->empty()) return true;
  return match_pattern(*rule.pattern, file.name) == PatternMatch::kMatch;
}

namespace {
std::optional<db::Rule> first_matching_rule(const FileInfo& file,
                                            const std::vector<db::Rule>& rules) {
  for (const auto& rule : rules) {
    if (matches_rule(file, rule)) return rule;
  }
  return std::nullopt;
}
}  // namespace

std::optional<db::Rule> find_matching_rule(const FileInfo& file) {
  auto rules = db::get_rules_shared();
  if (!rules) return std::nullopt;
  return first_matching_rule(file, **rules);
}

namespace {

FileResult failed_with(std::string error) {
  return FileResult{FileOutcome::kFailed, std::nullopt, std::move(error)};
}

// Everything about a file short of moving it: the outcome when it stays or fails, else its
// planned move.
std::variant<FileResult, PlannedMove> plan_file(const std::string& path, Described described) {
  if (auto refused = util::refuse_nul(path); !refused) return failed_with(refused.error());
  if (!util::is_valid_utf8(path)) {
    // The log keeps paths as text: such a file could be neither logged nor put back faithfully.
    // It is tried again later like every file left in place; only a new version is reported.
    if (first_sight_of_version(path, described.status)) {
      print_line(std::string(described.log_prefix) +
                 "leaving a file whose name is not valid UTF-8: " + util::to_utf8_lossy(path));
    }
    return FileResult{};
  }
  // One look at the settings and rules for the whole file.
  const db::KeptSnapshot own_tables =
      described.tables != nullptr ? db::KeptSnapshot{} : db::kept_snapshot();
  const db::KeptSnapshot& tables = described.tables != nullptr ? *described.tables : own_tables;
  if (lock_check_enabled(tables) && !can_open_for_writing(path)) return FileResult{};
  if (!described.ignore_file_checked && is_file_ignored_by_kavroignore(path)) return FileResult{};
  auto file = described.status != nullptr && !should_ignore_file(path)
                  ? describe(path, *described.status)
                  : scan_file(path);
  if (!file) return failed_with("Cannot read file metadata");
  auto rule = tables.rules ? first_matching_rule(*file, *tables.rules) : std::nullopt;
  if (!rule) return failed_with("No matching rule");
  if (rule->action == "ignore") return FileResult{};
  if (rule->action != "move") return failed_with("Unknown action: " + rule->action);
  auto planned = prepare_move(*file, *rule);
  if (!planned) return failed_with(planned.error());
  planned->log = move_log(*file, *rule);
  planned->log.destination_path = planned->target();
  return std::move(*planned);
}

FileResult carry_out_file(PlannedMove& planned, LoggedMove& logged) {
  auto destination = carry_out(planned, logged);
  if (logged.log_error()) {
    return FileResult{FileOutcome::kLogFailed, std::nullopt,
                      "Cannot record the move in the action log: " + *logged.log_error()};
  }
  if (!destination) return failed_with(destination.error());
  if (!destination->has_value()) return {};
  logged.confirm();
  return FileResult{
      FileOutcome::kMoved, Organized{std::move(planned.rule), std::move(**destination)}, {}};
}

}  // namespace

FileResult organize_file(const std::string& path, OrganizePass& pass, Described described) {
  auto plan = plan_file(path, described);
  if (auto* outcome = std::get_if<FileResult>(&plan)) return std::move(*outcome);
  auto& planned = std::get<PlannedMove>(plan);
  LoggedMove logged(&pass, planned.log);
  return carry_out_file(planned, logged);
}

struct MoveBatch::Entry {
  PlannedMove planned;
};

MoveBatch::MoveBatch() = default;
MoveBatch::~MoveBatch() = default;

bool MoveBatch::empty() const { return entries_.empty(); }

bool MoveBatch::full() const { return entries_.size() >= kMoveBatch; }

std::optional<FileResult> MoveBatch::add(const std::string& path, Described described) {
  auto plan = plan_file(path, described);
  if (auto* outcome = std::get_if<FileResult>(&plan)) return std::move(*outcome);
  entries_.push_back(Entry{std::move(std::get<PlannedMove>(plan))});
  return std::nullopt;
}

std::vector<FileResult> MoveBatch::move_all(OrganizePass& pass) {
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  std::vector<FileResult> results;
  if (entries.empty()) return results;
  // A target already taken gets no row in the batch: its file's own move looks again and
  // writes the row of the name it settles on. So does a target another file of the batch
  // names (files of two folders bound for one absolute destination).
  std::vector<db::ActionLog> logs;
  std::vector<std::optional<db::FileIdentity>> identities;
  std::vector<std::optional<db::FileIdentity>> identity_of_entry(entries.size());
  std::vector<bool> in_batch(entries.size(), false);
  std::set<std::string> targets;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PlannedMove& planned = entries[i].planned;
    struct stat taken {};
    if (::fstatat(planned.destination.fd(), planned.file.name.c_str(), &taken,
                  AT_SYMLINK_NOFOLLOW) == 0 ||
        !targets.insert(*planned.log.destination_path).second) {
      continue;
    }
    in_batch[i] = true;
    logs.push_back(planned.log);
    identity_of_entry[i] =
        file_identity(util::Place{planned.origin.folder.fd(), planned.origin.name});
    identities.push_back(identity_of_entry[i]);
  }
  auto ids = pass.log_moves(logs, identities);
  if (!ids) {
    results.push_back(FileResult{FileOutcome::kLogFailed, std::nullopt,
                                 "Cannot record the move in the action log: " + ids.error()});
    return results;
  }
  // Every file has its move before the first one moves, so a stop leaves the rows of the rest
  // to be removed together when the moves are dropped.
  std::vector<std::unique_ptr<LoggedMove>> logged;
  logged.reserve(entries.size());
  std::size_t next_id = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& planned = entries[i].planned;
    logged.push_back(in_batch[i] ? std::make_unique<LoggedMove>(
                                       pass, planned.log, (*ids)[next_id++], identity_of_entry[i])
                                 : std::make_unique<LoggedMove>(&pass, planned.log));
  }
  results.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    results.push_back(carry_out_file(entries[i].planned, *logged[i]));
    logged[i].reset();
    if (results.back().outcome == FileOutcome::kLogFailed) break;
  }
  logged.clear();
  pass.remove_untaken();
  return results;
}

ProcessResult process_file(const std::string& path) {
  OrganizePass pass;
  FileResult result = organize_file(path, pass);
  pass.finish();
  switch (result.outcome) {
    case FileOutcome::kMoved:
      return std::move(result.organized);
    case FileOutcome::kLeftAlone:
      return std::nullopt;
    case FileOutcome::kFailed:
    case FileOutcome::kLogFailed:
      break;
  }
  return fail(std::move(result.error));
}

Result<std::string> execute_rule(const FileInfo& file, const db::Rule& rule) {
  // Applies the rule only: the move is not logged (`process_file` is the road that logs).
  LoggedMove unlogged(nullptr, db::ActionLog{});
  auto destination = apply_rule(file, rule, unlogged);
  if (!destination) return fail(destination.error());
  // A file left where it is ("ignore", or its own folder) answers its own path.
  return destination->value_or(util::to_utf8_lossy(file.path));
}

std::string resolve_destination(std::string_view destination_template, const FileInfo& file) {
  return resolve_destination(destination_template, file, std::chrono::system_clock::now());
}

std::string resolve_destination(std::string_view destination_template, const FileInfo& file,
                                std::chrono::system_clock::time_point now) {
  // Rounding down to whole days gives the UTC date, which near midnight can differ from the local
  // one. On 5 March 2025, "Docs/{year}/{month}" becomes "Docs/2025/03".
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
  std::string text(destination_template);
  text = replace_all(std::move(text), "{year}", four_digits(static_cast<int>(date.year())));
  text = replace_all(std::move(text), "{month}", two_digits(static_cast<unsigned>(date.month())));
  text = replace_all(std::move(text), "{day}", two_digits(static_cast<unsigned>(date.day())));
  text = replace_all(std::move(text), "{extension}", file.extension);
  // The file name goes in last, so a file that is really called "{year}.txt" keeps that text
  // instead of having it replaced by a date.
  return replace_all(std::move(text), "{filename}", file.name);
}

Result<void> move_file_cross_device(const std::string& source, const std::string& target) {
  return util::move_no_replace(source, target, util::CrossDevice::kCopy);
}

namespace {

// The storage error when the file's row could not be written: the scan stops there.
std::optional<std::string> report_scanned(const std::string& path, const std::string& name,
                                          const FileResult& result, std::vector<ScanEntry>& moved) {
  switch (result.outcome) {
    case FileOutcome::kLogFailed:
      print_line("[manual_scan] stopped at " + name + ": " + result.error);
      return result.error;
    case FileOutcome::kFailed:
      // Moved away meanwhile (another clean of the same folder): nothing went wrong with it.
      if (source_vanished(path)) break;
      print_line("[manual_scan] error processing " + name + ": " + result.error);
      break;
    case FileOutcome::kLeftAlone:
      print_line("[manual_scan] no matching rule or skipped: " + name);
      break;
    case FileOutcome::kMoved: {
      const Organized& organized = *result.organized;
      print_line("[manual_scan] organized: " + name + " -> " + organized.destination + " (" +
                 organized.rule.name + ")");
      moved.emplace_back(name, organized.rule.name, organized.destination);
      break;
    }
  }
  return std::nullopt;
}

// Files of a scan waiting in the batch, in the order they joined it.
struct ScanBatch {
  struct File {
    std::string path;
    std::string name;
  };
  MoveBatch moves;
  std::vector<File> files;
};

// The storage error when the batch's rows could not be written (nothing of it moved) or a
// taken name's row could not be pointed at the next name: the scan stops there.
std::optional<std::string> move_batch(ScanBatch& batch, OrganizePass& pass,
                                      std::vector<ScanEntry>& moved) {
  const std::vector<FileResult> results = batch.moves.move_all(pass);
  std::optional<std::string> stopped;
  for (std::size_t i = 0; i < results.size() && !stopped; ++i) {
    stopped = report_scanned(batch.files[i].path, batch.files[i].name, results[i], moved);
  }
  batch.files.clear();
  return stopped;
}

// The storage error when a row could not be written: the scan stops there.
std::optional<std::string> scan_one(const std::string& folder, const std::string& entry,
                                    OrganizePass& pass, ScanBatch& batch,
                                    std::vector<ScanEntry>& moved) {
  const std::string path = util::join_path(folder, entry);
  struct stat status {};
  if (!stat_follow(path, status) || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string name = util::to_utf8_lossy(entry);
  if (should_ignore_file(path)) {
    print_line("[manual_scan] ignoring system/hidden/temp file: " + name);
    return std::nullopt;
  }
  if (is_file_ignored_by_kavroignore(path)) {
    print_line("[manual_scan] ignoring due to .kavroignore: " + name);
    return std::nullopt;
  }
  if (auto outcome = batch.moves.add(path, Described{&status, true, nullptr, "[manual_scan] "})) {
    return report_scanned(path, name, *outcome, moved);
  }
  batch.files.push_back(ScanBatch::File{path, std::move(name)});
  if (!batch.moves.full()) return std::nullopt;
  return move_batch(batch, pass, moved);
}

}  // namespace

Result<std::vector<ScanEntry>> manual_scan_folder(const std::string& folder) {
  auto names = list_folder(folder);
  if (!names) return fail(names.error());
  std::vector<ScanEntry> moved;
  OrganizePass pass;
  ScanBatch batch;
  for (const auto& entry : *names) {
    if (auto stopped = scan_one(folder, entry, pass, batch, moved))
      return fail(std::move(*stopped));
  }
  if (!batch.moves.empty()) {
    if (auto stopped = move_batch(batch, pass, moved)) return fail(std::move(*stopped));
  }
  pass.finish();
  return moved;
}

bool source_vanished(const std::string& path) {
  struct stat status {};
  return !util::has_nul(path) && ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

bool is_file_ignored_by_kavroignore(const std::string& path) {
  const auto parent = util::path_parent(path);
  if (!parent) return false;
  const auto name = util::path_file_name(path);
  if (!name || !util::is_valid_utf8(*name)) return false;
  return ignore::is_ignored(*name,
                            *ignore::kept_kavroignore(util::to_utf8_lossy(*parent)).patterns);
}

}  // namespace kavro::rules
