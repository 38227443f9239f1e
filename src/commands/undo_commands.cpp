// Taking organized moves back. Both bodies hold the database connection for the whole undo, so
// no file is organized and logged while files are being put back.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "app/app_state.hpp"
#include "commands/commands.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kavro::commands {
namespace {

constexpr std::string_view kSelectLog =
    "SELECT source_path, destination_path FROM action_logs WHERE id=?1 AND undone=0";

enum class MoveBack {
  kReturned,  // the file is at its source again
  kGone,      // nothing is left at the destination: nothing to put back
  kFailed,    // the file stays at its destination (something stands at the source, or an error)
};

struct MoveBackOutcome {
  MoveBack kind;
  std::string error;
};

// Puts the file at `destination` back at `source` without ever replacing a file that now
// stands there. The recent-moves entry is written before the move, so that the watcher, which
// may see the move's events at once, never takes the returned file for a new download.
MoveBackOutcome move_back(const std::string& source, const std::string& destination,
                          watcher::RecentMoves& recent_moves) {
  if (destination.empty()) return {MoveBack::kGone, {}};
  struct stat status {};
  if (stat(destination.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {MoveBack::kGone, {}};
    return {MoveBack::kFailed, "Cannot undo the move of " + util::to_utf8_lossy(destination) +
                                   ": " + util::os_error_text(errno)};
  }
  if (util::path_taken(source))
    return {MoveBack::kFailed,
            "Cannot undo: a file already exists at " + util::to_utf8_lossy(source)};
  const std::string key = util::to_utf8_lossy(source);
  watcher::record_undo_move(recent_moves, key);
  auto moved = util::move_no_replace(destination, source, util::CrossDevice::kCopy);
  if (!moved) {
    recent_moves.with([&](watcher::RecentMovesMap& map) { map.erase(key); });
    if (util::path_taken(source))
      return {MoveBack::kFailed,
              "Cannot undo: a file already exists at " + util::to_utf8_lossy(source)};
    return {MoveBack::kFailed, "Cannot move " + util::to_utf8_lossy(destination) + " back to " +
                                   util::to_utf8_lossy(source) + ": " + moved.error()};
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

}  // namespace

Result<bool> undo_action_cmd(int64_t id, AppState& state) {
  return db::with_connection([&](db::Connection& connection) -> Result<bool> {
    auto logged = select_log(connection, id);
    if (!logged) return fail(logged.error());
    if (!*logged) return false;
    auto outcome = move_back((*logged)->source, (*logged)->destination, *state.recent_moves);
    if (outcome.kind == MoveBack::kFailed) return fail(outcome.error);
    if (auto marked = db::mark_log_undone(connection, id); !marked) return fail(marked.error());
    return true;
  });
}

Result<int32_t> undo_all_cmd(AppState& state) {
  auto rows = db::get_undoable_logs();
  if (!rows) return fail(rows.error());
  return db::with_connection([&](db::Connection& connection) -> Result<int32_t> {
    int32_t undone = 0;
    for (const auto& [id, source, destination] : *rows) {
      auto outcome = move_back(source, destination, *state.recent_moves);
      if (outcome.kind == MoveBack::kFailed) {
        std::fprintf(stderr, "[undo] %s\n", outcome.error.c_str());
        continue;
      }
      if (auto marked = db::mark_log_undone(connection, id); marked && *marked > 0) ++undone;
    }
    return undone;
  });
}

}  // namespace kavro::commands
