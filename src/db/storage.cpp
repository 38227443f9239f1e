// The storage operations: fixed statements on the shared connection, rows converted by the
// column rules of the records (booleans as 32-bit integers, extensions split and normalised,
// settings fallbacks for the migrated columns).
#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "db/db.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kavro::db {
namespace {

// ---- Binding ---------------------------------------------------------------------------------

Result<void> bind_value(Statement& statement, int index, bool value) {
  // The bool overload is an exact match for a bool argument, so flags do not promote into the
  // 32-bit overload below; true is stored as 1 and false as 0.
  return statement.bind(index, int64_t{value ? 1 : 0});
}
Result<void> bind_value(Statement& statement, int index, int32_t value) {
  // Widening from 32 to 64 bits keeps every value, so priorities and other small integers share
  // the one integer bind.
  return statement.bind(index, int64_t{value});
}
Result<void> bind_value(Statement& statement, int index, int64_t value) {
  return statement.bind(index, value);
}
Result<void> bind_value(Statement& statement, int index, const std::string& value) {
  return statement.bind(index, std::string_view(value));
}
Result<void> bind_value(Statement& statement, int index, const std::optional<std::string>& value) {
  return statement.bind(index, value);
}
Result<void> bind_value(Statement& statement, int index, const std::optional<int64_t>& value) {
  return statement.bind(index, value);
}

// The four identity columns, NULL when the identity is absent.
struct IdentityColumns {
  std::optional<int64_t> device, inode, size, mtime_ns;
};
// An absent identity gives four empty optionals, so a statement keeps the same parameter count
// with or without an identity. Callers bind the four in the order device, inode, size, mtime_ns.
IdentityColumns identity_columns(const std::optional<FileIdentity>& identity) {
  if (!identity) return {};
  return {identity->device, identity->inode, identity->size, identity->mtime_ns};
}

// Overload resolution picks a bind_value for each argument by its type, so the argument order at
// the call must match the ?1, ?2, ... numbering in the SQL; nothing here compares the two.
template <typename... Values>
Result<void> bind_all(Statement& statement, const Values&... values) {
  // SQLite numbers parameters from 1, and the increment comes before the use, so the first value
  // goes to ?1. With no values the fold is simply true and the default outcome, success, is
  // returned.
  int index = 0;
  Result<void> outcome;
  // Stops at the first failure; the fold evaluates left to right.
  (void)((outcome = bind_value(statement, ++index, values)) && ...);
  return outcome;
}

// Prepares `sql`, binds the values as ?1, ?2, ... and runs it to its end.
template <typename... Values>
Result<int64_t> run(Connection& connection, std::string_view sql, const Values&... values) {
  auto statement = connection.prepare(sql);
  if (!statement) return fail(statement.error());
  // A failed bind ends the call before the statement runs, so a half-bound statement changes no
  // row.
  if (auto bound = bind_all(*statement, values...); !bound) return fail(bound.error());
  return statement->run();
}

// For callers that need no row count. An UPDATE or DELETE whose WHERE matches nothing is reported
// as success here; where that difference matters, call run and look at the number.
template <typename... Values>
Result<void> run_void(Connection& connection, std::string_view sql, const Values&... values) {
  auto done = run(connection, sql, values...);
  if (!done) return fail(done.error());
  return {};
}

template <typename... Values>
Result<int64_t> insert(Connection& connection, std::string_view sql, const Values&... values) {
  auto done = run(connection, sql, values...);
  if (!done) return fail(done.error());
  // The row id belongs to the latest successful insert on this connection, so it must be read
  // right after the statement and is meaningful when a row was really added. That is why INSERT OR
  // IGNORE goes through run instead.
  return connection.last_insert_rowid();
}

// ---- Reading rows ----------------------------------------------------------------------------

// Moves a column's value into a field, or keeps the first error.
template <typename Field, typename Value>
bool take(Result<Value> value, Field& field, std::string& error) {
  // Returning false stops the && chain of the row converters: later columns are not even read, the
  // field keeps its earlier value, and error holds the message of the first column that failed.
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  field = std::move(*value);
  return true;
}

// Runs a query with at most one parameter and turns each row into a value with convert, whose
// Result type decides the element type of the list. The result is all or nothing: one row that
// cannot be converted fails the whole read and the rows gathered so far are dropped.
template <typename Convert>
auto read_all(Connection& connection, std::string_view sql, Convert convert,
              std::optional<int64_t> parameter = std::nullopt)
    -> Result<std::vector<typename std::invoke_result_t<Convert, const Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Convert, const Statement&>::value_type;
  auto statement = connection.prepare(sql);
  if (!statement) return fail(statement.error());
  if (parameter) {
    if (auto bound = statement->bind(1, *parameter); !bound) return fail(bound.error());
  }
  std::vector<Row> rows;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    // No further row is the normal end, so a query that matches nothing returns an empty list and
    // not an error.
    if (!*has_row) return rows;
    // The converter reads from the statement's current row, so it has to finish before the next
    // step moves on.
    auto row = convert(*statement);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
}

