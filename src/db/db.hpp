#pragma once
// Kavro's storage: one SQLite file `kavro.db`, one process-wide connection `DB` behind a mutex.
//
// Thread-safety contract: a `Database` owns one connection and the connection lock. Every
// storage operation without a `Connection&` argument takes the process-wide database, holds
// its lock from its first statement until its last row and releases it before returning, on
// every path. The overloads taking `Connection&` run on a connection whose lock the caller
// already holds (through `with_connection` or `with_transaction`); they take no lock of their
// own, so calling a lock-taking operation from inside `with_connection` would deadlock.
// Lock order: AppState watcher lock, then the connection lock, then the recent-moves map.
//
// Locked access for the undo commands and the rules import:
//
//   auto marked = db::with_connection([&](db::Connection& c) -> Result<int64_t> {
//     auto stmt = c.prepare("SELECT source_path, destination_path FROM action_logs WHERE ...");
//     ...
//     return db::mark_log_undone(c, id);
//   });
//
//   db::with_transaction([&](db::Connection& c) -> Result<void> {
//     if (auto done = db::delete_all_rules(c); !done) return done;
//     for (const auto& rule : rules) if (auto id = db::add_rule(c, rule); !id) return
//     fail(id.error()); return {};
//   });  // committed when the work succeeds, rolled back otherwise
//
// Both fail with "Database not initialized" while `DB` is empty, without calling the work.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/models.hpp"
#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kavro::db {

inline constexpr std::string_view kNotInitialized = "Database not initialized";
inline constexpr std::string_view kNoRows = "Query returned no rows";
// How long a statement waits for another connection (or process) that holds the file.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// A prepared statement; when it goes out of scope it is finalized, or, when it came from its
// connection's statement cache, reset with its bindings cleared and handed back to the cache.
// Parameter indexes start at 1, column indexes at 0. Texts are copied by SQLite when bound.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::optional<std::string>& text);  // NULL when absent
  Result<void> bind(int index, const std::optional<int64_t>& value);     // NULL when absent
  Result<void> bind_null(int index);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring rows; answers the number of rows changed.
  Result<int64_t> run();

  // Readers of the current row's columns. They fail, naming the column, when the stored value
  // is not of the asked storage class or range.
  bool is_null(int column) const;
  Result<int64_t> column_int64(int column) const;
  Result<int32_t> column_int32(int column) const;
  Result<bool> column_bool(int column) const;  // a 32-bit integer, non-zero is true
  Result<std::string> column_text(int column) const;
  Result<std::optional<std::string>> column_optional_text(int column) const;  // NULL is absent

 private:
  friend class Connection;
  Statement(sqlite3* connection, sqlite3_stmt* statement, bool* in_use = nullptr) noexcept;
  std::string column_name(int column) const;
  void release() noexcept;

  sqlite3* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  bool* in_use_ = nullptr;  // the cache entry's flag while the statement is lent out
};

namespace detail {

// The settings row, the rules and the watched folders as last read on a connection, kept
// between files: organizing reads all three for every file, and reading them costs more than
// moving the file. Before a kept table is used, the connection checks that nothing changed
// since it was read: `PRAGMA data_version` moves when another connection (the sqlite3 tool, a
// second instance) commits, and sqlite3_total_changes64() moves with every row this connection
// changes (also `DELETE FROM rules`, which the update hook would miss). Writes that touch only
// the action log move the count without making the kept tables stale, so they carry the count
// along. Nothing is kept inside a transaction, whose changes may still be rolled back. Guarded
// by the connection lock, except `published`, which has a lock of its own.
struct KeptTables {
  std::shared_ptr<const AppSettings> settings;
  std::shared_ptr<const std::vector<Rule>> rules;
  std::shared_ptr<const std::vector<WatchedFolder>> folders;
  bool settings_current = false;
  bool rules_current = false;
  bool folders_current = false;
  int64_t changes = -1;       // sqlite3_total_changes64() when last checked
  int64_t data_version = -1;  // PRAGMA data_version when last checked
  // Moves whenever a table is read again and differs from what was kept: what a file left in
  // place waits for.
  uint64_t generation = 0;

