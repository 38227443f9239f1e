#include "db/db.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

#include "util/text.hpp"
#include "util/time.hpp"

namespace kavro::db {
namespace {

std::atomic<Database*> g_database{nullptr};

std::string sqlite_message(sqlite3* handle) { return sqlite3_errmsg(handle); }

std::string storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

}  // namespace

namespace detail {
Database* shared_database() noexcept { return g_database.load(std::memory_order_acquire); }

int64_t total_changes(Connection& connection) {
  return sqlite3_total_changes64(connection.handle());
}

void carry_changes(Connection& connection, int64_t before) {
  KeptTables& kept = connection.kept();
  if (kept.changes == before) kept.changes = sqlite3_total_changes64(connection.handle());
}
}  // namespace detail

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(sqlite3* connection, sqlite3_stmt* statement, bool* in_use) noexcept
    : connection_(connection), statement_(statement), in_use_(in_use) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(other.statement_), in_use_(other.in_use_) {
  other.statement_ = nullptr;
  other.in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = other.connection_;
    statement_ = other.statement_;
    in_use_ = other.in_use_;
    other.statement_ = nullptr;
    other.in_use_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

// A kept statement goes back to its cache as if new: no open read, no leftover bindings.
void Statement::release() noexcept {
  if (in_use_ != nullptr) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    *in_use_ = false;
    in_use_ = nullptr;
  } else {
    sqlite3_finalize(statement_);
  }
  statement_ = nullptr;
}

namespace {
Result<void> bind_result(sqlite3* connection, int code) {
  if (code != SQLITE_OK) return fail(sqlite_message(connection));
  return {};
}
}  // namespace

Result<void> Statement::bind(int index, int64_t value) {
  return bind_result(connection_, sqlite3_bind_int64(statement_, index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  return bind_result(connection_, sqlite3_bind_text64(statement_, index, text.data(), text.size(),
                                                      SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

Result<void> Statement::bind(int index, const std::optional<int64_t>& value) {
  if (!value) return bind_null(index);
  return bind(index, *value);
}

Result<void> Statement::bind_null(int index) {
  return bind_result(connection_, sqlite3_bind_null(statement_, index));
}

Result<bool> Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return fail(sqlite_message(connection_));
}

Result<int64_t> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return sqlite3_changes64(connection_);
  }
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return "\"" + std::string(name ? name : "?") + "\" (index " + std::to_string(column) + ")";
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

Result<int64_t> Statement::column_int64(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_INTEGER) {
    return fail("cannot read column " + column_name(column) + ": expected an integer, found " +
                storage_class_name(type));
  }
  return sqlite3_column_int64(statement_, column);
}

Result<int32_t> Statement::column_int32(int column) const {
  auto value = column_int64(column);
  if (!value) return fail(value.error());
  if (*value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return fail("cannot read column " + column_name(column) + ": integer " +
                std::to_string(*value) + " is out of the 32-bit range");
  }
  return static_cast<int32_t>(*value);
}

Result<bool> Statement::column_bool(int column) const {
  auto value = column_int32(column);
  if (!value) return fail(value.error());
  return *value != 0;
}

Result<std::string> Statement::column_text(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_TEXT) {
    return fail("cannot read column " + column_name(column) + ": expected text, found " +
                storage_class_name(type));
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(bytes ? bytes : "", static_cast<size_t>(size));
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  auto text = column_text(column);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// ---- Connection and Transaction --------------------------------------------------------------

namespace {

bool starts_with_word(std::string_view sql, std::string_view upper_word) {
  if (sql.size() < upper_word.size()) return false;
  for (size_t i = 0; i < upper_word.size(); ++i) {
    char c = sql[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper_word[i]) return false;
  }
  return true;
}

// Only row statements are kept: SQLite checks the schema when they run and compiles them again
// after a change. A PRAGMA such as table_info is answered from the schema seen when it was
// compiled, and schema statements run once anyway.
bool worth_keeping(std::string_view sql) {
  // Answered when it runs, not when it is compiled; asked before every use of a kept table.
  if (sql == "PRAGMA data_version") return true;
  for (std::string_view word : {"SELECT", "INSERT", "UPDATE", "DELETE"}) {
    if (starts_with_word(sql, word)) return true;
  }
  return false;
}

}  // namespace

Connection::~Connection() { clear_statement_cache(); }

void Connection::clear_statement_cache() noexcept {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.statement);
  cache_.clear();
}

Result<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int code =
      sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    return fail(sqlite_message(handle_));
  }
  return Statement(handle_, statement);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto found = cache_.find(key); found != cache_.end()) {
    if (found->second.in_use) return prepare_uncached(sql);
    found->second.in_use = true;
    return Statement(handle_, found->second.statement, &found->second.in_use);
  }
  if (cache_.size() >= kMaxCachedStatements || !worth_keeping(sql)) return prepare_uncached(sql);
  sqlite3_stmt* statement = nullptr;
  const int code = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    return fail(sqlite_message(handle_));
  }
  // Text without a statement (blank or only a comment) compiles to nothing: nothing to keep.
  if (statement == nullptr) return Statement(handle_, nullptr);
  auto& cached = cache_.emplace(std::move(key), CachedStatement{statement, true}).first->second;
  return Statement(handle_, statement, &cached.in_use);
}