// Cuts the stored text at commas, then trims and lower-cases each piece: "JPG, Png" becomes "jpg"
// and "png". Empty pieces are kept, so empty text gives a list holding one empty string, and "a,"
// gives "a" and an empty string.
std::vector<std::string> split_extensions(std::string_view joined) {
  std::vector<std::string> extensions;
  // Read for every file organized: one allocation for the list instead of one per doubling.
  extensions.reserve(static_cast<size_t>(std::count(joined.begin(), joined.end(), ',')) + 1);
  for (;;) {
    const size_t comma = joined.find(',');
    // Without a comma the count is npos, and substr then takes all that is left, which makes the
    // last piece need no special case.
    const std::string_view piece = joined.substr(0, comma);
    extensions.push_back(util::to_lower(util::trim_unicode_white_space(piece)));
    if (comma == std::string_view::npos) return extensions;
    // Drops the piece and its comma: for "a,b" the comma is at 1, two characters go and "b"
    // remains.
    joined.remove_prefix(comma + 1);
  }
}

// The counterpart of split_extensions: "jpg" and "png" become "jpg,png", and an empty list becomes
// empty text. Pieces are written as given; trimming and lower-casing happen when the row is read
// back.
std::string join_extensions(const std::vector<std::string>& extensions) {
  std::string joined;
  for (size_t i = 0; i < extensions.size(); ++i) {
    if (i > 0) joined += ',';
    joined += extensions[i];
  }
  return joined;
}

// The column numbers are positions in the SELECT of read_rules, so a column added or moved there
// must be moved here too. The extensions are first read as plain text and split once all nine
// columns have been read.
Result<Rule> row_to_rule(const Statement& row) {
  Rule rule;
  std::string error;
  std::string extensions;
  const bool ok = take(row.column_int64(0), rule.id, error) &&
                  take(row.column_text(1), rule.name, error) &&
                  take(row.column_int32(2), rule.priority, error) &&
                  take(row.column_bool(3), rule.enabled, error) &&
                  take(row.column_text(4), extensions, error) &&
                  take(row.column_optional_text(5), rule.pattern, error) &&
                  take(row.column_text(6), rule.destination, error) &&
                  take(row.column_text(7), rule.action, error) &&
                  take(row.column_int64(8), rule.folder_id, error);
  if (!ok) return fail(error);
  rule.extensions = split_extensions(extensions);
  return rule;
}

// Columns follow the SELECT in read_folders: id, path, enabled, mode.
Result<WatchedFolder> row_to_folder(const Statement& row) {
  WatchedFolder folder;
  std::string error;
  const bool ok = take(row.column_int64(0), folder.id, error) &&
                  take(row.column_text(1), folder.path, error) &&
                  take(row.column_bool(2), folder.enabled, error) &&
                  take(row.column_text(3), folder.mode, error);
  if (!ok) return fail(error);
  return folder;
}

// Reads the column as text and parses it as an RFC 3339 time. The two callers treat a failure
// differently: row_to_log fails the row, while row_to_in_flight carries on without the time.
Result<util::UtcInstant> column_timestamp(const Statement& row, int column) {
  auto text = row.column_text(column);
  if (!text) return fail(text.error());
  auto instant = util::parse_rfc3339(*text);
  if (!instant) return fail("cannot read column \"timestamp\": " + instant.error());
  return instant;
}

// Every column must be readable here, the timestamp included, so through read_all one bad row
// fails the whole list of recent logs.
Result<ActionLog> row_to_log(const Statement& row) {
  ActionLog log;
  std::string error;
  const bool ok = take(row.column_int64(0), log.id, error) &&
                  take(column_timestamp(row, 1), log.timestamp, error) &&
                  take(row.column_text(2), log.source_path, error) &&
                  take(row.column_optional_text(3), log.destination_path, error) &&
                  take(row.column_text(4), log.action, error) &&
                  take(row.column_text(5), log.file_name, error) &&
                  take(row.column_text(6), log.file_type, error) &&
                  take(row.column_bool(7), log.undone, error);
  if (!ok) return fail(error);
  return log;
}

// The migrated settings columns never fail the read: an unreadable value takes the fallback.
template <typename Value>
Value or_fallback(Result<Value> value, Value fallback) {
  // The error text is dropped. Both arguments must deduce the same type, which is why the callers
  // write int64_t{300} and not a plain 300.
  return value ? std::move(*value) : std::move(fallback);
}

// NULL and an unreadable value both come back as no time, so callers cannot tell them apart.
std::optional<std::string> optional_time(const Statement& row, int column) {
  auto text = row.column_optional_text(column);
  return text ? std::move(*text) : std::nullopt;
}