  // The settings last read outside a transaction, for threads that must never wait for the
  // connection (the folder events' reader). Taken alone, never while waiting for anything.
  std::mutex published_mutex;
  std::shared_ptr<const AppSettings> published;
};

}  // namespace detail

// An open connection. Not synchronised: use it only while holding its database's lock.
//
// `prepare` keeps each compiled statement, keyed by its SQL text, for the connection's life:
// the organizing road runs the same few statements for every file, and compiling them costs
// more than running them. The same text runs the same statement, so results do not change;
// SQLite compiles a kept statement again by itself after a schema change. A text whose
// statement is lent out at the moment (two alive at once) gets a fresh statement of its own.
class Connection {
 public:
  explicit Connection(sqlite3* handle) noexcept : handle_(handle) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // finalizes the kept statements; the handle stays open

  Result<Statement> prepare(std::string_view sql);
  // Runs one statement that takes no parameters; answers the number of rows changed.
  Result<int64_t> execute(std::string_view sql);
  int64_t last_insert_rowid() const;
  sqlite3* handle() const { return handle_; }
  // Finalizes the kept statements (before the handle is closed).
  void clear_statement_cache() noexcept;
  detail::KeptTables& kept() { return kept_; }
  // Puts a connection to another file in place of this one (whose handle the caller closed):
  // no statement is kept, and every kept table is read again on its next use.
  void replace_handle(sqlite3* handle) noexcept;

 private:
  struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };
  // Statements beyond this many texts are not kept, so texts built at run time stay bounded.
  static constexpr std::size_t kMaxCachedStatements = 64;

  Result<Statement> prepare_uncached(std::string_view sql);

  sqlite3* handle_;
  std::unordered_map<std::string, CachedStatement> cache_;
  detail::KeptTables kept_;
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) noexcept : connection_(&connection) {}
  Connection* connection_;
};

enum class Journal {
  kWal,       // journal_mode=WAL, synchronous=NORMAL: what the application uses
  kRollback,  // journal_mode=DELETE, synchronous=FULL: SQLite's defaults, for comparison
};

namespace detail {
class Checkpointer;
class SettingsReader;

// A file as the kernel tells files apart.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
}  // namespace detail

// One connection with its lock. The process-wide `DB` is one of these; tests and benchmarks
// may open their own.
//
// With the WAL journal, the connection does not checkpoint inside its own commits (SQLite's
// automatic checkpoint copies a thousand pages into the file in the middle of logging a move).
// Its WAL hook only wakes a thread of the database's own, which runs a PASSIVE checkpoint on a
// second connection to the file: it never waits for a lock, so it holds up neither the next
// commit nor a checkpoint the program asks for on the main connection. Commits keep their
// durability; only the copying into the main file moves off the committing thread. Once
// commits pause, the same thread empties the log (a TRUNCATE checkpoint that gives up at once
// when anything is using the file), so an idle program leaves no log of any size behind.
//
// A file put in place of the open one (a backup restored with `mv`) is followed: every locked
// section first checks, with one stat, that the path still names the open file. When it does
// not, what the old file held is copied beside it (kavro-kept-<time>.db, by SQLite's backup
// API), its log is emptied and every connection to it closed, and the new file is opened as
// at the start; a new file that is not a database is refused, and the program goes on with the
// copy. One line on standard error says which.
class Database {
 public:
  // Opens or creates the file (created with mode 0600), read-write, busy timeout kBusyTimeout,
  // SQLite's own mutex off. With the WAL journal, the checkpoint connection is opened at the
  // same moment, and both are checked to name the file that the path names.
  static Result<std::unique_ptr<Database>> open(const std::string& file_path,
                                                Journal journal = Journal::kWal);
  ~Database();  // stops the checkpoint thread, then closes every connection
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  template <typename Work>
  auto with_connection(Work&& work) -> std::invoke_result_t<Work, Connection&> {
    std::lock_guard lock(mutex_);
    follow_replaced_file();
    return std::forward<Work>(work)(connection_);
  }