Result<int64_t> Connection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return fail(statement.error());
  return statement->run();
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

Result<Transaction> Transaction::begin(Connection& connection) {
  // IMMEDIATE takes the write lock at once, so the work cannot fail half-way on an upgrade.
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
  other.connection_ = nullptr;
}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)connection_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return fail("transaction already finished");
  if (auto committed = connection_->execute("COMMIT"); !committed) {
    return fail(committed.error());
  }
  connection_ = nullptr;
  return {};
}

// ---- Database --------------------------------------------------------------------------------

namespace detail {

// The WAL's checkpoints, on a thread and a connection of their own. The committing connection's
// WAL hook only calls `wake`; the thread copies the WAL into the main file with a PASSIVE
// checkpoint, which takes no lock that a writer or reader waits for and gives up at once where
// it would have to wait. Its mutex is taken alone, for a few instructions (inside a commit, under
// the connection lock: the last lock in the order).
class Checkpointer {
 public:
  Checkpointer(std::string file_path, std::mutex& connection_lock)
      : file_path_(std::move(file_path)), connection_lock_(connection_lock) {
    thread_ = std::thread([this] { run(); });
  }
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) sqlite3_close(connection_);
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  void wake() {
    {
      std::lock_guard lock(mutex_);
      due_ = true;
    }
    wake_.notify_one();
  }
  uint64_t runs() const { return runs_.load(std::memory_order_relaxed); }
  bool idle() {
    std::lock_guard lock(mutex_);
    return !due_ && !busy_;
  }