// The first five columns must be readable or the read fails; columns 5 to 13 take a fallback or
// stay empty. A row whose grace period cannot be read as an integer thus still loads, with 300
// seconds.
Result<AppSettings> row_to_settings(const Statement& row) {
  AppSettings settings;
  std::string error;
  const bool ok = take(row.column_int64(0), settings.id, error) &&
                  take(row.column_text(1), settings.language, error) &&
                  take(row.column_text(2), settings.theme, error) &&
                  take(row.column_bool(3), settings.telemetry_enabled, error) &&
                  take(row.column_bool(4), settings.first_run, error);
  if (!ok) return fail(error);
  settings.autostart = or_fallback(row.column_bool(5), true);
  settings.grace_period_seconds = or_fallback(row.column_int64(6), int64_t{300});
  settings.lock_check_enabled = or_fallback(row.column_bool(7), true);
  settings.schedule_enabled = or_fallback(row.column_bool(8), false);
  settings.schedule_times_per_day = or_fallback(row.column_int64(9), int64_t{1});
  settings.schedule_time_1 = optional_time(row, 10);
  settings.schedule_time_2 = optional_time(row, 11);
  settings.schedule_time_3 = optional_time(row, 12);
  settings.schedule_time_4 = optional_time(row, 13);
  return settings;
}

// The first column is the file type the rows were grouped by, the second the number of rows in
// that group.
Result<WeeklyCount> row_to_count(const Statement& row) {
  WeeklyCount count;
  std::string error;
  const bool ok = take(row.column_text(0), count.first, error) &&
                  take(row.column_int64(1), count.second, error);
  if (!ok) return fail(error);
  return count;
}

Result<UndoableLog> row_to_undoable(const Statement& row) {
  UndoableLog undoable;
  std::string error;
  const bool ok = take(row.column_int64(0), std::get<0>(undoable), error) &&
                  take(row.column_text(1), std::get<1>(undoable), error) &&
                  take(row.column_text(2), std::get<2>(undoable), error);
  if (!ok) return fail(error);
  return undoable;
}

// Id, source, destination and mark are required, though the destination may be NULL. Identity and
// timestamp are best effort, so a row with damage in those columns is still returned to whoever
// has to deal with the unfinished move.
Result<InFlightLog> row_to_in_flight(const Statement& row) {
  InFlightLog log;
  std::string error;
  const bool ok = take(row.column_int64(0), log.id, error) &&
                  take(row.column_text(1), log.source_path, error) &&
                  take(row.column_optional_text(2), log.destination_path, error) &&
                  take(row.column_int64(3), log.mark, error);
  if (!ok) return fail(error);
  // An identity is read whole or not at all: a row with a part missing or unreadable is
  // treated as one written before identities existed.
  auto device = row.column_int64(4);
  auto inode = row.column_int64(5);
  auto size = row.column_int64(6);
  auto mtime = row.column_int64(7);
  // All four parts are needed: with device, inode and size present but mtime NULL, no identity is
  // set at all. This keeps a caller from comparing a file against a partial identity.
  if (device && inode && size && mtime) log.identity = FileIdentity{*device, *inode, *size, *mtime};
  // An unreadable time is not an error here; the log then keeps the timestamp it was constructed
  // with.
  if (auto stamped = column_timestamp(row, 8)) log.timestamp = *stamped;
  return log;
}

// ---- Kept tables -----------------------------------------------------------------------------

Result<int64_t> data_version(Connection& connection) {
  // SQLite changes this number when another connection, in this process or a different one,
  // commits to the database. It does not move for commits made on this connection, so check_kept
  // also compares the change counter.
  auto statement = connection.prepare("PRAGMA data_version");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRows));
  return statement->column_int64(0);
}

void mark_stale(detail::KeptTables& kept) {
  // Clears the flags but leaves the old values in place, because kept_or_read compares them with
  // the fresh read to decide whether the generation moves.
  kept.settings_current = kept.rules_current = kept.folders_current = false;
}

// True when the kept tables may be used (and filled): outside a transaction, after checking
// that nothing changed them since they were read. What changed is marked stale.
bool check_kept(Connection& connection) {
  detail::KeptTables& kept = connection.kept();
  // Autocommit is off between BEGIN and COMMIT or ROLLBACK. Rows read then may still be rolled
  // back, so they must neither be kept nor published; callers read the table directly instead.
  if (sqlite3_get_autocommit(connection.handle()) == 0) return false;
  auto version = data_version(connection);
  if (!version) {
    // If the version cannot be read, nothing proves the kept values current, so they are dropped
    // and this call reads straight from the tables.
    mark_stale(kept);
    return false;
  }
  // This counter grows with each row inserted, updated or deleted on this connection, whatever the
  // table, and does not go back on a rollback. Together with the data version it covers writes
  // from inside and outside.
  const int64_t changes = sqlite3_total_changes64(connection.handle());
  // Example: with 41 changes kept, one update makes the counter 42, so all three flags drop and 42
  // is stored. The next call, with no write between, finds equal numbers and leaves alone the
  // tables that were read again meanwhile.
  if (*version != kept.data_version || changes != kept.changes) {
    mark_stale(kept);
    // The new numbers are stored before any table is read again. That is correct because the
    // cleared flags, not the numbers, say which tables still need reading.
    kept.data_version = *version;
    kept.changes = changes;
  }
  return true;
}