  // The settings last read on this connection; never waits for the connection lock.
  std::shared_ptr<const AppSettings> last_known_settings();
  // The settings as the file holds them now, read on a read-only connection of their own that
  // never waits: not for the connection lock, not for another process (busy timeout 0). A read
  // happens only when `PRAGMA data_version` says another connection committed since the last
  // one. Where it cannot read, the last value it read, else `last_known_settings`. Any thread.
  std::shared_ptr<const AppSettings> settings_without_waiting();
  // Whether migrations, index and settings row are made again on a file put in place of the
  // open one (the process-wide `DB`); a database of a test or benchmark only reopens.
  void set_prepares_schema(bool prepares) { prepares_schema_ = prepares; }
  // The file open now: the path given to `open`, or the copy it goes on with.
  std::string open_file_path();
  // How many background checkpoints have copied frames into the file (for tests).
  uint64_t background_checkpoints() const;
  // True while no checkpoint runs or waits to run.
  bool background_checkpoint_idle();

  // For the last moment of the process: takes the connection lock, waiting until `deadline` at
  // most, and never gives it back, so no thread writes after the caller's last statement.
  // nullptr when another thread kept the lock until then.
  Connection* lock_for_good(std::chrono::steady_clock::time_point deadline);

 private:
  struct Opened;
  Database(std::string path, Journal journal, Opened opened) noexcept;
  static Result<Opened> open_file(const std::string& path, Journal journal);
  // Under the connection lock, before the caller's work: see the class comment.
  void follow_replaced_file() noexcept;
  void follow_path();
  void switch_file(bool replacement_is_database, const std::string& reason);
  void refuse(const std::string& reason);
  void adopt_name();
  void go_on_with(const std::optional<std::string>& kept, const std::string& failure);
  void last_resort(const std::string& failure);
  Result<void> prepare_for_use();
  void keep_log_on_close() noexcept;
  void report_deferral(const std::string& line);
  std::string refusal_text(const std::string& reason) const;
  void install(Opened opened, const std::string& path) noexcept;
  void close_every_connection() noexcept;

  std::string path_;       // the file as `open` was given it (kavro.db)
  std::string open_path_;  // the file open now: path_, or the copy kept beside it
  Journal journal_;
  detail::FileIdentity open_identity_;
  bool prepares_schema_ = false;
  // The replacement last refused, as it was then, and when it may be looked at again.
  struct Refused {
    bool present = false;
    detail::FileIdentity identity;
    int64_t size = 0;
    int64_t changed_ns = 0;
  };
  std::optional<Refused> refused_;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::steady_clock::time_point next_adoption_{};
  bool deferral_reported_ = false;
  // Timed, so that the checkpoint thread can give up waiting for it when it is told to stop.
  std::timed_mutex mutex_;
  Connection connection_;
  std::unique_ptr<detail::Checkpointer> checkpointer_;
  std::unique_ptr<detail::SettingsReader> reader_;
};

namespace detail {
Database* shared_database() noexcept;  // nullptr while `DB` is empty
int64_t total_changes(Connection& connection);
// Carries the kept tables' change count past rows that only the action log gained.
void carry_changes(Connection& connection, int64_t before);
// Whether a statement of this thread met a full disk since the last call; forgets it.
bool take_full_disk_seen() noexcept;
// Empties the write-ahead log into the file (a TRUNCATE checkpoint) to make room on a full disk;
// true when the log is empty now.
bool make_room_in_log(Connection& connection) noexcept;
}  // namespace detail

// Runs `work(Connection&)` under the connection lock of `DB`. `work` returns a Result<T>.
template <typename Work>
auto with_connection(Work&& work) -> std::invoke_result_t<Work, Connection&> {
  Database* database = detail::shared_database();
  if (database == nullptr) return fail(std::string(kNotInitialized));
  return database->with_connection(std::forward<Work>(work));
}

