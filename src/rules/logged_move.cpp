#include "rules/logged_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "db/db.hpp"
#include "util/path.hpp"
#include "util/temporary_copies.hpp"

namespace kavro::rules {
namespace {

// The rows whose folders the start-up sweeps for temporary copies.
constexpr int64_t kSweptRows = 1000;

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
    }
  }
  if (failed.empty()) return;
  std::lock_guard lock(g_unsettled_mutex);
  g_unsettled.insert(g_unsettled.end(), failed.begin(), failed.end());
}

enum class Presence { kPresent, kMissing, kUnknown };

Presence presence(const std::string& path) {
  if (path.empty()) return Presence::kMissing;
  if (util::has_nul(path)) return Presence::kUnknown;
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return Presence::kPresent;
  return errno == ENOENT || errno == ENOTDIR ? Presence::kMissing : Presence::kUnknown;
}

bool is_regular(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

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

// Only the copy made by the interrupted move, a regular file holding exactly the bytes of the
// file it was copied from, may be removed; anything else stays.
bool is_identical_copy(const std::string& original, const std::string& copy) {
  return is_regular(copy) && same_content(original, copy);
}

void recover_move(const db::InFlightLog& row, RecoveryReport& report) {
  const std::string destination = row.destination_path.value_or("");
  const Presence at_destination = presence(destination);
  const Presence at_source = presence(row.source_path);
  if (at_destination == Presence::kUnknown || at_source == Presence::kUnknown) {
    ++report.unresolved;
    return;
  }
  std::size_t* counted = nullptr;
  bool remove_row = true;
  if (at_destination == Presence::kPresent && at_source == Presence::kMissing) {
    remove_row = false;
    counted = &report.moves_made;
  } else if (at_destination == Presence::kMissing) {
    counted = at_source == Presence::kPresent ? &report.moves_not_made : &report.files_vanished;
  } else if (is_identical_copy(row.source_path, destination)) {
    if (::unlink(destination.c_str()) != 0) {
      ++report.unresolved;
      return;
    }
    counted = &report.copies_removed;
  } else {
    // Not the same bytes: it may be another file that took the name meanwhile. Nothing of the
    // user's is removed on a guess; the file still at its source never moved.
    print_line("[recovery] keeping both " + row.source_path + " and " + destination +
               ": they differ");
    counted = &report.copies_kept;
  }
  auto written = remove_row ? db::remove_intended_move(row.id) : db::settle_log(row.id);
  if (!written) {
    ++report.unresolved;
    return;
  }
  ++*counted;
}

void recover_undo(const db::InFlightLog& row, RecoveryReport& report) {
  const std::string destination = row.destination_path.value_or("");
  const Presence at_destination = presence(destination);
  const Presence at_source = presence(row.source_path);
  if (at_destination == Presence::kUnknown || at_source == Presence::kUnknown) {
    ++report.unresolved;
    return;
  }
  std::size_t* counted = nullptr;
  bool undone = false;
  if (at_destination == Presence::kMissing) {
    // Back at its source, or gone from both places: either way nothing is left to put back.
    undone = true;
    counted = &report.undos_made;
  } else if (at_source == Presence::kMissing) {
    counted = &report.undos_not_made;
  } else if (is_identical_copy(destination, row.source_path)) {
    // The undo's copy back was in place but the organized file not yet removed: the undo is
    // taken back, and the row can be undone again.
    if (::unlink(row.source_path.c_str()) != 0) {
      ++report.unresolved;
      return;
    }
    counted = &report.undo_copies_removed;
  } else {
    counted = &report.undo_copies_kept;
  }
  auto written = db::with_connection([&](db::Connection& c) -> Result<int64_t> {
    return undone ? db::mark_log_undone(c, row.id) : db::clear_undo_mark(c, row.id);
  });
  if (!written) {
    ++report.unresolved;
    return;
  }
  ++*counted;
}

void add_parent(std::set<std::string>& folders, const std::string& path) {
  if (auto parent = util::path_parent(path); parent && !parent->empty()) {
    folders.emplace(*parent);
  }
}

}  // namespace

// ---- OrganizePass ----------------------------------------------------------------------------

OrganizePass::OrganizePass() : token_(next_token()) {}

OrganizePass::~OrganizePass() { finish(); }

