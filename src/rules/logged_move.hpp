#pragma once
// A move and its log row as one unit. The row is written, marked in flight, before the file
// moves, with the name the move is about to take (pointed at the next name before another is
// tried); a move that does not happen removes its row, and when the row cannot be written the
// file does not move at all. The marks of one organizing pass are cleared together when the
// pass ends. Each row records the identity of the file it moves. After a killed process the
// marked rows tell the start-up which moves were under way, and `recover_interrupted_work`
// settles each of them against the disk, by the identity of what stands at either name.
//
// Threading: an `OrganizePass` and its `LoggedMove`s belong to the one thread that runs the
// pass. Passes on different threads (processing thread, scheduler, commands) have their own
// tokens and never touch each other's marks.
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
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

  // Writes the rows of several moves about to happen (each with its destination and the
  // identity of its file) in one transaction, all or none; answers their ids in order. Each is
  // then carried out by a `LoggedMove` made with its id.
  Result<std::vector<int64_t>> log_moves(
      const std::vector<db::ActionLog>& logs,
      const std::vector<std::optional<db::FileIdentity>>& identities);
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
  // A move whose row `id` (naming `log.destination_path` and the file `identity`) the pass has
  // already written with `log_moves`; when it does not happen its row is removed with the
  // pass's `remove_untaken`.
  LoggedMove(OrganizePass& pass, db::ActionLog log, int64_t id,
             std::optional<db::FileIdentity> identity);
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
  std::optional<db::FileIdentity> identity_;  // as the row records it
  bool written_by_pass_ = false;
  bool confirmed_ = false;
  std::optional<std::string> log_error_;
};

// The identity a status tells; that of the entry at `path`, or of `place`, as lstat sees it
// (never through a link), absent when it cannot be looked at.
db::FileIdentity identity_of(const struct stat& status);
std::optional<db::FileIdentity> file_identity(const std::string& path);
std::optional<db::FileIdentity> file_identity(const util::Place& place);

// The tie that the temporary copies of the undo of row `id` carry (see util::CopyTie), so that
// the start-up can remove them when the undo was cut off.
std::string undo_copy_tie(int64_t id);

// An undo whose file is back at its source (or that found nothing to put back), from then until
// its row is marked undone; the undo forgets it once that is written.
void note_returned_undo(int64_t id);
void forget_returned_undo(int64_t id);

// For the last moment of the process (Quit, a stop signal): clears the marks of the moves that
// have returned, made, while their pass has not ended yet, and marks undone the rows of the
// undos that have returned (`note_returned_undo`), and of no others: a move or undo still under
// way keeps its mark for the next start. Waits for the database until `deadline` at most.
void settle_returned_moves(std::chrono::steady_clock::time_point deadline);

// How the start-up settled a marked row. "From" is where the move takes the file (an organizing
// move's source, an undo's destination), "to" where it puts it; the row's identity names the
// file moved. Each decision keeps every file of the user's.
enum class Settled : std::size_t {
  kLinkFinished,  // both names held the file (link made, unlink not yet): "from" removed; made
  kMade,          // "to" holds the file: made, whatever stands at "from" now
  kNotMade,       // "from" holds the file, nothing regular at "to": not made
  kCopyRemoved,   // "from" holds the file, "to" the same bytes: that copy removed; not made
  kOtherKept,     // "from" holds the file, "to" another file: both kept; not made
  kMadeBeside,    // the file is gone from "from" (or another stands there) and "to" holds a
                  // file of its size: made, both kept
  kNothingKnown,  // neither name tells (or a row without identity): row kept, mark cleared
  kUnresolved,    // could not be checked or written: left marked for the next start
  kDeferred,      // a large copy to compare: settled off the start (`wait_for_background_recovery`)
};
inline constexpr std::size_t kSettledCases = 9;

// What a settled case means for the row: a move made keeps its row (undo: the row is undone), a
// move not made loses it (undo: the row can be undone again), and a row that nothing tells
// about keeps its row (undo: can be undone again).
struct RecoveryReport {
  std::array<std::size_t, kSettledCases> moves{};  // marked rows of organizing moves
  std::array<std::size_t, kSettledCases> undos{};  // marked rows of undos
  std::size_t placeholders_removed = 0;  // the empty claims of a "to" name, among kOtherKept
  std::size_t temporary_copies = 0;      // temporary copies of unfinished moves removed
  std::size_t parked_removed = 0;        // parked sources removed: their copy was in place
  std::size_t parked_put_back = 0;       // parked entries put back at their names (or beside them)

  std::size_t count(bool undo, Settled settled) const {
    return (undo ? undos : moves)[static_cast<std::size_t>(settled)];
  }
  std::size_t total(Settled settled) const { return count(false, settled) + count(true, settled); }
  std::size_t rows_checked() const;
  void add(const RecoveryReport& other);
};

// Byte comparisons the start makes itself, in all; a row whose copy does not fit is compared on
// a thread of its own, so that a large copy does not hold up the start.
inline constexpr std::uint64_t kStartCompareBytes = 32ull << 20;

// Settles every marked row against the disk (see `Settled`), comparing at most
// `compare_bytes` bytes itself. What a row's move left parked beside its "from" name is settled
// first, by identity: the recorded file goes when "to" holds the same bytes (its copy, or a link
// to it), anything else goes back to the "from" name without replacing (or beside it under a
// visible name, with one line). A parked entry of no marked row stays.
RecoveryReport recover_interrupted_moves(std::uint64_t compare_bytes = kStartCompareBytes);
// Removes the temporary copies tied to the marked rows (in the folders where their copies are
// made) and remembers their ties for the sweeps before later copies; then settles the rows as
// `recover_interrupted_moves`, as the start-up runs them before anything is organized. Prints
// one line when it found anything to do.
RecoveryReport recover_interrupted_work(std::uint64_t compare_bytes = kStartCompareBytes);
// Waits until the rows handed to the background are settled; answers how.
RecoveryReport wait_for_background_recovery();

// Whether the two files hold the same bytes; neither is opened through a link.
bool same_content(const std::string& a, const std::string& b);

}  // namespace kavro::rules