// As `with_connection`, inside one transaction that is committed when `work` succeeds and
// rolled back when it fails. When the transaction failed on a full disk, the log is emptied and
// `work` runs once more in a new transaction: it must do nothing but statements on `connection`.
template <typename Work>
auto with_transaction(Work&& work) -> std::invoke_result_t<Work, Connection&> {
  using Outcome = std::invoke_result_t<Work, Connection&>;
  return with_connection([&](Connection& connection) -> Outcome {
    // The transaction is rolled back, when it was not committed, as the attempt returns.
    auto attempt = [&]() -> Outcome {
      auto transaction = Transaction::begin(connection);
      if (!transaction) return fail(transaction.error());
      auto result = work(connection);
      if (!result) return result;
      if (auto committed = transaction->commit(); !committed) return fail(committed.error());
      return result;
    };
    (void)detail::take_full_disk_seen();
    auto result = attempt();
    if (result || !detail::take_full_disk_seen() || !detail::make_room_in_log(connection)) {
      return result;
    }
    return attempt();
  });
}

// ---- One organizer per data folder -------------------------------------------------------------
//
// Start-up recovery, the sweeps of temporary copies and of unfinished imports act on what a
// killed run left behind; run by a second process on the same data folder (no session bus, two
// session buses of one user), they would take the first one's moves under way for leftovers.
// The process that holds an advisory lock (flock) on `kavro.lock` in the data folder is the
// organizer: the lock is taken before the database is opened, and held until the process ends.
enum class OrganizerLock {
  kUndecided,      // not asked yet: works as before
  kHeld,           // this process holds it
  kHeldElsewhere,  // another process holds it: its leftovers are not ours to settle
  kUnavailable,    // the file system cannot lock (or the file cannot be opened): works as before
};
inline constexpr std::string_view kOrganizerLockName = "kavro.lock";
// Takes the lock for the rest of the process (the descriptor is never closed and not inherited
// by programs the process starts); prints one line unless it was taken. A second call answers
// the first one's outcome.
OrganizerLock take_organizer_lock(const std::string& data_dir);
// Whether this process may settle what an earlier run left behind: true unless another process
// holds the lock.
bool holds_organizer_lock();

#ifdef KAVRO_TEST_HOOKS
// The flock call of `take_organizer_lock` (errno set on failure), and a fresh start for tests.
using FlockCall = int (*)(int fd, int operation);
void set_flock_call_for_tests(FlockCall call);  // nullptr: the real flock
void release_organizer_lock_for_tests();
#endif

// The per-user data folder: `kavro` in $XDG_DATA_HOME when that is absolute, else in
// $HOME/.local/share ($HOME when set and not empty, else the password database's entry).
// Empty when no home directory can be found.
std::optional<std::string> data_dir();
// Creates the folder and its missing parents with mode 0700 (the action log lists every
// organized path, so the folder is private); an existing folder is left as it is.
Result<void> create_data_dir(const std::string& dir);

// Opens `dir`/kavro.db, creates and migrates the tables, makes sure the settings row exists
// and fills `DB`. Fails when `DB` is already filled (the first connection stays).
Result<void> init_db(const std::string& dir);
// Inserts the seven default rules when the rules table is empty.
Result<void> insert_default_rules();

// On the way out of the process (Quit, a stop signal): moves everything the write-ahead log
// holds into kavro.db and empties the log (a TRUNCATE checkpoint), so kavro.db alone is
// complete. Waits kBusyTimeout at most in all, for the connection lock and for other
// connections. Leaves the connection locked for good: the caller ends the process right after,
// and a second call (from another thread) never comes back, so the first caller's end wins.
// Succeeds without doing anything while `DB` is empty; fails with SQLite's answer, or when the
// lock or the file stayed busy.
Result<void> checkpoint_for_exit();

#ifdef KAVRO_TEST_HOOKS
// Empties `DB` and closes its connection, so each test can start from a fresh file. Only for
// tests: no other thread may be using the connection.
void reset_db_for_tests();
#endif

using WeeklyCount = std::pair<std::string, int64_t>;                // (file type, count)
using UndoableLog = std::tuple<int64_t, std::string, std::string>;  // (id, source, destination)