Result<std::vector<int64_t>> OrganizePass::log_moves(const std::vector<db::ActionLog>& logs) {
  auto ids = db::log_intended_moves(logs, token_);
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

LoggedMove::LoggedMove(OrganizePass& pass, db::ActionLog log, int64_t id)
    : pass_(&pass), log_(std::move(log)), id_(id), written_by_pass_(true) {}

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
  const std::string& target_path = target_text;
  if (pass_ != nullptr) {
    Result<void> written;
    if (!id_) {
      log_.destination_path = target_path;
      auto inserted = db::log_intended_move(log_, pass_->token_);
      if (inserted) {
        id_ = *inserted;
        pass_->wrote_ = true;
      } else {
        written = fail(inserted.error());
      }
    } else if (log_.destination_path != target_path) {
      written = db::retarget_intended_move(*id_, target_path);
      if (written) log_.destination_path = target_path;
    }
    if (!written) {
      log_error_ = written.error();
      return std::unexpected(util::MoveFailure{kLogWriteFailed, written.error()});
    }
  }
  return util::try_move_no_replace_at(source, target);
}

// ---- Start-up --------------------------------------------------------------------------------

std::size_t RecoveryReport::rows_checked() const {
  return moves_not_made + moves_made + copies_removed + copies_kept + files_vanished + undos_made +
         undos_not_made + undo_copies_removed + undo_copies_kept + unresolved;
}

bool same_content(const std::string& a, const std::string& b) {
  if (util::has_nul(a) || util::has_nul(b)) return false;
  const int fd_a = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_a < 0) return false;
  const int fd_b = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_b < 0) {
    ::close(fd_a);
    return false;
  }
  bool same = false;
  struct stat status_a {};
  struct stat status_b {};
  if (::fstat(fd_a, &status_a) == 0 && ::fstat(fd_b, &status_b) == 0 && S_ISREG(status_a.st_mode) &&
      S_ISREG(status_b.st_mode) && status_a.st_size == status_b.st_size) {
    std::array<char, 1 << 16> buffer_a{};
    std::array<char, 1 << 16> buffer_b{};
    for (;;) {
      size_t got_a = 0;
      size_t got_b = 0;
      if (!read_full(fd_a, buffer_a.data(), buffer_a.size(), got_a) ||
          !read_full(fd_b, buffer_b.data(), buffer_b.size(), got_b) || got_a != got_b ||
          std::char_traits<char>::compare(buffer_a.data(), buffer_b.data(), got_a) != 0) {
        break;
      }
      if (got_a == 0) {
        same = true;
        break;
      }
    }
  }
  ::close(fd_a);
  ::close(fd_b);
  return same;
}

RecoveryReport recover_interrupted_moves() {
  RecoveryReport report;
  auto rows = db::get_in_flight_logs();
  if (!rows) {
    print_line("[recovery] cannot read the moves under way: " + rows.error());
    return report;
  }
  for (const auto& row : *rows) {
    if (row.mark == db::kUndoInFlight) {
      recover_undo(row, report);
    } else {
      recover_move(row, report);
    }
  }
  return report;
}

std::size_t remove_stale_copies_at_start() {
  std::set<std::string> folders;
  if (auto watched = db::get_watched_folders()) {
    for (const auto& folder : *watched) folders.insert(folder.path);
  }
  if (auto recent = db::get_recent_log_paths(kSweptRows)) {
    for (const auto& [source, destination] : *recent) {
      add_parent(folders, destination);
      add_parent(folders, source);
    }
  }
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += util::remove_stale_temporary_copies(folder);
  return removed;
}

RecoveryReport recover_interrupted_work() {
  RecoveryReport report = recover_interrupted_moves();
  report.temporary_copies = remove_stale_copies_at_start();
  if (report.rows_checked() > 0 || report.temporary_copies > 0) {
    print_line("[recovery] checked " + std::to_string(report.rows_checked()) +
               " moves under way: " + std::to_string(report.moves_made) + " done, " +
               std::to_string(report.moves_not_made + report.files_vanished) + " not done, " +
               std::to_string(report.copies_removed) + " half-finished copies removed, " +
               std::to_string(report.undos_made + report.undos_not_made +
                              report.undo_copies_removed + report.undo_copies_kept) +
               " undos settled, " + std::to_string(report.unresolved) + " left for later; " +
               std::to_string(report.temporary_copies) + " temporary copies removed");
  }
  return report;
}

}  // namespace kavro::rules