// The kept value when it is current; otherwise reads it with `read` and, where allowed, keeps
// it, moving the generation when it differs from the value kept before.
template <typename Value, typename Read>
Result<std::shared_ptr<const Value>> kept_or_read(
    Connection& connection, bool usable, std::shared_ptr<const Value> detail::KeptTables::*slot,
    bool detail::KeptTables::*current, Read read) {
  // The member pointers choose which table's value and flag to work on, so the three tables share
  // this one path. slot and current must belong to the same table, or one table's flag would vouch
  // for another's value.
  detail::KeptTables& kept = connection.kept();
  if (usable && kept.*current) return kept.*slot;
  auto fresh = read(connection);
  if (!fresh) return fail(fresh.error());
  auto value = std::make_shared<const Value>(std::move(*fresh));
  // Inside a transaction, or when the check failed, the caller gets the fresh value but slot, flag
  // and generation stay untouched.
  if (!usable) return value;
  // The first fill does not count as a change, since there is nothing to compare with. A later
  // read moves the generation when the content differs, so a table that was written and ends up
  // with equal content leaves it alone.
  if (kept.*slot && !(*(kept.*slot) == *value)) ++kept.generation;
  // The slot is pointed at a new object and the old one is not modified, so holders of an earlier
  // shared pointer keep a consistent value until they let go of it.
  kept.*slot = value;
  kept.*current = true;
  return value;
}

Result<std::vector<Rule>> read_rules(Connection& connection) {
  // Rules come out in ascending priority, the lowest number first. The column order here is the
  // one row_to_rule counts on.
  return read_all(connection,
                  "SELECT id, name, priority, enabled, extensions, pattern, destination, action, "
                  "folder_id FROM rules ORDER BY priority",
                  row_to_rule);
}

Result<std::vector<WatchedFolder>> read_folders(Connection& connection) {
  return read_all(connection, "SELECT id, path, enabled, mode FROM watched_folders", row_to_folder);
}

Result<AppSettings> read_settings(Connection& connection) {
  // The column order must match the numbers in row_to_settings, where the fallbacks are also tied
  // to positions. An empty settings table ends in the kNoRows error and not in default settings.
  auto statement = connection.prepare(
      "SELECT id, language, theme, telemetry_enabled, first_run, autostart, "
      "grace_period_seconds, lock_check_enabled, schedule_enabled, schedule_times_per_day, "
      "schedule_time_1, schedule_time_2, schedule_time_3, schedule_time_4 FROM settings LIMIT 1");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRows));
  return row_to_settings(*statement);
}

// Each of these takes the answer of one `check_kept`: a caller that needs several tables for
// one file checks once.
Result<std::shared_ptr<const AppSettings>> kept_settings(Connection& connection, bool usable) {
  auto settings = kept_or_read<AppSettings>(connection, usable, &detail::KeptTables::settings,
                                            &detail::KeptTables::settings_current, read_settings);
  // Publishing is skipped when the value came from inside a transaction, so settings that may
  // still be rolled back do not reach readers of the published copy. The copy is made under its
  // own mutex, apart from the rest of the kept state.
  if (settings && usable) {
    detail::KeptTables& kept = connection.kept();
    std::lock_guard lock(kept.published_mutex);
    kept.published = *settings;
  }
  return settings;
}

Result<std::shared_ptr<const std::vector<WatchedFolder>>> kept_folders(Connection& connection,
                                                                       bool usable) {
  return kept_or_read<std::vector<WatchedFolder>>(connection, usable, &detail::KeptTables::folders,
                                                  &detail::KeptTables::folders_current,
                                                  read_folders);
}

Result<std::shared_ptr<const std::vector<Rule>>> kept_rules(Connection& connection, bool usable) {
  return kept_or_read<std::vector<Rule>>(connection, usable, &detail::KeptTables::rules,
                                         &detail::KeptTables::rules_current, read_rules);
}

Result<std::shared_ptr<const AppSettings>> kept_settings(Connection& connection) {
  return kept_settings(connection, check_kept(connection));
}

Result<std::shared_ptr<const std::vector<WatchedFolder>>> kept_folders(Connection& connection) {
  return kept_folders(connection, check_kept(connection));
}

}  // namespace

// ---- On a locked connection ------------------------------------------------------------------

Result<std::shared_ptr<const std::vector<Rule>>> get_rules_shared(Connection& connection) {
  // Hands out the kept list itself without copying it; get_rules below makes a copy for callers
  // that want to change theirs.
  return kept_rules(connection, check_kept(connection));
}

KeptSnapshot kept_snapshot(Connection& connection) {
  // One check serves all three tables, so they are all taken from the kept state or all read
  // directly.
  const bool usable = check_kept(connection);
  KeptSnapshot snapshot;
  // Errors are not passed on: a table that cannot be read leaves its member at the default while
  // the others are still filled in. Users of the snapshot must test each member before they follow
  // it.
  if (auto settings = kept_settings(connection, usable)) snapshot.settings = std::move(*settings);
  if (auto rules = kept_rules(connection, usable)) snapshot.rules = std::move(*rules);
  if (auto folders = kept_folders(connection, usable)) snapshot.folders = std::move(*folders);
  return snapshot;
}