// The settings last read through `DB` (any storage operation or command that read or wrote
// them), without waiting for the connection: for threads that must not be held up by a
// database another process has locked. Empty before the first read.
std::optional<AppSettings> last_known_settings();
// The settings as `DB`'s file holds them now, without waiting
// (`Database::settings_without_waiting`): for the folder events' reader, which must see an edit
// made from outside at its next events.
std::optional<AppSettings> settings_without_waiting();
// Checks the kept settings, rules and watched folders against the file, reads again what
// changed, and answers the generation of the kept tables: it moves whenever one of them turned
// out different from what was kept.
Result<uint64_t> refresh_kept_tables();
// The kept rules themselves, without a copy.
Result<std::shared_ptr<const std::vector<Rule>>> get_rules_shared();
// The settings, rules and watched folders for one file, after one check against the file (each
// check is a read of the WAL's index under its lock: organizing a file checks once). A table
// that cannot be read is absent (null), as is everything while `DB` is empty.
struct KeptSnapshot {
  std::shared_ptr<const AppSettings> settings;
  std::shared_ptr<const std::vector<Rule>> rules;
  std::shared_ptr<const std::vector<WatchedFolder>> folders;
};
KeptSnapshot kept_snapshot();

Result<std::vector<Rule>> get_rules();
Result<int64_t> add_rule(const Rule& rule);
Result<void> update_rule(const Rule& rule);
Result<void> delete_rule(int64_t id);
Result<void> delete_all_rules();

Result<std::vector<WatchedFolder>> get_watched_folders();
// Answers the id of the folder's row, also when the path was already stored.
Result<int64_t> add_watched_folder(const std::string& path, const std::string& mode);
Result<void> update_folder_mode(int64_t id, const std::string& mode);
Result<void> remove_watched_folder(int64_t id);

Result<AppSettings> get_settings();
Result<void> update_settings(const AppSettings& settings);

Result<int64_t> log_action(const ActionLog& log);
Result<std::vector<ActionLog>> get_recent_logs(int64_t limit);
Result<std::vector<WeeklyCount>> get_weekly_stats();
Result<std::vector<UndoableLog>> get_undoable_logs();
Result<void> clear_logs();

// The same operations on a connection whose lock the caller holds.
Result<void> insert_default_rules(Connection& connection);
Result<std::vector<Rule>> get_rules(Connection& connection);
Result<int64_t> add_rule(Connection& connection, const Rule& rule);
Result<void> update_rule(Connection& connection, const Rule& rule);
Result<void> delete_rule(Connection& connection, int64_t id);
Result<void> delete_all_rules(Connection& connection);
Result<std::vector<WatchedFolder>> get_watched_folders(Connection& connection);
Result<int64_t> add_watched_folder(Connection& connection, const std::string& path,
                                   const std::string& mode);
Result<void> update_folder_mode(Connection& connection, int64_t id, const std::string& mode);
Result<void> remove_watched_folder(Connection& connection, int64_t id);
Result<AppSettings> get_settings(Connection& connection);
Result<void> update_settings(Connection& connection, const AppSettings& settings);
Result<int64_t> log_action(Connection& connection, const ActionLog& log);
Result<std::vector<ActionLog>> get_recent_logs(Connection& connection, int64_t limit);
Result<std::vector<WeeklyCount>> get_weekly_stats(Connection& connection);
Result<std::vector<UndoableLog>> get_undoable_logs(Connection& connection);
Result<void> clear_logs(Connection& connection);

Result<std::shared_ptr<const std::vector<Rule>>> get_rules_shared(Connection& connection);
KeptSnapshot kept_snapshot(Connection& connection);
Result<uint64_t> refresh_kept_tables(Connection& connection);

// Runs `work` (a write that changes rows of action_logs only) so that it does not make the kept
// tables stale: what it changes is no part of them.
template <typename Work>
auto log_only_write(Connection& connection, Work&& work) -> std::invoke_result_t<Work> {
  const int64_t before = detail::total_changes(connection);
  auto result = std::forward<Work>(work)();
  detail::carry_changes(connection, before);
  return result;
}