  // The WAL hook of the committing connection: SQLite's own automatic checkpoint waits for a
  // thousand pages; so does this one, but it only hands the work over.
  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    if (pages >= kPagesBeforeCheckpoint) static_cast<Checkpointer*>(self)->wake();
    return SQLITE_OK;
  }

 private:
  static constexpr int kPagesBeforeCheckpoint = 1000;
  // About 40 MiB of WAL, some three thousand organized files.
  static constexpr int kFramesBeforeCatchUp = 10000;

  void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return due_ || stopping_; });
        if (stopping_) return;
        due_ = false;
        busy_ = true;
      }
      checkpoint();
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
  }

  // Answers the frames left in the WAL after copying, or -1 when the checkpoint did not run.
  int passive_checkpoint() {
    int frames = -1;
    int copied = -1;
    const int code = sqlite3_wal_checkpoint_v2(connection_, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                               &frames, &copied);
    // Busy means another checkpoint is running: the next commit's wake tries again.
    if (code != SQLITE_OK && code != SQLITE_BUSY && !reported_) {
      reported_ = true;
      std::cerr << "[db] background checkpoint failed: " << sqlite3_errmsg(connection_) << '\n';
    }
    if (code == SQLITE_OK && copied > 0) runs_.fetch_add(1, std::memory_order_relaxed);
    return code == SQLITE_OK ? frames : -1;
  }

  void checkpoint() {
    if (connection_ == nullptr && !open_connection()) return;
    // The bulk of the copying, while the program goes on committing.
    const int frames = passive_checkpoint();
    // SQLite starts the WAL from its beginning again only when a write begins with every frame
    // copied, which a steady stream of commits never leaves time for: the WAL would grow for
    // as long as the stream lasts. Once it is this long, the frames committed meanwhile are
    // copied once more while the program's connection waits (its two syncs take milliseconds,
    // so not after every thousand pages), and its next write starts the WAL over. A stream that
    // pauses lets the first copy finish everything, and the WAL starts over without a wait.
    if (frames > kFramesBeforeCatchUp) {
      std::lock_guard lock(connection_lock_);
      (void)passive_checkpoint();
    }
  }

  bool open_connection() {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // A new connection learns that the file is in WAL mode when it first reads the file.
    if (sqlite3_open_v2(file_path_.c_str(), &connection_, flags, nullptr) == SQLITE_OK &&
        sqlite3_exec(connection_, "PRAGMA journal_mode", nullptr, nullptr, nullptr) == SQLITE_OK) {
      return true;
    }
    if (!reported_) {
      reported_ = true;
      std::cerr << "[db] cannot open a connection for checkpoints: "
                << (connection_ ? sqlite3_errmsg(connection_) : "out of memory") << '\n';
    }
    sqlite3_close(connection_);
    connection_ = nullptr;
    return false;
  }

  std::string file_path_;
  std::mutex& connection_lock_;    // the program's connection lock, taken alone
  sqlite3* connection_ = nullptr;  // used by the thread alone
  bool reported_ = false;          // one line on standard error, not one per commit
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool busy_ = false;  // a checkpoint is running
  bool stopping_ = false;
  std::atomic<uint64_t> runs_{0};
  std::thread thread_;
};

}  // namespace detail

namespace {

// An existing database loses the group and other bits and keeps the rest: a file its owner made
// read-only stays read-only (opening it then fails with SQLite's read-only error).
void take_away_shared_bits(const std::string& file_path) {
  struct stat status {};
  if (::stat(file_path.c_str(), &status) != 0 || (status.st_mode & 0077) == 0) return;
  (void)::chmod(file_path.c_str(), status.st_mode & 07700);
}

// SQLite creates a missing file with 0644; the action log lists every organized path, so the
// file is made before SQLite opens it. Journal and WAL files copy the main file's mode.
void make_private_file(const std::string& file_path) {
  const int fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno == EEXIST) take_away_shared_bits(file_path);
}