// Brings all three tables up to date and returns the generation, which a caller can compare with
// an earlier one to learn whether any content changed. Unlike kept_snapshot, it stops at the first
// table that fails and returns the error.
Result<uint64_t> refresh_kept_tables(Connection& connection) {
  const bool usable = check_kept(connection);
  if (auto settings = kept_settings(connection, usable); !settings) return fail(settings.error());
  if (auto rules = kept_rules(connection, usable); !rules) return fail(rules.error());
  if (auto folders = kept_folders(connection, usable); !folders) return fail(folders.error());
  return connection.kept().generation;
}

Result<std::vector<Rule>> get_rules(Connection& connection) {
  auto rules = get_rules_shared(connection);
  if (!rules) return fail(rules.error());
  // The first star opens the Result, the second the shared pointer; the caller gets its own copy
  // and cannot touch the kept list.
  return **rules;
}

// The id in the given rule is ignored; the database assigns one and it is returned.
Result<int64_t> add_rule(Connection& connection, const Rule& rule) {
  return insert(connection,
                "INSERT INTO rules (name, priority, enabled, extensions, pattern, destination, "
                "action, folder_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                rule.name, rule.priority, rule.enabled, join_extensions(rule.extensions),
                rule.pattern, rule.destination, rule.action, rule.folder_id);
}

Result<void> update_rule(Connection& connection, const Rule& rule) {
  // The id is bound last, as ?9, unlike in the SELECT, where it comes first. An id that no row has
  // changes nothing and still gives success.
  return run_void(connection,
                  "UPDATE rules SET name=?1, priority=?2, enabled=?3, extensions=?4, pattern=?5, "
                  "destination=?6, action=?7, folder_id=?8 WHERE id=?9",
                  rule.name, rule.priority, rule.enabled, join_extensions(rule.extensions),
                  rule.pattern, rule.destination, rule.action, rule.folder_id, rule.id);
}

Result<void> delete_rule(Connection& connection, int64_t id) {
  return run_void(connection, "DELETE FROM rules WHERE id=?1", id);
}

Result<void> delete_all_rules(Connection& connection) {
  return run_void(connection, "DELETE FROM rules");
}

Result<std::vector<WatchedFolder>> get_watched_folders(Connection& connection) {
  auto folders = kept_folders(connection);
  if (!folders) return fail(folders.error());
  return **folders;
}

