#pragma once
// A move and its log row as one unit. The row is written, marked in flight, before the file
// moves, with the name the move is about to take (pointed at the next name before another is
// tried); a move that does not happen removes its row, and when the row cannot be written the
// file does not move at all. The marks of one organizing pass are cleared together when the
// pass ends. After a killed process the marked rows tell the start-up which moves were under
// way, and `recover_interrupted_work` settles each of them against the disk.
//
// Threading: an `OrganizePass` and its `LoggedMove`s belong to the one thread that runs the
// pass. Passes on different threads (processing thread, scheduler, commands) have their own
// tokens and never touch each other's marks.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/models.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

namespace kavro::rules {

// How many files a scan judges before their rows are written together in one transaction: a
// commit costs far more than a row, and holding a few folder descriptors per file stays small.
inline constexpr std::size_t kMoveBatch = 128;

// The `MoveFailure::error_number` of a move refused because its row could not be written.
inline constexpr int kLogWriteFailed = -1;

// The marks written by one pass of organizing (a processing pass, one folder scan, one file).
class OrganizePass {
 public:
  OrganizePass();
  ~OrganizePass();  // finishes the pass
  OrganizePass(const OrganizePass&) = delete;
  OrganizePass& operator=(const OrganizePass&) = delete;

  int64_t token() const { return token_; }
  // Clears the marks of the moves this pass made, in one statement. When a row of a move that
  // did not happen could not be removed, every mark of the pass stays for the next start to
  // sort out, so that row never passes for a move. Runs once; later calls do nothing.
  void finish();

  // Writes the rows of several moves about to happen (each with its destination) in one
  // transaction, all or none; answers their ids in order. Each is then carried out by a
  // `LoggedMove` made with its id.
  Result<std::vector<int64_t>> log_moves(const std::vector<db::ActionLog>& logs);
  // Removes, in one statement, the rows of the moves written by `log_moves` that did not
  // happen; a row that cannot be removed keeps the pass marked (see `finish`).
  void remove_untaken();

 private:
  friend class LoggedMove;
  int64_t token_;
  bool wrote_ = false;
  bool finished_ = false;
  std::vector<int64_t> unremoved_;
  std::vector<int64_t> untaken_;  // rows of `log_moves` whose move did not happen
};

// One file's move with its row.
class LoggedMove {
 public:
  // `log` is the row to write (its destination is set by each attempt); without a pass the
  // move is made without a row.
  LoggedMove(OrganizePass* pass, db::ActionLog log);
  // A move whose row `id` (naming `log.destination_path`) the pass has already written with
  // `log_moves`; when it does not happen its row is removed with the pass's `remove_untaken`.
  LoggedMove(OrganizePass& pass, db::ActionLog log, int64_t id);
  ~LoggedMove();  // removes the row unless the move was confirmed
  LoggedMove(const LoggedMove&) = delete;
  LoggedMove& operator=(const LoggedMove&) = delete;

  // Moves `source` to `target` without replacing anything; `target_text` is the target's full
  // path as the row records it. A taken target fails with EEXIST before the row is touched; a
  // row that cannot be written or pointed at the target fails with `kLogWriteFailed` and the
  // database's text, and nothing moves.
  std::expected<void, util::MoveFailure> move(const util::Place& source, const util::Place& target,
                                              const std::string& target_text);
  // The file is at the last target: its row stays.
  void confirm() { confirmed_ = true; }
  // The database's text when the row could not be written.
  const std::optional<std::string>& log_error() const { return log_error_; }

 private:
  OrganizePass* pass_;
  db::ActionLog log_;
  std::optional<int64_t> id_;
  bool written_by_pass_ = false;
  bool confirmed_ = false;
  std::optional<std::string> log_error_;
};

// How often each case of the start-up check was met.
struct RecoveryReport {
  // Marked rows of organizing moves.
  std::size_t moves_not_made = 0;  // destination missing, source present: row removed
  std::size_t moves_made = 0;      // destination present, source missing: mark cleared
  std::size_t copies_removed = 0;  // both present and the same bytes: copy removed, then row
  std::size_t copies_kept = 0;     // both present, different bytes: both kept, row removed
  std::size_t files_vanished = 0;  // neither present: row removed
  // Marked rows of undos.
  std::size_t undos_made = 0;           // source present, destination missing (or both gone)
  std::size_t undos_not_made = 0;       // destination present, source missing: mark cleared
  std::size_t undo_copies_removed = 0;  // both present and the same bytes: the returned copy
  std::size_t undo_copies_kept = 0;     // both present, different bytes: mark cleared
  std::size_t unresolved = 0;  // could not be checked or written: left marked for the next start
  // Temporary copies of dead processes removed.
  std::size_t temporary_copies = 0;

  std::size_t rows_checked() const;
};

// Settles every marked row against the disk (see `RecoveryReport`).
RecoveryReport recover_interrupted_moves();
// Removes the temporary copies of dead processes in every watched folder and in the folders of
// the newest 1,000 rows (destinations, and the sources an undo copies back into).
std::size_t remove_stale_copies_at_start();
// Both, as the start-up runs them before anything is organized; prints one line when it found
// anything to do.
RecoveryReport recover_interrupted_work();

// Whether the two files hold the same bytes.
bool same_content(const std::string& a, const std::string& b);

}  // namespace kavro::rules