Result<void> set_journal(Connection& connection, Journal journal) {
  const bool wal = journal == Journal::kWal;
  if (auto mode =
          connection.execute(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
      !mode) {
    return fail(mode.error());
  }
  if (auto sync = connection.execute(wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
      !sync) {
    return fail(sync.error());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Database>> Database::open(const std::string& file_path, Journal journal) {
  if (file_path.find('\0') != std::string::npos) return fail("unable to open database file");
  make_private_file(file_path);
  sqlite3* handle = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(file_path.c_str(), &handle, flags, nullptr);
  if (code != SQLITE_OK) {
    std::string message = handle ? sqlite_message(handle) : sqlite3_errstr(code);
    sqlite3_close(handle);
    return fail(std::move(message));
  }
  // SQLite falls back to reading a file it may not write; a log that cannot record moves is of
  // no use, so that start fails now with SQLite's own read-only text.
  if (sqlite3_db_readonly(handle, "main") == 1) {
    sqlite3_close(handle);
    return fail(sqlite3_errstr(SQLITE_READONLY));
  }
  std::unique_ptr<Database> database(new Database(handle));
  sqlite3_busy_timeout(handle, static_cast<int>(kBusyTimeout.count()));
  if (auto set = set_journal(database->connection_, journal); !set) return fail(set.error());
  if (journal == Journal::kWal) {
    database->checkpointer_ = std::make_unique<detail::Checkpointer>(file_path, database->mutex_);
    // Replaces SQLite's automatic checkpoint, which would run inside the commit.
    sqlite3_wal_hook(handle, &detail::Checkpointer::on_commit, database->checkpointer_.get());
  }
  return database;
}

Database::Database(sqlite3* handle) noexcept : connection_(handle) {}

Connection* Database::lock_for_good(std::chrono::steady_clock::time_point deadline) {
  // std::mutex has no timed lock; the wait is short and happens once, at the very end.
  while (!mutex_.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return &connection_;
}

Database::~Database() {
  if (checkpointer_) sqlite3_wal_hook(connection_.handle(), nullptr, nullptr);
  checkpointer_.reset();
  // SQLite keeps a connection with unfinalized statements open.
  connection_.clear_statement_cache();
  sqlite3_close(connection_.handle());
}

std::shared_ptr<const AppSettings> Database::last_known_settings() {
  detail::KeptTables& kept = connection_.kept();
  std::lock_guard lock(kept.published_mutex);
  return kept.published;
}

uint64_t Database::background_checkpoints() const {
  return checkpointer_ ? checkpointer_->runs() : 0;
}

bool Database::background_checkpoint_idle() { return !checkpointer_ || checkpointer_->idle(); }

// ---- Data folder -----------------------------------------------------------------------------

namespace {

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> data_dir() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string data_home =
      (xdg != nullptr && xdg[0] == '/') ? std::string(xdg) : *home + "/.local/share";
  if (data_home.back() != '/') data_home += '/';
  return data_home + "kavro";
}

Result<void> create_data_dir(const std::string& dir) {
  if (dir.empty() || dir.find('\0') != std::string::npos) return fail("invalid data folder path");
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string prefix = dir.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(std::error_code(errno, std::system_category()).message());
    }
    if (end == std::string::npos) break;
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("not a folder: " + dir);
  }
  return {};
}

// ---- Schema ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kCreateWatchedFolders = R"(CREATE TABLE IF NOT EXISTS watched_folders (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            path TEXT NOT NULL UNIQUE,
            enabled INTEGER NOT NULL DEFAULT 1,
            mode TEXT NOT NULL DEFAULT 'silent'
        ))";

constexpr std::string_view kCreateRules = R"(CREATE TABLE IF NOT EXISTS rules (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL,
            priority INTEGER NOT NULL DEFAULT 0,
            enabled INTEGER NOT NULL DEFAULT 1,
            extensions TEXT NOT NULL,
            pattern TEXT,
            destination TEXT NOT NULL,
            action TEXT NOT NULL DEFAULT 'move',
            folder_id INTEGER NOT NULL DEFAULT 0
        ))";

constexpr std::string_view kCreateActionLogs = R"(CREATE TABLE IF NOT EXISTS action_logs (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            timestamp TEXT NOT NULL,
            source_path TEXT NOT NULL,
            destination_path TEXT,
            action TEXT NOT NULL,
            file_name TEXT NOT NULL,
            file_type TEXT NOT NULL,
            undone INTEGER NOT NULL DEFAULT 0
        ))";

constexpr std::string_view kCreateSettings = R"(CREATE TABLE IF NOT EXISTS settings (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            language TEXT NOT NULL DEFAULT 'en',
            theme TEXT NOT NULL DEFAULT 'system',
            telemetry_enabled INTEGER NOT NULL DEFAULT 0,
            first_run INTEGER NOT NULL DEFAULT 1,
            autostart INTEGER NOT NULL DEFAULT 1
        ))";

// The pages read the newest rows (ORDER BY timestamp DESC), the undoable rows and the week's
// counts after every organized file; without an index each of them reads and sorts the whole
// log. With undone, file_type and in_flight in the index, the weekly count is answered from the
// index alone (measured on 100,000 rows: about half the time of an index on timestamp alone).
constexpr std::string_view kCreateLogIndex =
    "CREATE INDEX IF NOT EXISTS action_logs_by_time ON action_logs (timestamp, undone, file_type, "
    "in_flight)";

struct Migration {
  std::string_view column;
  std::string_view sql;
};