// Adds an enabled folder, or finds the row that already has this path. In the second case the
// given mode is not applied: the existing row keeps its mode and enabled flag, and a changed mode
// needs update_folder_mode.
Result<int64_t> add_watched_folder(Connection& connection, const std::string& path,
                                   const std::string& mode) {
  auto changed = run(
      connection, "INSERT OR IGNORE INTO watched_folders (path, enabled, mode) VALUES (?1, 1, ?2)",
      path, mode);
  if (!changed) return fail(changed.error());
  if (*changed > 0) return connection.last_insert_rowid();
  // Nothing was inserted: the last-insert id would belong to some other row, so answer the id
  // of the row that already holds this path.
  auto statement = connection.prepare("SELECT id FROM watched_folders WHERE path=?1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, path); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  // Reached when the insert was ignored and yet no row holds the path; the caller gets an error
  // instead of an invented id.
  if (!*row) return fail(std::string(kNoRows));
  return statement->column_int64(0);
}

Result<void> update_folder_mode(Connection& connection, int64_t id, const std::string& mode) {
  return run_void(connection, "UPDATE watched_folders SET mode=?1 WHERE id=?2", mode, id);
}

Result<void> remove_watched_folder(Connection& connection, int64_t id) {
  return run_void(connection, "DELETE FROM watched_folders WHERE id=?1", id);
}

Result<AppSettings> get_settings(Connection& connection) {
  auto settings = kept_settings(connection);
  if (!settings) return fail(settings.error());
  return **settings;
}

// Writes every column of the row with id s.id, so the caller should start from settings it has
// read and change the fields it wants; fields left at other values are written as well.
Result<void> update_settings(Connection& connection, const AppSettings& s) {
  auto updated = run_void(
      connection,
      "UPDATE settings SET language=?1, theme=?2, telemetry_enabled=?3, first_run=?4, "
      "autostart=?5, grace_period_seconds=?6, lock_check_enabled=?7, "
      "schedule_enabled=?8, schedule_times_per_day=?9, schedule_time_1=?10, "
      "schedule_time_2=?11, schedule_time_3=?12, schedule_time_4=?13 WHERE id=?14",
      s.language, s.theme, s.telemetry_enabled, s.first_run, s.autostart, s.grace_period_seconds,
      s.lock_check_enabled, s.schedule_enabled, s.schedule_times_per_day, s.schedule_time_1,
      s.schedule_time_2, s.schedule_time_3, s.schedule_time_4, s.id);
  // Read back at once, so that the threads that take the last known settings see the change
  // from their next file on.
  if (updated) (void)kept_settings(connection);
  // The outcome is that of the UPDATE; a failed read-back is ignored because the row has already
  // been written. Inside a transaction the read-back publishes nothing.
  return updated;
}

// Writes a finished action: undone is fixed at 0 and log.id and log.undone are ignored. The writes
// to action_logs in this file go through log_only_write while those to rules, folders and settings
// do not; a new statement has to be put on the right side of that line.
Result<int64_t> log_action(Connection& connection, const ActionLog& log) {
  return log_only_write(connection, [&] {
    return insert(connection,
                  "INSERT INTO action_logs (timestamp, source_path, destination_path, action, "
                  "file_name, file_type, undone) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)",
                  util::format_rfc3339_storage(log.timestamp), log.source_path,
                  log.destination_path, log.action, log.file_name, log.file_type);
  });
}

// Moves still in flight are left out, undone actions are included. SQLite treats a negative limit
// as no limit, and 0 gives an empty list.
Result<std::vector<ActionLog>> get_recent_logs(Connection& connection, int64_t limit) {
  return read_all(connection,
                  "SELECT id, timestamp, source_path, destination_path, action, file_name, "
                  "file_type, undone FROM action_logs WHERE in_flight = 0 ORDER BY timestamp DESC "
                  "LIMIT ?1",
                  row_to_log, limit);
}

// Undone actions and moves in flight are not counted. A file type without a matching row is absent
// from the list and does not appear with a count of 0.
Result<std::vector<WeeklyCount>> get_weekly_stats(Connection& connection) {
  return read_all(connection,
                  "SELECT file_type, COUNT(*) FROM action_logs WHERE timestamp > "
                  "datetime('now', '-7 days') AND undone = 0 AND in_flight = 0 GROUP BY file_type",
                  row_to_count);
}

// Newest first, with rows already undone or still in flight left out, so an undo under way is not
// offered a second time.
Result<std::vector<UndoableLog>> get_undoable_logs(Connection& connection) {
  return read_all(connection,
                  "SELECT id, source_path, destination_path FROM action_logs WHERE undone = 0 "
                  "AND in_flight = 0 ORDER BY timestamp DESC",
                  row_to_undoable);
}

Result<void> clear_logs(Connection& connection) {
  return log_only_write(connection,
                        [&] { return run_void(connection, "DELETE FROM action_logs"); });
}

// Sets undone and clears the in-flight mark in one statement, so no reader sees a row that is
// undone and still marked. The returned count is 0 when no row has this id.
Result<int64_t> mark_log_undone(Connection& connection, int64_t id) {
  return log_only_write(connection, [&] {
    return run(connection, "UPDATE action_logs SET undone=1, in_flight=0 WHERE id=?1", id);
  });
}

// ---- On the process-wide connection ----------------------------------------------------------

// All seven or none: a start that ends half-way must not leave a rule set without "Others".
Result<void> insert_default_rules() {
  return with_transaction([](Connection& c) { return insert_default_rules(c); });
}
// From here on each wrapper borrows the shared connection for one call and forwards to the
// overload above. Two wrappers called in a row are two separate uses, with room for other work
// between them; steps that belong together need one with_connection or with_transaction block.
Result<std::vector<Rule>> get_rules() {
  return with_connection([](Connection& c) { return get_rules(c); });
}
Result<std::shared_ptr<const std::vector<Rule>>> get_rules_shared() {
  return with_connection([](Connection& c) { return get_rules_shared(c); });
}
Result<uint64_t> refresh_kept_tables() {
  return with_connection([](Connection& c) { return refresh_kept_tables(c); });
}
KeptSnapshot kept_snapshot() {
  // The lambda names its return type because kept_snapshot returns a plain value while
  // with_connection is given a Result. If the connection cannot be had, the caller gets an empty
  // snapshot, just as if every table had failed.
  auto snapshot =
      with_connection([](Connection& c) -> Result<KeptSnapshot> { return kept_snapshot(c); });
  return snapshot ? std::move(*snapshot) : KeptSnapshot{};
}
// Does not go through with_connection but asks the Database object directly. An empty answer means
// either that there is no shared database or that it has no settings to give; a caller needs a
// plan for both.
std::optional<AppSettings> last_known_settings() {
  Database* database = detail::shared_database();
  if (database == nullptr) return std::nullopt;
  auto settings = database->last_known_settings();
  if (!settings) return std::nullopt;
  return *settings;
}
// Same contract as last_known_settings, including the empty answer when there is no shared
// database; the two differ in which Database method supplies the value.
std::optional<AppSettings> settings_without_waiting() {
  Database* database = detail::shared_database();
  if (database == nullptr) return std::nullopt;
  auto settings = database->settings_without_waiting();
  if (!settings) return std::nullopt;
  return *settings;
}
Result<int64_t> add_rule(const Rule& rule) {
  return with_connection([&](Connection& c) { return add_rule(c, rule); });
}
Result<void> update_rule(const Rule& rule) {
  return with_connection([&](Connection& c) { return update_rule(c, rule); });
}
Result<void> delete_rule(int64_t id) {
  return with_connection([&](Connection& c) { return delete_rule(c, id); });
}
Result<void> delete_all_rules() {
  return with_connection([](Connection& c) { return delete_all_rules(c); });
}
Result<std::vector<WatchedFolder>> get_watched_folders() {
  return with_connection([](Connection& c) { return get_watched_folders(c); });
}
Result<int64_t> add_watched_folder(const std::string& path, const std::string& mode) {
  return with_connection([&](Connection& c) { return add_watched_folder(c, path, mode); });
}
Result<void> update_folder_mode(int64_t id, const std::string& mode) {
  return with_connection([&](Connection& c) { return update_folder_mode(c, id, mode); });
}
Result<void> remove_watched_folder(int64_t id) {
  return with_connection([&](Connection& c) { return remove_watched_folder(c, id); });
}
Result<AppSettings> get_settings() {
  return with_connection([](Connection& c) { return get_settings(c); });
}
Result<void> update_settings(const AppSettings& settings) {
  return with_connection([&](Connection& c) { return update_settings(c, settings); });
}
Result<int64_t> log_action(const ActionLog& log) {
  return with_connection([&](Connection& c) { return log_action(c, log); });
}
Result<std::vector<ActionLog>> get_recent_logs(int64_t limit) {
  return with_connection([&](Connection& c) { return get_recent_logs(c, limit); });
}
Result<std::vector<WeeklyCount>> get_weekly_stats() {
  return with_connection([](Connection& c) { return get_weekly_stats(c); });
}
Result<std::vector<UndoableLog>> get_undoable_logs() {
  return with_connection([](Connection& c) { return get_undoable_logs(c); });
}
Result<void> clear_logs() {
  return with_connection([](Connection& c) { return clear_logs(c); });
}

}  // namespace kavro::db

