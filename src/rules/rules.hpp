#pragma once
// The rule engine: which files are never touched, which rule applies to a file, and the one
// road by which a file is moved (`process_file`), logged and reported. The settings, the rules
// and the ignore files come from what storage and the ignore module keep between files, checked
// against their source for every file, so an edit applies to the next file.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/db.hpp"
#include "db/models.hpp"
#include "util/result.hpp"

namespace kavro::rules {

struct FileInfo {
  std::string path;       // exactly as the caller gave it (raw bytes)
  std::string name;       // final component as text (invalid UTF-8 replaced by U+FFFD)
  std::string extension;  // lower-cased, without the dot; empty when there is none
  uint64_t size = 0;      // of the file a symbolic link points to
  bool operator==(const FileInfo&) const = default;
};

// True for hidden, temporary and partly downloaded files and the sixteen system file names.
bool should_ignore_file(const std::string& path);
// Absent when the file is filtered out, has no name or its metadata cannot be read.
std::optional<FileInfo> scan_file(const std::string& path);
bool matches_rule(const FileInfo& file, const db::Rule& rule);
// The first enabled rule in priority order that applies; absent when none does or the rules
// cannot be read.
std::optional<db::Rule> find_matching_rule(const FileInfo& file);

// A file the engine moved: the applied rule and the file's new full path.
struct Organized {
  db::Rule rule;
  std::string destination;
};
// Success with a value: moved. Success without a value: left in place (skipped by the write
// test or the ignore file, an "ignore" rule, a destination equal to its own folder, a name that
// is not valid UTF-8, which one line reports once per version of the file). Failure: the error
// text, e.g. "No matching rule".
using ProcessResult = Result<std::optional<Organized>>;

ProcessResult process_file(const std::string& path);

class OrganizePass;

// What organizing one file within a pass came to. `kLogFailed` is the storage failure: the
// move's row could not be written (database locked past its busy timeout, disk full), so the
// file did not move, and the pass stops with the rest left for later.
enum class FileOutcome { kMoved, kLeftAlone, kFailed, kLogFailed };
struct FileResult {
  FileOutcome outcome = FileOutcome::kLeftAlone;
  std::optional<Organized> organized;  // when moved
  std::string error;                   // when failed: the text the windows show
};
// For a caller that has just described the file with stat(2) (following links) and judged its
// folder's ignore file itself: the file is neither described nor judged again. `tables`, when
// given, holds the settings and rules to judge the file by (read once for the file by a caller
// that needs them itself).
// `log_prefix` names the part of the program whose line reports a file it leaves ("[watcher] ",
// "[manual_scan] ").
struct Described {
  const struct stat* status = nullptr;
  bool ignore_file_checked = false;
  const db::KeptSnapshot* tables = nullptr;
  std::string_view log_prefix = "[rules] ";
};

// `process_file` within a pass whose marks the caller clears at its end.
FileResult organize_file(const std::string& path, OrganizePass& pass, Described described = {});

// Files of one pass judged and waiting to move together: the rows of their moves are written in
// one transaction, marked, before any of them moves (a commit costs far more than a row), then
// the files move one by one; the rows of moves that did not happen are removed together. A
// file whose name turned out to be taken writes again (its row points at the next name).
class MoveBatch {
 public:
  MoveBatch();
  ~MoveBatch();
  MoveBatch(const MoveBatch&) = delete;
  MoveBatch& operator=(const MoveBatch&) = delete;

  // Judges the file as `organize_file` does, short of moving it. Answers the outcome of a file
  // that stays or fails without moving; absent when the file joined the batch.
  std::optional<FileResult> add(const std::string& path, Described described = {});
  bool empty() const;
  // Whether the batch should move before it takes another file.
  bool full() const;
  // Moves the files of the batch in the order they joined it and answers their outcomes in that
  // order, up to the first `kLogFailed`: the files after it did not move and get none. When the
  // rows cannot be written at all, the first file's outcome is that `kLogFailed` and nothing
  // moves. The batch is empty afterwards.
  std::vector<FileResult> move_all(OrganizePass& pass);

 private:
  struct Entry;
  std::vector<Entry> entries_;
};

// True when nothing is at `path` any more (lstat answers ENOENT): a file that another clean or
// the user moved away while it was being processed. Its failure is no failure of its own.
bool source_vanished(const std::string& path);

// The full path the file was moved to. Fails with the OS's text, or "Unknown action: {}".
Result<std::string> execute_rule(const FileInfo& file, const db::Rule& rule);

// Replaces {year}, {month}, {day} (UTC date of `now`), {extension} and {filename}.
std::string resolve_destination(std::string_view destination_template, const FileInfo& file);
std::string resolve_destination(std::string_view destination_template, const FileInfo& file,
                                std::chrono::system_clock::time_point now);

// Moves without replacing anything at `target`; copies only across file systems.
Result<void> move_file_cross_device(const std::string& source, const std::string& target);

// (file name, rule name, destination path) of one moved file.
using ScanEntry = std::tuple<std::string, std::string, std::string>;
// Organizes every regular file directly inside `folder`. The listing is read whole first. When a
// move's row cannot be written the scan stops there and fails with that error; the files moved
// before stay moved and logged. A folder whose stored text a symbolic link now leads into the
// home folder, a folder holding it, "/" or a temporary folder fails with the refusal
// (util::UnsafeFolders::stored_folder_refusal) and nothing is listed.
Result<std::vector<ScanEntry>> manual_scan_folder(const std::string& folder);

// Whether the `.kavroignore` of the path's parent folder names the file.
bool is_file_ignored_by_kavroignore(const std::string& path);

}  // namespace kavro::rules