constexpr std::array<Migration, 9> kMigrations{{
    {"autostart", "ALTER TABLE settings ADD COLUMN autostart INTEGER NOT NULL DEFAULT 1"},
    {"grace_period_seconds",
     "ALTER TABLE settings ADD COLUMN grace_period_seconds INTEGER NOT NULL DEFAULT 300"},
    {"lock_check_enabled",
     "ALTER TABLE settings ADD COLUMN lock_check_enabled INTEGER NOT NULL DEFAULT 1"},
    {"schedule_enabled",
     "ALTER TABLE settings ADD COLUMN schedule_enabled INTEGER NOT NULL DEFAULT 0"},
    {"schedule_times_per_day",
     "ALTER TABLE settings ADD COLUMN schedule_times_per_day INTEGER NOT NULL DEFAULT 1"},
    {"schedule_time_1", "ALTER TABLE settings ADD COLUMN schedule_time_1 TEXT"},
    {"schedule_time_2", "ALTER TABLE settings ADD COLUMN schedule_time_2 TEXT"},
    {"schedule_time_3", "ALTER TABLE settings ADD COLUMN schedule_time_3 TEXT"},
    {"schedule_time_4", "ALTER TABLE settings ADD COLUMN schedule_time_4 TEXT"},
}};

struct DefaultRule {
  std::string_view name;
  int32_t priority;
  std::string_view extensions;
};

constexpr std::array<DefaultRule, 7> kDefaultRules{{
    {"Images", 1, "jpg,jpeg,png,gif,webp,bmp,svg,ico"},
    {"Documents", 2, "pdf,doc,docx,xls,xlsx,ppt,pptx,txt,rtf,odt"},
    {"Archives", 3, "zip,rar,7z,tar,gz,bz2"},
    {"Installers", 4, "exe,msi,msix,appx"},
    {"Music", 5, "mp3,wav,flac,aac,ogg,wma,m4a"},
    {"Videos", 6, "mp4,avi,mkv,mov,wmv,flv,webm"},
    {"Others", 99, "*"},
}};

Result<std::vector<std::string>> settings_columns(Connection& connection) {
  auto statement = connection.prepare("PRAGMA table_info(settings)");
  if (!statement) return fail(statement.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return names;
    auto name = statement->column_text(1);
    if (!name) return fail(name.error());
    names.push_back(std::move(*name));
  }
}

Result<int64_t> count_rows(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRows));
  return statement->column_int64(0);
}

Result<void> migrate_settings(Connection& connection) {
  auto columns = settings_columns(connection);
  if (!columns) return fail(columns.error());
  for (const Migration& migration : kMigrations) {
    bool present = false;
    for (const std::string& name : *columns) present = present || name == migration.column;
    if (present) continue;
    if (auto done = connection.execute(migration.sql); !done) return fail(done.error());
  }
  return {};
}

// A move's row is written before the file moves and carries a mark until the move is known to
// have happened (see `log_intended_move`), and the identity of the file it moves, which tells the
// start-up whether the file at either name is that file. Files made before the mark existed get
// the column with every row settled, and rows written before the identity existed keep it empty;
// the partial index keeps finding the few marked rows cheap however long the log grows.
constexpr std::array<Migration, 5> kActionLogMigrations{{
    {"in_flight", "ALTER TABLE action_logs ADD COLUMN in_flight INTEGER NOT NULL DEFAULT 0"},
    {"file_device", "ALTER TABLE action_logs ADD COLUMN file_device INTEGER"},
    {"file_inode", "ALTER TABLE action_logs ADD COLUMN file_inode INTEGER"},
    {"file_size", "ALTER TABLE action_logs ADD COLUMN file_size INTEGER"},
    {"file_mtime_ns", "ALTER TABLE action_logs ADD COLUMN file_mtime_ns INTEGER"},
}};

Result<void> migrate_action_logs(Connection& connection) {
  auto statement = connection.prepare("PRAGMA table_info(action_logs)");
  if (!statement) return fail(statement.error());
  std::vector<std::string> columns;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto name = statement->column_text(1);
    if (!name) return fail(name.error());
    columns.push_back(std::move(*name));
  }
  for (const Migration& migration : kActionLogMigrations) {
    if (std::find(columns.begin(), columns.end(), migration.column) != columns.end()) continue;
    if (auto added = connection.execute(migration.sql); !added) return fail(added.error());
  }
  if (auto indexed = connection.execute(
          "CREATE INDEX IF NOT EXISTS action_logs_in_flight ON action_logs (in_flight) "
          "WHERE in_flight <> 0");
      !indexed) {
    return fail(indexed.error());
  }
  return {};
}