// ---- Moves in flight -------------------------------------------------------------------------

namespace kavro::db {

// Eleven parameters fill twelve columns, as undone is fixed at 0. ?7 is the in_flight mark and ?8
// to ?11 are the identity, so the argument order in insert_intended_move has to follow this text.
constexpr std::string_view kInsertIntendedMove =
    "INSERT INTO action_logs (timestamp, source_path, destination_path, action, file_name, "
    "file_type, undone, in_flight, file_device, file_inode, file_size, file_mtime_ns) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, ?10, ?11)";

// Records a move before it is settled, marked with the number of its pass. The pass must be above
// 0: a value of 0 means settled, and settle_moves and reidentify_intended_move look for marks
// greater than 0. The caller supplies the log_only_write wrapper.
Result<int64_t> insert_intended_move(Connection& c, const ActionLog& log, int64_t pass,
                                     const std::optional<FileIdentity>& identity) {
  const IdentityColumns file = identity_columns(identity);
  return insert(c, kInsertIntendedMove, util::format_rfc3339_storage(log.timestamp),
                log.source_path, log.destination_path, log.action, log.file_name, log.file_type,
                pass, file.device, file.inode, file.size, file.mtime_ns);
}

// Returns the row id, which the caller keeps to retarget, re-identify, settle or remove the row
// later.
Result<int64_t> log_intended_move(const ActionLog& log, int64_t pass,
                                  const std::optional<FileIdentity>& identity) {
  return with_connection([&](Connection& c) {
    return log_only_write(c, [&] { return insert_intended_move(c, log, pass, identity); });
  });
}

// Writes one row per log in a single transaction, and the ids come back in the order of the logs,
// so ids[i] belongs to logs[i].
Result<std::vector<int64_t>> log_intended_moves(
    const std::vector<ActionLog>& logs, int64_t pass,
    const std::vector<std::optional<FileIdentity>>& identities) {
  if (logs.empty()) return std::vector<int64_t>{};
  // An empty identity list means that no row has one; otherwise identities pair with logs by
  // position. For three logs, zero or three entries are accepted and two are refused before the
  // database is touched.
  if (!identities.empty() && identities.size() != logs.size()) {
    return fail("one identity per row is needed");
  }
  return with_transaction([&](Connection& c) {
    return log_only_write(c, [&]() -> Result<std::vector<int64_t>> {
      std::vector<int64_t> ids;
      ids.reserve(logs.size());
      for (std::size_t i = 0; i < logs.size(); ++i) {
        auto id = insert_intended_move(c, logs[i], pass,
                                       identities.empty() ? std::nullopt : identities[i]);
        // Leaving with an error here fails the transaction body, so the rows inserted earlier in
        // this batch are not left behind as moves nobody has ids for.
        if (!id) return fail(id.error());
        ids.push_back(*id);
      }
      return ids;
    });
  });
}

// Changes the destination and nothing else: the mark and the recorded identity stay as they were.
Result<void> retarget_intended_move(int64_t id, const std::string& destination) {
  return with_connection([&](Connection& c) {
    return log_only_write(c, [&] {
      return run_void(c, "UPDATE action_logs SET destination_path=?1 WHERE id=?2", destination, id);
    });
  });
}

// Replaces all four identity columns together; without an identity they become NULL and the row
// later reads as having none. The condition on in_flight leaves settled rows unchanged.
Result<void> reidentify_intended_move(int64_t id, const std::optional<FileIdentity>& identity) {
  const IdentityColumns file = identity_columns(identity);
  return with_connection([&](Connection& c) {
    return log_only_write(c, [&] {
      return run_void(c,
                      "UPDATE action_logs SET file_device=?1, file_inode=?2, file_size=?3, "
                      "file_mtime_ns=?4 WHERE id=?5 AND in_flight > 0",
                      file.device, file.inode, file.size, file.mtime_ns, id);
    });
  });
}

Result<void> remove_intended_move(int64_t id) {
  return with_connection([&](Connection& c) {
    return log_only_write(c, [&] {
      // The condition on in_flight protects the history: if the row has been settled meanwhile,
      // nothing is deleted and the call still succeeds.
      return run_void(c, "DELETE FROM action_logs WHERE id=?1 AND in_flight <> 0", id);
    });
  });
}

// Several ids as one JSON array, so that one statement serves any number of rows.
std::string id_list(const std::vector<int64_t>& ids) {
  std::string list = "[";
  for (int64_t id : ids) {
    // The list starts as "[", so a length above 1 means an id is already there and a comma is due.
    // Ids 7 and 12 give "[7,12]".
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  list += ']';
  return list;
}

Result<void> remove_intended_moves(const std::vector<int64_t>& ids) {
  // With no ids there is nothing to delete, so the connection is not taken at all.
  if (ids.empty()) return {};
  const std::string list = id_list(ids);
  return with_connection([&](Connection& c) {
    return log_only_write(c, [&] {
      // json_each turns the bound array into rows, which keeps the SQL text fixed for any number
      // of ids. Being one statement, it removes all the matching rows or, on an error, none.
      return run_void(c,
                      "DELETE FROM action_logs WHERE in_flight <> 0 AND id IN (SELECT value FROM "
                      "json_each(?1))",
                      list);
    });
  });
}

// Settles every row of one pass at once and returns how many there were. Rows marked by another
// pass keep their marks.
Result<int64_t> settle_pass(int64_t pass) {
  return with_connection([&](Connection& c) {
    return log_only_write(
        c, [&] { return run(c, "UPDATE action_logs SET in_flight=0 WHERE in_flight=?1", pass); });
  });
}

// Settles chosen rows and returns how many changed, which can be fewer than the ids given. For ids
// 4, 4 and 9, where 9 is already settled, the answer is 1, since a repeated id matches its row
// once.
Result<int64_t> settle_moves(const std::vector<int64_t>& ids) {
  if (ids.empty()) return int64_t{0};
  const std::string list = id_list(ids);
  return with_connection([&](Connection& c) {
    return log_only_write(c, [&] {
      return run(c,
                 "UPDATE action_logs SET in_flight=0 WHERE in_flight > 0 AND id IN (SELECT value "
                 "FROM json_each(?1))",
                 list);
    });
  });
}

// Lists all unsettled rows, whether marked by a pass or by an undo; the mark field carries the
// in_flight value that tells them apart. The column order is the one row_to_in_flight reads.
Result<std::vector<InFlightLog>> get_in_flight_logs() {
  return with_connection([](Connection& c) {
    return read_all(c,
                    "SELECT id, source_path, destination_path, in_flight, file_device, "
                    "file_inode, file_size, file_mtime_ns, timestamp FROM action_logs WHERE "
                    "in_flight <> 0 ORDER BY id",
                    row_to_in_flight);
  });
}

// Clears the mark of one row whatever its value, a pass number or the undo mark; clear_undo_mark
// is the narrower form.
Result<void> settle_log(int64_t id) {
  return with_connection([&](Connection& c) {
    return log_only_write(
        c, [&] { return run_void(c, "UPDATE action_logs SET in_flight=0 WHERE id=?1", id); });
  });
}

// Claims a row for undoing. The test and the change are one statement, so of two callers one gets
// 1 and the other 0. Callers must check the count: 0 means the row is missing, already undone or
// in flight. On success the given identity replaces the recorded one.
Result<int64_t> mark_undo_in_flight(Connection& connection, int64_t id,
                                    const std::optional<FileIdentity>& identity) {
  const IdentityColumns file = identity_columns(identity);
  return log_only_write(connection, [&] {
    return run(connection,
               "UPDATE action_logs SET in_flight=?1, file_device=?2, file_inode=?3, file_size=?4, "
               "file_mtime_ns=?5 WHERE id=?6 AND undone=0 AND in_flight=0",
               kUndoInFlight, file.device, file.inode, file.size, file.mtime_ns, id);
  });
}

// Gives up a claim made by mark_undo_in_flight, leaving undone as it was so that the row can be
// undone later. Matching on the undo mark keeps it from settling a row that a pass has in flight;
// such a row gives 0. The identity columns are not reset.
Result<int64_t> clear_undo_mark(Connection& connection, int64_t id) {
  return log_only_write(connection, [&] {
    return run(connection, "UPDATE action_logs SET in_flight=0 WHERE id=?1 AND in_flight=?2", id,
               kUndoInFlight);
  });
}

}  // namespace kavro::db