// "UPDATE action_logs SET undone=1, in_flight=0 WHERE id=?1" on a connection whose lock the
// caller holds; answers the number of rows changed (0 when no row has that id).
Result<int64_t> mark_log_undone(Connection& connection, int64_t id);

// ---- Moves in flight --------------------------------------------------------------------------
//
// A move and its row are one unit: the row is written, marked, before the file moves, and the
// mark (column `in_flight`) is cleared once the move is known to have happened. A marked row is
// not offered for undo, counted in the weekly figures or listed among the recent actions; at
// start-up the marked rows left by a killed process are checked against the disk.
// Mark values: 0 settled; a positive pass token while a move of that organizing pass is not
// yet confirmed; `kUndoInFlight` while an undo is putting the file back.
inline constexpr int64_t kUndoInFlight = -1;

// The file a marked row moves, as lstat saw it (never through a link) when the row was marked:
// device and inode tell it from any other file under either name; size and modification time
// tell it from a later file that was given the same inode number. Kept in the row's columns
// file_device, file_inode, file_size and file_mtime_ns (rows of older versions have none).
struct FileIdentity {
  int64_t device = 0;
  int64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct InFlightLog {
  int64_t id = 0;
  std::string source_path;
  std::optional<std::string> destination_path;
  int64_t mark = 0;
  // The file moved: for an organizing move the file at the source, for an undo the file at the
  // destination. Absent in rows written by older versions.
  std::optional<FileIdentity> identity;
  // When the row was written; absent when the stored text cannot be read.
  std::optional<Timestamp> timestamp;
};

// Inserts the row of a move about to happen, marked with the pass token `pass` (> 0), with the
// identity of the file it moves.
Result<int64_t> log_intended_move(const ActionLog& log, int64_t pass,
                                  const std::optional<FileIdentity>& identity = std::nullopt);
// Inserts the rows of several moves about to happen in one transaction: all of them or none.
// Answers their ids in the order given. `identities` is empty or holds one entry per row.
Result<std::vector<int64_t>> log_intended_moves(
    const std::vector<ActionLog>& logs, int64_t pass,
    const std::vector<std::optional<FileIdentity>>& identities = {});
// Points a marked row at the next name the move will try.
Result<void> retarget_intended_move(int64_t id, const std::string& destination);
// Records another identity in a marked row (the file at the source was replaced since the row
// was written).
Result<void> reidentify_intended_move(int64_t id, const std::optional<FileIdentity>& identity);
// Removes a marked row whose move did not happen; a settled row is never removed here.
Result<void> remove_intended_move(int64_t id);
// `remove_intended_move` for several rows in one statement.
Result<void> remove_intended_moves(const std::vector<int64_t>& ids);
// Clears the marks of one pass in one statement; answers the number of rows settled.
Result<int64_t> settle_pass(int64_t pass);
// Clears the marks of several organizing moves in one statement (an undo's mark stays);
// answers the number of rows settled.
Result<int64_t> settle_moves(const std::vector<int64_t>& ids);
// Every marked row, in id order.
Result<std::vector<InFlightLog>> get_in_flight_logs();
// Clears the mark of one row.
Result<void> settle_log(int64_t id);

// The undo's marks, on a connection whose lock the caller holds: marks an undoable row as being
// put back, recording the identity of the file at its destination (answers the rows changed: 0
// when the row is not undoable), and clears that mark when the file stayed. `mark_log_undone`
// clears it together with setting undone.
Result<int64_t> mark_undo_in_flight(Connection& connection, int64_t id,
                                    const std::optional<FileIdentity>& identity = std::nullopt);
Result<int64_t> clear_undo_mark(Connection& connection, int64_t id);

// Creates and migrates the schema and the settings row on an open connection (steps of
// `init_db` before the connection is put into `DB`).
Result<void> prepare_schema(Connection& connection);

}  // namespace kavro::db
