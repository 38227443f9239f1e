#include "rules/logged_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "db/db.hpp"
#include "util/path.hpp"
#include "util/temporary_copies.hpp"

namespace kavro::rules {
namespace {

// A placeholder claimed at a move's target is made after its row; its time may read up to this
// much earlier on file systems that keep coarse times (FAT keeps two seconds).
constexpr auto kClaimTimeSlack = std::chrono::seconds(2);
// How often a row is looked at again when a name changed while it was being settled.
constexpr int kSettleAttempts = 3;

void print_line(const std::string& line) {
  const std::string with_end = line + "\n";
  std::fwrite(with_end.data(), 1, with_end.size(), stderr);
}

// Tokens are unique within the process and, through the process id, almost surely apart from
// the marks an earlier process may have left unsettled.
int64_t next_token() {
  static std::atomic<uint32_t> counter{0};
  return (static_cast<int64_t>(::getpid()) << 32) | (counter.fetch_add(1) + 1u);
}

pid_t token_process(int64_t token) { return static_cast<pid_t>(token >> 32); }

std::string move_copy_tie(int64_t id, int64_t token) {
  return std::to_string(id) + "-m" + std::to_string(token);
}

// The moves that have returned, by pass token, until their pass's marks are cleared. Guarded by
// its own mutex, never held during a database call.
std::mutex g_returned_mutex;
std::unordered_map<int64_t, std::vector<int64_t>> g_returned;

void note_returned(int64_t token, int64_t id) {
  std::lock_guard lock(g_returned_mutex);
  g_returned[token].push_back(id);
}

void forget_returned(int64_t token) {
  std::lock_guard lock(g_returned_mutex);
  g_returned.erase(token);
}

// Undos whose file is back, until their rows are marked undone; guarded by `g_returned_mutex`.
std::set<int64_t> g_returned_undos;

// Passes whose marks could not be cleared (the database was busy at the pass's end); the next
// pass tries them again. Guarded by its own mutex, never held during a database call.
std::mutex g_unsettled_mutex;
std::vector<int64_t> g_unsettled;

void settle_tokens(std::vector<int64_t> tokens) {
  {
    std::lock_guard lock(g_unsettled_mutex);
    tokens.insert(tokens.end(), g_unsettled.begin(), g_unsettled.end());
    g_unsettled.clear();
  }
  std::vector<int64_t> failed;
  for (int64_t token : tokens) {
    if (auto settled = db::settle_pass(token); !settled) {
      print_line(
          "[rules] cannot confirm the moves just made (they stay hidden from undo for "
          "now): " +
          settled.error());
      failed.push_back(token);
    } else {
      forget_returned(token);
    }
  }
  if (failed.empty()) return;
  std::lock_guard lock(g_unsettled_mutex);
  g_unsettled.insert(g_unsettled.end(), failed.begin(), failed.end());
}

// ---- Start-up ---------------------------------------------------------------------------------

// One name of a marked row as lstat saw it.
struct Entry {
  bool present = false;
  bool unknown = false;  // lstat failed with something else than ENOENT or ENOTDIR
  struct stat status {};
};

Entry look(const std::string& path) {
  Entry entry;
  if (path.empty()) return entry;
  if (util::has_nul(path)) {
    entry.unknown = true;
    return entry;
  }
  if (::lstat(path.c_str(), &entry.status) == 0) {
    entry.present = true;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    entry.unknown = true;
  }
  return entry;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_version(const struct stat& a, const struct stat& b) {
  return same_inode(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The entry is the recorded inode (`whole`: and still of the recorded size and time, so that a
// later file given the same inode number is not taken for it).
bool holds(const Entry& entry, const db::FileIdentity& identity, bool whole) {
  if (!entry.present) return false;
  const db::FileIdentity seen = identity_of(entry.status);
  if (seen.device != identity.device || seen.inode != identity.inode) return false;
  return !whole || (seen.size == identity.size && seen.mtime_ns == identity.mtime_ns);
}

bool is_regular(const Entry& entry) { return entry.present && S_ISREG(entry.status.st_mode); }

bool read_full(int fd, char* buffer, size_t size, size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

int open_entry(const std::string& path) {
  if (util::has_nul(path)) return -1;
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
}

// Whether the two open files are regular, of one size, and hold the same bytes.
bool same_bytes(int fd_a, int fd_b) {
  struct stat status_a {};
  struct stat status_b {};
  if (::fstat(fd_a, &status_a) != 0 || ::fstat(fd_b, &status_b) != 0 ||
      !S_ISREG(status_a.st_mode) || !S_ISREG(status_b.st_mode) ||
      status_a.st_size != status_b.st_size) {
    return false;
  }
  std::array<char, 1 << 16> buffer_a{};
  std::array<char, 1 << 16> buffer_b{};
  for (;;) {
    size_t got_a = 0;
    size_t got_b = 0;
    if (!read_full(fd_a, buffer_a.data(), buffer_a.size(), got_a) ||
        !read_full(fd_b, buffer_b.data(), buffer_b.size(), got_b) || got_a != got_b ||
        std::char_traits<char>::compare(buffer_a.data(), buffer_b.data(), got_a) != 0) {
      return false;
    }
    if (got_a == 0) return true;
  }
}

// Whether the entries seen as `a` and `b` hold the same bytes; the files opened must be the
// ones seen, never reached through a link.
bool entries_hold_same_bytes(const std::string& path_a, const Entry& a, const std::string& path_b,
                             const Entry& b) {
  const int fd_a = open_entry(path_a);
  if (fd_a < 0) return false;
  const int fd_b = open_entry(path_b);
  if (fd_b < 0) {
    ::close(fd_a);
    return false;
  }
  struct stat opened_a {};
  struct stat opened_b {};
  const bool same = ::fstat(fd_a, &opened_a) == 0 && ::fstat(fd_b, &opened_b) == 0 &&
                    same_version(opened_a, a.status) && same_version(opened_b, b.status) &&
                    same_bytes(fd_a, fd_b);
  ::close(fd_a);
  ::close(fd_b);
  return same;
}

// Removes the name `path` when it still names the entry seen as `seen` (the same inode, size and
// time).
bool remove_if_still(const std::string& path, const Entry& seen) {
  const Entry now = look(path);
  if (!now.present || !same_version(now.status, seen.status)) return false;
  return ::unlink(path.c_str()) == 0;
}

// The empty file that a move claims at its target where the file system has neither
// RENAME_NOREPLACE nor hard links: still empty, ours, private, and made after the row.
bool is_own_placeholder(const Entry& entry, const db::InFlightLog& row) {
  if (!is_regular(entry) || entry.status.st_size != 0 || entry.status.st_uid != ::geteuid() ||
      (entry.status.st_mode & 077) != 0 || !row.timestamp) {
    return false;
  }
  const auto made = std::chrono::sys_seconds(std::chrono::seconds(entry.status.st_mtim.tv_sec)) +
                    std::chrono::nanoseconds(entry.status.st_mtim.tv_nsec);
  return made + kClaimTimeSlack >= *row.timestamp;
}

// A marked row as the start-up settles it.
struct Marked {
  const db::InFlightLog& row;
  bool undo;
  std::string from;
  std::string to;
};

Marked marked(const db::InFlightLog& row) {
  const bool undo = row.mark == db::kUndoInFlight;
  const std::string destination = row.destination_path.value_or("");
  return Marked{row, undo, undo ? destination : row.source_path,
                undo ? row.source_path : destination};
}

// What the row becomes: a move made keeps its row (an undo made marks it undone), a move not made
// loses it (an undo not made leaves it to be undone again), and nothing known keeps the row.
Result<void> write_outcome(const Marked& move, Settled settled) {
  const int64_t id = move.row.id;
  const bool made = settled == Settled::kLinkFinished || settled == Settled::kMade ||
                    settled == Settled::kMadeBeside;
  const bool not_made = settled == Settled::kNotMade || settled == Settled::kCopyRemoved ||
                        settled == Settled::kOtherKept;
  if (!move.undo) {
    if (not_made) return db::remove_intended_move(id);
    return db::settle_log(id);
  }
  auto written = db::with_connection([&](db::Connection& c) -> Result<int64_t> {
    return made ? db::mark_log_undone(c, id) : db::clear_undo_mark(c, id);
  });
  if (!written) return fail(written.error());
  return {};
}

// The tie that the copies and the parked source of a row's move carry; absent for a move of a
// process that still runs (its copy may be in progress, its source parked for a moment).
std::optional<std::string> row_tie(const db::InFlightLog& row) {
  if (row.mark == db::kUndoInFlight) return undo_copy_tie(row.id);
  const pid_t owner = token_process(row.mark);
  if (owner != ::getpid() && util::is_running_kavro(owner)) return std::nullopt;
  return move_copy_tie(row.id, row.mark);
}

// Where the marked rows' moves parked their sources, found before any row is settled.
struct ParkedEntries {
  std::map<int64_t, std::vector<std::string>> by_row;  // paths, by row id
  std::set<int64_t> unlisted;  // rows whose "from" folder could not be listed
};

// The parked entries of `rows`, each folder listed once.
ParkedEntries find_parked_entries(const std::vector<db::InFlightLog>& rows);

// How much the start still compares itself.
struct CompareBudget {
  std::uint64_t left;
};

// Looks at both names once and settles the row; kDeferred when its copy is too large for the
// budget, kUnresolved when a name changed meanwhile (the caller looks again).
Settled settle_once(const Marked& move, CompareBudget& budget, RecoveryReport& report,
                    bool& changed) {
  changed = false;
  const Entry from = look(move.from);
  const Entry to = look(move.to);
  if (from.unknown || to.unknown) return Settled::kUnresolved;

  if (!move.row.identity) {
    // Written before rows had identities: only the link that was made and not yet unlinked is
    // certain (both names are one file); everything else keeps the row.
    if (is_regular(from) && is_regular(to) && same_inode(from.status, to.status)) {
      if (!remove_if_still(move.from, from)) {
        changed = true;
        return Settled::kUnresolved;
      }
      return Settled::kLinkFinished;
    }
    return Settled::kNothingKnown;
  }
  const db::FileIdentity& file = *move.row.identity;
  if (holds(from, file, false) && holds(to, file, false)) {
    if (!remove_if_still(move.from, from)) {
      changed = true;
      return Settled::kUnresolved;
    }
    return Settled::kLinkFinished;
  }
  if (holds(to, file, false)) return Settled::kMade;
  if (holds(from, file, true)) {
    if (!is_regular(to)) return Settled::kNotMade;
    // A regular file of another inode at "to": the unfinished copy, or another file that took
    // the name.
    if (to.status.st_size == from.status.st_size) {
      const auto size = static_cast<std::uint64_t>(to.status.st_size);
      if (size > budget.left) return Settled::kDeferred;
      budget.left -= size;
      if (entries_hold_same_bytes(move.from, from, move.to, to)) {
        // Taken again just before the removal: the copy goes only while both names still are
        // what was compared.
        const Entry from_now = look(move.from);
        if (!from_now.present || !same_version(from_now.status, from.status) ||
            !remove_if_still(move.to, to)) {
          changed = true;
          return Settled::kUnresolved;
        }
        return Settled::kCopyRemoved;
      }
    }
    if (is_own_placeholder(to, move.row) && remove_if_still(move.to, to)) {
      ++report.placeholders_removed;
    }
    return Settled::kOtherKept;
  }
  // The file is not at "from" (gone, a link, or another file: a new download of the same name, a
  // copy the user made).
  if (is_regular(to) && to.status.st_size == file.size) return Settled::kMadeBeside;
  return Settled::kNothingKnown;
}

// Settles what the row's move left parked beside its "from" name, before the row is decided:
// the recorded file, while "to" holds the same bytes (the copy put in place, or a link made
// there), was about to be removed and goes now; anything else (the recorded file without its
// copy, or another file put at the name by rename) goes back to the "from" name without
// replacing, or under a visible name beside it. kUnresolved or kDeferred when the row must wait.
std::optional<Settled> settle_parked(const Marked& move, const std::vector<std::string>& parked,
                                     CompareBudget& budget, RecoveryReport& report) {
  for (const std::string& path : parked) {
    const Entry entry = look(path);
    if (entry.unknown) return Settled::kUnresolved;
    if (!entry.present) continue;
    const Entry to = look(move.to);
    if (to.unknown) return Settled::kUnresolved;
    if (move.row.identity && holds(entry, *move.row.identity, false) && is_regular(entry) &&
        is_regular(to)) {
      bool copy_at_to = same_inode(entry.status, to.status);
      if (!copy_at_to && to.status.st_size == entry.status.st_size) {
        const auto size = static_cast<std::uint64_t>(to.status.st_size);
        if (size > budget.left) return Settled::kDeferred;
        budget.left -= size;
        copy_at_to = entries_hold_same_bytes(path, entry, move.to, to);
      }
      if (copy_at_to) {
        // The original goes only while "to" still holds what was compared.
        const Entry to_now = look(move.to);
        if (!to_now.present || !same_version(to_now.status, to.status) ||
            !remove_if_still(path, entry)) {
          return Settled::kUnresolved;
        }
        ++report.parked_removed;
        continue;
      }
    }
    auto kept =
        util::put_back_parked(util::Place{AT_FDCWD, path}, util::Place{AT_FDCWD, move.from});
    if (!kept) {
      print_line("[recovery] cannot put the file Kavro had set aside as " + path + " back at " +
                 move.from + " (" + util::os_error_text(kept.error()) +
                 "); it is tried again at the next start");
      return Settled::kUnresolved;
    }
    ++report.parked_put_back;
    if (*kept != move.from) {
      print_line("[recovery] another file took the name " + move.from +
                 " while Kavro was not running; the file Kavro had set aside is kept as " + *kept);
    }
  }
  return std::nullopt;
}

Settled settle_row(const db::InFlightLog& row, const ParkedEntries& parked, CompareBudget& budget,
                   RecoveryReport& report) {
  const Marked move = marked(row);
  if (parked.unlisted.contains(row.id)) return Settled::kUnresolved;
  if (const auto found = parked.by_row.find(row.id); found != parked.by_row.end()) {
    if (const auto waits = settle_parked(move, found->second, budget, report)) return *waits;
  }
  Settled settled = Settled::kUnresolved;
  for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
    bool changed = false;
    settled = settle_once(move, budget, report, changed);
    if (!changed) break;
  }
  if (settled == Settled::kUnresolved || settled == Settled::kDeferred) return settled;
  if (settled == Settled::kOtherKept && look(move.to).present) {
    print_line("[recovery] keeping both " + move.from + " and " + move.to +
               ": they are different files");
  }
  if (!write_outcome(move, settled)) return Settled::kUnresolved;
  return settled;
}

void count(RecoveryReport& report, const db::InFlightLog& row, Settled settled) {
  auto& counts = row.mark == db::kUndoInFlight ? report.undos : report.moves;
  ++counts[static_cast<std::size_t>(settled)];
}

// The rows whose copies the start left to compare, settled on a thread of their own.
struct Background {
  std::mutex mutex;
  std::thread thread;       // guarded by `mutex`
  std::mutex report_mutex;  // taken alone, also by the thread itself
  RecoveryReport report;    // guarded by `report_mutex`
};

Background& background() {
  static Background* state = new Background;  // never destroyed: the thread may outlive main
  return *state;
}

std::string summary(const RecoveryReport& report) {
  const std::size_t made = report.total(Settled::kLinkFinished) + report.total(Settled::kMade) +
                           report.total(Settled::kMadeBeside);
  const std::size_t not_made = report.total(Settled::kNotMade) + report.total(Settled::kOtherKept) +
                               report.total(Settled::kCopyRemoved);
  return std::to_string(report.rows_checked()) + " moves under way: " + std::to_string(made) +
         " done, " + std::to_string(not_made) + " not done (" +
         std::to_string(report.total(Settled::kCopyRemoved)) + " half-finished copies removed), " +
         std::to_string(report.total(Settled::kNothingKnown)) + " kept as logged, " +
         std::to_string(report.total(Settled::kDeferred)) + " compared in the background, " +
         std::to_string(report.total(Settled::kUnresolved)) + " left for later";
}

void settle_in_background(std::vector<db::InFlightLog> rows) {
  RecoveryReport report;
  CompareBudget unlimited{UINT64_MAX};
  const ParkedEntries parked = find_parked_entries(rows);
  for (const auto& row : rows) count(report, row, settle_row(row, parked, unlimited, report));
  print_line("[recovery] compared in the background: " + summary(report));
  std::lock_guard lock(background().report_mutex);
  background().report.add(report);
}

RecoveryReport settle_rows(const std::vector<db::InFlightLog>& rows, std::uint64_t compare_bytes) {
  RecoveryReport report;
  CompareBudget budget{compare_bytes};
  const ParkedEntries parked = find_parked_entries(rows);
  std::vector<db::InFlightLog> deferred;
  for (const auto& row : rows) {
    const Settled settled = settle_row(row, parked, budget, report);
    count(report, row, settled);
    if (settled == Settled::kDeferred) deferred.push_back(row);
  }
  if (deferred.empty()) return report;
  Background& state = background();
  std::lock_guard lock(state.mutex);
  if (state.thread.joinable()) state.thread.join();
  try {
    state.thread = std::thread(settle_in_background, std::move(deferred));
  } catch (...) {
    // Without the thread the rows stay marked, for the next start to compare.
    print_line("[recovery] cannot compare large copies now; they are checked at the next start");
  }
  return report;
}

// The folder where the temporary copies of a row's move are made, and their tie; absent for a
// move of a process that still runs (its copy may be in progress).
std::optional<std::pair<std::string, std::string>> copy_place(const db::InFlightLog& row) {
  auto tie = row_tie(row);
  if (!tie) return std::nullopt;
  const Marked move = marked(row);
  const auto folder = util::path_parent(move.to);
  if (!folder || folder->empty()) return std::nullopt;
  return std::make_pair(std::string(*folder), std::move(*tie));
}

ParkedEntries find_parked_entries(const std::vector<db::InFlightLog>& rows) {
  // Folder of the "from" names -> tie -> row.
  std::map<std::string, std::map<std::string, int64_t>> rows_by_folder;
  for (const auto& row : rows) {
    auto tie = row_tie(row);
    const Marked move = marked(row);
    const auto folder = util::path_parent(move.from);
    if (!tie || !folder || folder->empty()) continue;
    rows_by_folder[std::string(*folder)][std::move(*tie)] = row.id;
  }
  ParkedEntries parked;
  for (const auto& [folder, ties] : rows_by_folder) {
    std::set<std::string> wanted;
    for (const auto& [tie, id] : ties) wanted.insert(tie);
    auto found = util::find_parked(folder, wanted);
    if (!found) {
      // A folder that is not there holds nothing parked; one that cannot be listed may.
      if (found.error() == ENOENT || found.error() == ENOTDIR) continue;
      for (const auto& [tie, id] : ties) parked.unlisted.insert(id);
      continue;
    }
    for (auto& [tie, names] : *found) {
      auto& paths = parked.by_row[ties.at(tie)];
      for (const auto& name : names) paths.push_back(util::join_path(folder, name));
    }
  }
  return parked;
}

std::size_t remove_unfinished_copies(const std::vector<db::InFlightLog>& rows) {
  std::map<std::string, std::set<std::string>> ties_by_folder;
  std::set<std::string> ties;
  for (const auto& row : rows) {
    if (auto place = copy_place(row)) {
      ties_by_folder[place->first].insert(place->second);
      ties.insert(place->second);
    }
  }
  std::size_t removed = 0;
  for (const auto& [folder, folder_ties] : ties_by_folder) {
    removed += util::remove_tied_copies(folder, folder_ties);
  }
  util::remember_unfinished_ties(ties);
  return removed;
}

}  // namespace

// ---- OrganizePass ----------------------------------------------------------------------------

OrganizePass::OrganizePass() : token_(next_token()) {}

OrganizePass::~OrganizePass() { finish(); }

Result<std::vector<int64_t>> OrganizePass::log_moves(
    const std::vector<db::ActionLog>& logs,
    const std::vector<std::optional<db::FileIdentity>>& identities) {
  auto ids = db::log_intended_moves(logs, token_, identities);
  if (ids && !ids->empty()) wrote_ = true;
  return ids;
}

void OrganizePass::remove_untaken() {
  if (untaken_.empty()) return;
  if (!db::remove_intended_moves(untaken_)) {
    unremoved_.insert(unremoved_.end(), untaken_.begin(), untaken_.end());
  }
  untaken_.clear();
}

void OrganizePass::finish() {
  if (finished_) return;
  finished_ = true;
  remove_untaken();
  for (auto id = unremoved_.begin(); id != unremoved_.end();) {
    id = db::remove_intended_move(*id) ? unremoved_.erase(id) : std::next(id);
  }
  if (!unremoved_.empty()) {
    print_line("[rules] " + std::to_string(unremoved_.size()) +
               " rows of moves that did not happen cannot be removed; the moves of this pass "
               "stay marked until the next start checks them");
    return;
  }
  // A pass that wrote no row (the usual idle pass) costs no statement.
  if (wrote_) settle_tokens({token_});
}

// ---- LoggedMove ------------------------------------------------------------------------------

LoggedMove::LoggedMove(OrganizePass* pass, db::ActionLog log) : pass_(pass), log_(std::move(log)) {}

LoggedMove::LoggedMove(OrganizePass& pass, db::ActionLog log, int64_t id,
                       std::optional<db::FileIdentity> identity)
    : pass_(&pass),
      log_(std::move(log)),
      id_(id),
      identity_(std::move(identity)),
      written_by_pass_(true) {}

LoggedMove::~LoggedMove() {
  if (!id_ || confirmed_) return;
  if (written_by_pass_) {
    pass_->untaken_.push_back(*id_);
    return;
  }
  if (!db::remove_intended_move(*id_)) pass_->unremoved_.push_back(*id_);
}

std::expected<void, util::MoveFailure> LoggedMove::move(const util::Place& source,
                                                        const util::Place& target,
                                                        const std::string& target_text) {
  // A name already taken is not worth a row: the move would fail without touching anything,
  // and a row naming someone else's file must never be written.
  struct stat taken {};
  if (::fstatat(target.folder, target.name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(util::MoveFailure{EEXIST, util::os_error_text(EEXIST)});
  }
  if (pass_ == nullptr) return util::try_move_no_replace_at(source, target);
  const std::string& target_path = target_text;
  // The file at the source now: the one the move takes.
  const std::optional<db::FileIdentity> identity = file_identity(source);
  Result<void> written;
  if (!id_) {
    log_.destination_path = target_path;
    auto inserted = db::log_intended_move(log_, pass_->token_, identity);
    if (inserted) {
      id_ = *inserted;
      identity_ = identity;
      pass_->wrote_ = true;
    } else {
      written = fail(inserted.error());
    }
  } else {
    if (log_.destination_path != target_path) {
      written = db::retarget_intended_move(*id_, target_path);
      if (written) log_.destination_path = target_path;
    }
    // Replaced since the row was written (a new download under the same name).
    if (written && identity_ != identity) {
      written = db::reidentify_intended_move(*id_, identity);
      if (written) identity_ = identity;
    }
  }
  if (!written) {
    log_error_ = written.error();
    return std::unexpected(util::MoveFailure{kLogWriteFailed, written.error()});
  }
  const util::CopyTie tie(move_copy_tie(*id_, pass_->token_));
  auto moved = util::try_move_no_replace_at(source, target);
  if (moved) note_returned(pass_->token_, *id_);
  return moved;
}

// ---- Identities and the end of the process -----------------------------------------------------

db::FileIdentity identity_of(const struct stat& status) {
  return db::FileIdentity{static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino),
                          static_cast<int64_t>(status.st_size),
                          static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                              static_cast<int64_t>(status.st_mtim.tv_nsec)};
}

std::optional<db::FileIdentity> file_identity(const std::string& path) {
  if (path.empty() || util::has_nul(path)) return std::nullopt;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return identity_of(status);
}

std::optional<db::FileIdentity> file_identity(const util::Place& place) {
  if (util::has_nul(place.name)) return std::nullopt;
  struct stat status {};
  if (::fstatat(place.folder, place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return identity_of(status);
}

std::string undo_copy_tie(int64_t id) { return std::to_string(id) + "-u"; }

void note_returned_undo(int64_t id) {
  std::lock_guard lock(g_returned_mutex);
  g_returned_undos.insert(id);
}

void forget_returned_undo(int64_t id) {
  std::lock_guard lock(g_returned_mutex);
  g_returned_undos.erase(id);
}

void settle_returned_moves(std::chrono::steady_clock::time_point deadline) {
  std::vector<int64_t> ids;
  std::vector<int64_t> undos;
  {
    std::lock_guard lock(g_returned_mutex);
    for (const auto& [token, returned] : g_returned) {
      ids.insert(ids.end(), returned.begin(), returned.end());
    }
    g_returned.clear();
    undos.assign(g_returned_undos.begin(), g_returned_undos.end());
    g_returned_undos.clear();
  }
  if (ids.empty() && undos.empty()) return;
  // Another thread may hold the connection (an undo, a statement waiting for another process):
  // the write runs on a thread of its own and is waited for until the deadline at most.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  try {
    std::thread([ids = std::move(ids), undos = std::move(undos), done] {
      if (auto settled = db::settle_moves(ids); !settled) {
        print_line("[rules] cannot confirm the moves just made before quitting: " +
                   settled.error());
      }
      // Undone twice is undone once: the undo's own thread may write the same at this moment.
      for (const int64_t id : undos) {
        (void)db::with_connection(
            [id](db::Connection& connection) { return db::mark_log_undone(connection, id); });
      }
      done->set_value();
    }).detach();
  } catch (...) {
    return;  // the marks stay for the next start to settle
  }
  (void)finished.wait_until(deadline);
}

// ---- Start-up --------------------------------------------------------------------------------

std::size_t RecoveryReport::rows_checked() const {
  std::size_t rows = 0;
  for (std::size_t i = 0; i < kSettledCases; ++i) rows += moves[i] + undos[i];
  return rows;
}

void RecoveryReport::add(const RecoveryReport& other) {
  for (std::size_t i = 0; i < kSettledCases; ++i) {
    moves[i] += other.moves[i];
    undos[i] += other.undos[i];
  }
  placeholders_removed += other.placeholders_removed;
  temporary_copies += other.temporary_copies;
  parked_removed += other.parked_removed;
  parked_put_back += other.parked_put_back;
}

bool same_content(const std::string& a, const std::string& b) {
  const int fd_a = open_entry(a);
  if (fd_a < 0) return false;
  const int fd_b = open_entry(b);
  if (fd_b < 0) {
    ::close(fd_a);
    return false;
  }
  const bool same = same_bytes(fd_a, fd_b);
  ::close(fd_a);
  ::close(fd_b);
  return same;
}

RecoveryReport recover_interrupted_moves(std::uint64_t compare_bytes) {
  auto rows = db::get_in_flight_logs();
  if (!rows) {
    print_line("[recovery] cannot read the moves under way: " + rows.error());
    return {};
  }
  return settle_rows(*rows, compare_bytes);
}

RecoveryReport recover_interrupted_work(std::uint64_t compare_bytes) {
  auto rows = db::get_in_flight_logs();
  if (!rows) {
    print_line("[recovery] cannot read the moves under way: " + rows.error());
    return {};
  }
  // The copies first: none of them was put in place (that renames it away from its temporary
  // name), whatever the rows turn out to be.
  const std::size_t copies = remove_unfinished_copies(*rows);
  RecoveryReport report = settle_rows(*rows, compare_bytes);
  report.temporary_copies = copies;
  if (report.rows_checked() > 0 || report.temporary_copies > 0) {
    print_line("[recovery] checked " + summary(report) + "; " +
               std::to_string(report.temporary_copies) + " temporary copies removed");
  }
  return report;
}

RecoveryReport wait_for_background_recovery() {
  Background& state = background();
  std::lock_guard lock(state.mutex);
  if (state.thread.joinable()) state.thread.join();
  std::lock_guard report_lock(state.report_mutex);
  return std::exchange(state.report, RecoveryReport{});
}

}  // namespace kavro::rules
