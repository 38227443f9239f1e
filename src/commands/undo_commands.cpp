// Taking organized moves back. The database connection is held only to read, mark and settle a
// row, never while its file moves: a copy back across file systems can take seconds, and the
// processing thread, the scheduler and the commands must not wait for it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <optional>
#include <string_view>

#include "app/app_state.hpp"
#include "commands/commands.hpp"
#include "rules/logged_move.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"
#include "util/temporary_copies.hpp"
#include "util/text.hpp"

namespace kavro::commands {
namespace {

// A row still marked in flight is not offered: its move is not confirmed yet.
constexpr std::string_view kSelectLog =
    "SELECT source_path, destination_path FROM action_logs WHERE id=?1 AND undone=0 AND "
    "in_flight=0";

enum class MoveBack {
  kReturned,  // the file is at its source again
  kGone,      // nothing is left at the destination: nothing to put back
  kFailed,    // the file stays at its destination (something stands at the source, or an error)
};

struct MoveBackOutcome {
  MoveBack kind;
  std::string error;
};

// The part of `path` below `folder` ("a/b.txt" for "/f/a/b.txt" below "/f"); absent when the
// path is not below it.
std::optional<std::string_view> below(std::string_view folder, std::string_view path) {
  if (folder.empty()) return std::nullopt;
  std::string prefix(folder);
  if (!prefix.ends_with('/')) prefix.push_back('/');
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  return path.substr(prefix.size());
}

bool vanished(int error_number) { return error_number == ENOENT || error_number == ENOTDIR; }

// The logged file on its way back: its folder, open, and its name there.
struct LoggedFile {
  util::Dir folder;
  std::string name;
  bool below_source_folder = false;  // then no link on its way is followed
};

using Lookup = std::expected<std::optional<LoggedFile>, std::string>;  // absent: nothing there

// Finds the file at `destination`. Below the source's folder (every relative destination) no
// symbolic link is followed, as on the way out, so a folder swapped for a link cannot bring an
// outside file into the watched folder; elsewhere the path is the user's own, links included.
Lookup find_logged_file(const std::string& destination, std::string_view source_folder_text,
                        const std::expected<util::Dir, util::MoveFailure>& source_folder) {
  const auto cannot = [&](const std::string& text) {
    return std::unexpected("Cannot undo the move of " + util::to_utf8_lossy(destination) + ": " +
                           text);
  };
  const auto name = util::path_file_name(destination);
  if (!name) return std::nullopt;
  struct stat status {};
  if (const auto rest = below(source_folder_text, destination)) {
    if (!source_folder) {
      if (vanished(source_folder.error().error_number)) return std::nullopt;
      return cannot(source_folder.error().text);
    }
    auto folder = util::open_folder_beneath(*source_folder, source_folder_text,
                                            util::path_parent(*rest).value_or(""),
                                            util::MissingFolders::kFail);
    if (!folder) {
      if (vanished(folder.error().error_number)) return std::nullopt;
      return cannot(folder.error().text);
    }
    if (::fstatat(folder->fd(), std::string(*name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (vanished(errno)) return std::nullopt;
      return cannot(util::os_error_text(errno));
    }
    if (S_ISLNK(status.st_mode)) return cannot(util::link_refused_text(destination));
    return LoggedFile{std::move(*folder), std::string(*name), true};
  }
  auto folder = util::open_folder(std::string(util::path_parent(destination).value_or(".")));
  if (!folder) {
    if (vanished(folder.error().error_number)) return std::nullopt;
    return cannot(folder.error().text);
  }
  if (::fstatat(folder->fd(), std::string(*name).c_str(), &status, 0) != 0) {
    if (vanished(errno)) return std::nullopt;
    return cannot(util::os_error_text(errno));
  }
  return LoggedFile{std::move(*folder), std::string(*name), false};
}

bool taken(const util::Place& place) {
  struct stat status {};
  return ::fstatat(place.folder, place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Puts the file at `destination` back at `source` without ever replacing a file that now
// stands there. The recent-moves entry is written before the move, so that the watcher, which
// may see the move's events at once, never takes the returned file for a new download. The
// file is renamed into the source's folder through its descriptor, under its own name.
MoveBackOutcome move_back(const std::string& source, const std::string& destination,
                          watcher::RecentMoves& recent_moves) {
  if (destination.empty()) return {MoveBack::kGone, {}};
  const std::string source_folder_text(util::path_parent(source).value_or("."));
  const auto source_folder =
      util::open_folder(source_folder_text.empty() ? "." : source_folder_text);
  auto found = find_logged_file(destination, source_folder_text, source_folder);
  if (!found) return {MoveBack::kFailed, std::move(found.error())};
  if (!*found) return {MoveBack::kGone, {}};
  const std::string cannot_move =
      "Cannot move " + util::to_utf8_lossy(destination) + " back to " + util::to_utf8_lossy(source);
  if (!source_folder) return {MoveBack::kFailed, cannot_move + ": " + source_folder.error().text};
  const auto source_name = util::path_file_name(source);
  if (!source_name) return {MoveBack::kFailed, cannot_move + ": " + util::os_error_text(EINVAL)};
  const util::Place back{source_folder->fd(), std::string(*source_name)};
  const std::string already_there =
      "Cannot undo: a file already exists at " + util::to_utf8_lossy(source);
  if (taken(back)) return {MoveBack::kFailed, already_there};
  const std::string key = util::to_utf8_lossy(source);
  watcher::record_undo_move(recent_moves, key);
  auto moved = util::try_move_no_replace_at(
      util::Place{(*found)->folder.fd(), (*found)->name}, back, util::CrossDevice::kCopy,
      (*found)->below_source_folder ? util::SourceLink::kRefuse : util::SourceLink::kFollow);
  if (!moved) {
    recent_moves.with([&](watcher::RecentMovesMap& map) { map.erase(key); });
    if (taken(back)) return {MoveBack::kFailed, already_there};
    return {MoveBack::kFailed, cannot_move + ": " + moved.error().text};
  }
  // The five-second window counts from the end of the move (a copy across file systems can
  // take a while).
  watcher::record_undo_move(recent_moves, key);
  return {MoveBack::kReturned, {}};
}

struct LoggedMove {
  std::string source;
  std::string destination;
};

// The row's paths; absent when no undoable row has that id or its columns are not texts.
Result<std::optional<LoggedMove>> select_log(db::Connection& connection, int64_t id) {
  auto statement = connection.prepare(kSelectLog);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, id); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<LoggedMove>();
  auto source = statement->column_text(0);
  auto destination = statement->column_text(1);
  if (!source || !destination) return std::optional<LoggedMove>();
  return std::optional<LoggedMove>(LoggedMove{*source, *destination});
}

// One row's undo as a unit with its row, in the order of an organizing move: the row is marked
// before the file moves back (no mark, no move), the file moves with the connection free, and
// then the row is marked undone, which clears the mark; a move back that fails clears the mark
// again. While the file moves, the mark keeps the row out of every undoable list and refuses a
// second mark, so an undo started meanwhile (another window, Revert All) passes over it. A kill
// in between leaves a marked row that the next start settles against the disk.
enum class Undo {
  kDone,          // back at its source, or nothing was left to put back: the row is undone
  kMoveFailed,    // the file stays at its destination; the row can be undone later
  kStorageFailed  // the row could not be written: nothing moved, or the move is not yet recorded
};

struct UndoOutcome {
  Undo kind;
  std::string error;
};

// Marks the row as being put back; false when it is not undoable (already undone, or marked by
// a move or another undo under way).
Result<bool> claim(db::Connection& connection, int64_t id, const std::string& destination) {
  auto marked = db::mark_undo_in_flight(connection, id, rules::file_identity(destination));
  if (!marked) return fail(marked.error());
  return *marked != 0;
}

// Puts back the file of a row that `claim` marked, then settles the row; the connection is taken
// only for the settling statement.
UndoOutcome undo_claimed(int64_t id, const std::string& source, const std::string& destination,
                         watcher::RecentMoves& recent_moves) {
  const util::CopyTie tie(rules::undo_copy_tie(id));
  auto outcome = move_back(source, destination, recent_moves);
  if (outcome.kind == MoveBack::kFailed) {
    // Should this fail as well, the row stays hidden until the next start finds the file where
    // it was organized and offers the row again.
    (void)db::with_connection(
        [&](db::Connection& connection) { return db::clear_undo_mark(connection, id); });
    return {Undo::kMoveFailed, std::move(outcome.error)};
  }
  // From here a Quit marks the row undone itself, so the next start has nothing to doubt.
  rules::note_returned_undo(id);
  auto done = db::with_connection(
      [&](db::Connection& connection) { return db::mark_log_undone(connection, id); });
  if (!done) return {Undo::kStorageFailed, done.error()};
  rules::forget_returned_undo(id);
  return {Undo::kDone, {}};
}

}  // namespace

Result<bool> undo_action_cmd(int64_t id, AppState& state) {
  // The lookup and the mark in one hold of the connection: the row read is the row marked.
  auto claimed =
      db::with_connection([&](db::Connection& connection) -> Result<std::optional<LoggedMove>> {
        auto logged = select_log(connection, id);
        if (!logged || !*logged) return logged;
        auto marked = claim(connection, id, (*logged)->destination);
        if (!marked) return fail(marked.error());
        if (!*marked) return std::optional<LoggedMove>();
        return logged;
      });
  if (!claimed) return fail(claimed.error());
  if (!*claimed) return false;
  auto undone = undo_claimed(id, (*claimed)->source, (*claimed)->destination, *state.recent_moves);
  if (undone.kind == Undo::kDone) return true;
  return fail(std::move(undone.error));
}

Result<int32_t> undo_all_cmd(AppState& state) {
  auto rows = db::get_undoable_logs();
  if (!rows) return fail(rows.error());
  int32_t undone = 0;
  for (const auto& [id, source, destination] : *rows) {
    // A row undone or marked since the list was read is passed over.
    auto claimed = db::with_connection(
        [&, id = id](db::Connection& connection) { return claim(connection, id, destination); });
    // The database cannot be written: the remaining files stay where they are.
    if (!claimed) return fail(claimed.error());
    if (!*claimed) continue;
    auto outcome = undo_claimed(id, source, destination, *state.recent_moves);
    switch (outcome.kind) {
      case Undo::kDone:
        ++undone;
        break;
      case Undo::kMoveFailed:
        std::fprintf(stderr, "[undo] %s\n", outcome.error.c_str());
        break;
      case Undo::kStorageFailed:
        return fail(std::move(outcome.error));
    }
  }
  return undone;
}

}  // namespace kavro::commands