Result<void> ensure_settings_row(Connection& connection) {
  auto count = count_rows(connection, "SELECT COUNT(*) FROM settings");
  if (!count) return fail(count.error());
  if (*count > 0) return {};
  auto inserted = connection.execute(
      "INSERT INTO settings (language, theme, telemetry_enabled, first_run, autostart) VALUES "
      "('en', 'system', 0, 1, 1)");
  if (!inserted) return fail(inserted.error());
  return {};
}

}  // namespace

Result<void> prepare_schema(Connection& connection) {
  for (std::string_view create :
       {kCreateWatchedFolders, kCreateRules, kCreateActionLogs, kCreateSettings}) {
    if (auto done = connection.execute(create); !done) return fail(done.error());
  }
  if (auto migrated = migrate_settings(connection); !migrated) return migrated;
  if (auto migrated = migrate_action_logs(connection); !migrated) return migrated;
  // Added to older files too (after their log gained in_flight): it does nothing once it exists.
  if (auto indexed = connection.execute(kCreateLogIndex); !indexed) return fail(indexed.error());
  return ensure_settings_row(connection);
}

Result<void> init_db(const std::string& dir) {
  std::string file_path = dir;
  if (!file_path.empty() && file_path.back() != '/') file_path += '/';
  file_path += "kavro.db";
  auto database = Database::open(file_path);
  if (!database) return fail(database.error());
  auto prepared = (*database)->with_connection(prepare_schema);
  if (!prepared) return prepared;
  // Read once now, so that the threads taking the last known settings have them from the start.
  // A row that cannot be read fails the readers later, as before, not the opening.
  (void)(*database)->with_connection([](Connection& c) { return get_settings(c); });
  Database* expected = nullptr;
  if (!g_database.compare_exchange_strong(expected, database->get(), std::memory_order_acq_rel)) {
    return fail("Database already initialized");
  }
  (void)database->release();  // owned by `DB` until the process ends
  return {};
}

Result<void> checkpoint_for_exit() {
  // Quit and a stop signal may both come: a second checkpoint must not race the first (a copy
  // of the file taken after an end cut into a checkpoint would be torn), and the first caller
  // ends the process anyway.
  static std::atomic<bool> started{false};
  if (started.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  Database* database = detail::shared_database();
  if (database == nullptr) return {};
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  Connection* connection = database->lock_for_good(deadline);
  if (connection == nullptr) return fail("the database connection stayed in use");
  // What is left of the wait goes to SQLite's busy handler (another process reading the file).
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  sqlite3_busy_timeout(connection->handle(), static_cast<int>(std::max<int64_t>(left.count(), 1)));
  auto statement = connection->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  // The first column is 1 when the checkpoint could not finish because the file was busy.
  if (*row && statement->column_int64(0).value_or(0) != 0) return fail("database is locked");
  return {};
}

#ifdef KAVRO_TEST_HOOKS
void reset_db_for_tests() { delete g_database.exchange(nullptr, std::memory_order_acq_rel); }
#endif

Result<void> insert_default_rules(Connection& connection) {
  auto count = count_rows(connection, "SELECT COUNT(*) FROM rules");
  if (!count) return fail(count.error());
  if (*count > 0) return {};
  for (const DefaultRule& rule : kDefaultRules) {
    auto statement = connection.prepare(
        "INSERT INTO rules (name, priority, extensions, destination, action, folder_id) VALUES "
        "(?1, ?2, ?3, ?4, 'move', 0)");
    if (!statement) return fail(statement.error());
    for (auto bound : {statement->bind(1, rule.name), statement->bind(2, int64_t{rule.priority}),
                       statement->bind(3, rule.extensions), statement->bind(4, rule.name)}) {
      if (!bound) return bound;
    }
    if (auto done = statement->run(); !done) return fail(done.error());
  }
  return {};
}

}  // namespace kavro::db
