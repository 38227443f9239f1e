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
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

#include "util/text.hpp"
#include "util/time.hpp"

namespace kavro::db {
namespace {

// Written with release order once the schema is ready and read with acquire order, so a thread
// that sees the pointer also sees the finished `Database` behind it. Null means that `init_db` has
// not succeeded.
std::atomic<Database*> g_database{nullptr};

// Set by a statement of this thread that met a full disk; read by the transaction that ran it.
thread_local bool t_full_disk_seen = false;

bool empty_log(sqlite3* handle) {
  int frames = -1;
  int copied = -1;
  return sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied) ==
         SQLITE_OK;
}

std::string sqlite_message(sqlite3* handle) { return sqlite3_errmsg(handle); }

// The wording completes the "expected ..., found ..." messages of the column readers;
// `SQLITE_NULL` takes the default branch.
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

bool take_full_disk_seen() noexcept { return std::exchange(t_full_disk_seen, false); }

bool make_room_in_log(Connection& connection) noexcept { return empty_log(connection.handle()); }
}  // namespace detail

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(sqlite3* connection, sqlite3_stmt* statement, bool* in_use) noexcept
    : connection_(connection), statement_(statement), in_use_(in_use) {}

// Both pointers of the source are cleared, so its destructor ends in `sqlite3_finalize(nullptr)`,
// which does nothing. Without that, two objects would hand back or finalize one statement.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(other.statement_), in_use_(other.in_use_) {
  other.statement_ = nullptr;
  other.in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must go first: a private one would leak, and a cached one would
    // stay marked as lent out, so its text would be compiled afresh on each later `prepare`.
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
  // The flag pointer tells who owns the statement: set means the connection's cache, which
  // finalizes it later; null means this object, which must finalize it now.
  if (in_use_ != nullptr) {
    // `sqlite3_reset` repeats the error of the last step; it is ignored here because `step` has
    // already reported it. The reset alone keeps bound values, hence the separate clearing.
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
  // `SQLITE_TRANSIENT` lets the caller's buffer die before the statement runs. SQLite binds NULL
  // for a null pointer, so a default-constructed view becomes NULL and not an empty text.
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
  // A write that is a transaction of its own is tried once more when the disk was full: on a
  // small disk the log alone can fill it before the background checkpoint starts, and emptying
  // the log into the file makes the room.
  const bool alone =
      sqlite3_get_autocommit(connection_) != 0 && sqlite3_stmt_readonly(statement_) == 0;
  int code = sqlite3_step(statement_);
  if (code == SQLITE_FULL) {
    t_full_disk_seen = true;
    if (alone && empty_log(connection_)) {
      sqlite3_reset(statement_);
      code = sqlite3_step(statement_);
    }
  }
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

// For column 1 of a query on `destination_path` this gives "destination_path" in quotes, followed
// by (index 1).
std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return "\"" + std::string(name ? name : "?") + "\" (index " + std::to_string(column) + ")";
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

Result<int64_t> Statement::column_int64(int column) const {
  // The type is checked before the value is read because SQLite converts silently: the text 'abc'
  // would come back as 0 instead of an error.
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
  // 2147483647 passes and 2147483648 fails; a plain cast would turn the latter into a negative
  // number.
  if (*value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return fail("cannot read column " + column_name(column) + ": integer " +
                std::to_string(*value) + " is out of the 32-bit range");
  }
  return static_cast<int32_t>(*value);
}

Result<bool> Statement::column_bool(int column) const {
  // Going through the 32-bit reader makes 2 read as true, while 4294967296 is an error.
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
  // The text is fetched before its size, since fetching may convert the value to UTF-8 and the
  // size must describe that form. Taking the length from SQLite keeps bytes after an embedded NUL.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(bytes ? bytes : "", static_cast<size_t>(size));
}

// Only NULL counts as absent; an integer or a blob in the column still fails through
// `column_text`.
Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  auto text = column_text(column);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// ---- Connection and Transaction --------------------------------------------------------------

namespace {

// Compares a prefix and folds ASCII letters of `sql` only, so `upper_word` must be given in
// capitals. "select id" matches SELECT; " SELECT id" with a leading space does not and is merely
// left out of the cache.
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

void Connection::replace_handle(sqlite3* handle) noexcept {
  clear_statement_cache();
  handle_ = handle;
  kept_.settings.reset();
  kept_.rules.reset();
  kept_.folders.reset();
  kept_.settings_current = kept_.rules_current = kept_.folders_current = false;
  kept_.changes = -1;
  kept_.data_version = -1;
  // Files left in place by the old file's rules are judged again by the new file's.
  ++kept_.generation;
}

void Connection::clear_statement_cache() noexcept {
  // Entries are finalized whether lent out or not, so no `Statement` from this cache may still be
  // alive: it would later touch a finalized statement and a freed flag.
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.statement);
  cache_.clear();
}

// The tail pointer is null, so only the first statement in the text is compiled and anything after
// it is ignored.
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
    // Two users of one compiled statement would share its bindings and its read position, so the
    // second gets a private one that is finalized after use.
    if (found->second.in_use) return prepare_uncached(sql);
    found->second.in_use = true;
    return Statement(handle_, found->second.statement, &found->second.in_use);
  }
  // Nothing is evicted: once 64 texts are kept, a 65th is compiled on each call while the first 64
  // stay.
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
  // The entry starts as in use because it is lent out on the next line. An `unordered_map` keeps
  // its elements in place when it grows, so the flag's address stays valid until the cache is
  // cleared.
  auto& cached = cache_.emplace(std::move(key), CachedStatement{statement, true}).first->second;
  return Statement(handle_, statement, &cached.in_use);
}

Result<int64_t> Connection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return fail(statement.error());
  return statement->run();
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

// Transactions do not nest: SQLite refuses a BEGIN inside an open one, and that comes back as a
// failure without touching the outer transaction.
Result<Transaction> Transaction::begin(Connection& connection) {
  // IMMEDIATE takes the write lock at once, so the work cannot fail half-way on an upgrade.
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  return Transaction(connection);
}

// `begin` returns its object by moving it into the Result. The emptied source must not roll back
// in its destructor what the new object now owns.
Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
  other.connection_ = nullptr;
}

Transaction::~Transaction() {
  // A destructor cannot report, so the result is dropped. If SQLite has already ended the
  // transaction by itself, this ROLLBACK fails without effect.
  if (connection_ != nullptr) (void)connection_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return fail("transaction already finished");
  // On a failed COMMIT the pointer stays set, so the destructor still rolls back and the
  // connection is not left inside an open transaction.
  if (auto committed = connection_->execute("COMMIT"); !committed) {
    return fail(committed.error());
  }
  // Null marks the transaction as finished: the destructor does nothing and a second `commit`
  // fails.
  connection_ = nullptr;
  return {};
}

// ---- Database --------------------------------------------------------------------------------

namespace {

// The reason given for a kavro.db that is no longer there.
constexpr std::string_view kRemoved = "removed";

// The log's size once a checkpoint has started it over: the file is cut back to this much. It
// lies above the length a burst reaches before the checkpoint thread's catch-up starts the log
// over (some 40 MiB), because a log cut shorter grows again with every burst, and each sync of
// a file that grew also commits its new size (measured: a fifth more time per logged move with
// 4 MiB). A log that grew past it for another reason (a reader elsewhere kept it from starting
// over) is cut back at its next start; an idle program empties it altogether.
constexpr int64_t kJournalSizeLimit = 64 * 1024 * 1024;

Result<void> exec(sqlite3* handle, const char* sql) {
  if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqlite_message(handle));
  }
  return {};
}

std::optional<detail::FileIdentity> identity_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return detail::FileIdentity{static_cast<uint64_t>(status.st_dev),
                              static_cast<uint64_t>(status.st_ino)};
}

// Whether the connection's file is no longer the one its path names (SQLite's own stat of it).
bool has_moved(sqlite3* handle) {
  int moved = 1;
  if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return true;
  }
  return moved != 0;
}

std::string os_error(int error) { return std::error_code(error, std::system_category()).message(); }

int64_t changed_ns(const struct stat& status) {
  return int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec;
}

uint32_t big_endian_32(const unsigned char* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

// Why the file at `path` cannot be taken for an SQLite database, read from its header alone
// (opening it with SQLite would open its log and shared memory by name while the old file's
// connections still use theirs); nothing when it looks like a whole database.
std::optional<std::string> not_a_database(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  struct stat status {};
  std::array<unsigned char, 100> header{};
  const bool stated = ::fstat(fd, &status) == 0;
  const ssize_t got = stated && S_ISREG(status.st_mode) ? ::pread(fd, header.data(), 100, 0) : -1;
  ::close(fd);
  if (!stated || !S_ISREG(status.st_mode)) return std::string("not a regular file");
  if (status.st_size == 0) return std::string("an empty file");
  if (got != 100 || std::memcmp(header.data(), "SQLite format 3", 16) != 0) {
    return std::string("no SQLite header");
  }
  const uint32_t page_size =
      header[16] == 0 && header[17] == 1 ? 65536 : (uint32_t{header[16]} << 8) | header[17];
  const bool sane = page_size >= 512 && page_size <= 65536 && (page_size & (page_size - 1)) == 0 &&
                    (header[18] == 1 || header[18] == 2) && (header[19] == 1 || header[19] == 2) &&
                    header[21] == 64 && header[22] == 32 && header[23] == 32;
  if (!sane) return std::string("a damaged SQLite header");
  // The page count in the header holds while the change counter matches its stamp.
  const uint64_t pages = big_endian_32(&header[28]);
  if (pages > 0 && big_endian_32(&header[24]) == big_endian_32(&header[92]) &&
      static_cast<uint64_t>(status.st_size) < pages * page_size) {
    return "incomplete: " + std::to_string(status.st_size) + " of " +
           std::to_string(pages * page_size) + " bytes";
  }
  return std::nullopt;
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y%m%d-%H%M%S", &parts);
  return text.data();
}

// What the connection's file holds, copied into a new file beside `path` by SQLite's backup
// API (kavro-kept-<UTC time>.db; never over an existing file). Answers the copy's path.
Result<std::string> keep_copy_beside(sqlite3* source, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string stem = folder + "/kavro-kept-" + utc_stamp();
  std::string copy;
  int fd = -1;
  for (int n = 0; fd < 0; ++n) {
    copy = stem + (n == 0 ? "" : "-" + std::to_string(n)) + ".db";
    fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && (errno != EEXIST || n >= 100)) return fail(copy + ": " + os_error(errno));
  }
  struct stat made {};
  (void)::fstat(fd, &made);
  ::close(fd);
  sqlite3* target = nullptr;
  std::string error;
  if (sqlite3_open_v2(copy.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = target ? sqlite_message(target) : "out of memory";
  } else if (sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main")) {
    const int code = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (code != SQLITE_DONE) error = sqlite3_errstr(code);
  } else {
    error = sqlite_message(target);
  }
  sqlite3_close(target);
  if (error.empty()) return copy;
  // Only the file made here a moment ago goes: the name may have been taken over since.
  struct stat now {};
  if (::lstat(copy.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
    ::unlink(copy.c_str());
  }
  return fail(copy + ": " + error);
}

}  // namespace

namespace detail {

// The WAL's checkpoints, on a thread and a connection of their own. The committing connection's
// WAL hook only counts the commit and, now and then, wakes the thread: after a thousand pages it
// copies the WAL into the main file with a PASSIVE checkpoint, which takes no lock that a writer
// or reader waits for and gives up at once where it would have to wait; once commits have
// paused for a moment, it empties the log with a TRUNCATE checkpoint that gives up just as fast
// (busy timeout 0) and is tried again at the next pause. Its mutex is taken alone, for a few
// instructions (inside a commit, under the connection lock: the last lock in the order).
class Checkpointer {
 public:
  // Takes over `connection`, open on the file, and closes it when it ends.
  Checkpointer(sqlite3* connection, std::timed_mutex& connection_lock)
      : connection_(connection), connection_lock_(connection_lock) {
    thread_ = std::thread([this] { run(); });
  }
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    sqlite3_close(connection_);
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
    return !due_ && !busy_ && !log_in_use_;
  }

  // The WAL hook of the committing connection: SQLite's own automatic checkpoint waits for a
  // thousand pages; so does this one, but it only hands the work over.
  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    auto* checkpointer = static_cast<Checkpointer*>(self);
    checkpointer->commits_.fetch_add(1);
    if (!checkpointer->log_noted_.load()) checkpointer->note_log_in_use();
    if (pages >= kPagesBeforeCheckpoint) checkpointer->wake();
    return SQLITE_OK;
  }

 private:
  static constexpr int kPagesBeforeCheckpoint = 1000;
  // About 40 MiB of WAL, some three thousand organized files.
  static constexpr int kFramesBeforeCatchUp = 10000;
  // How long commits must pause before the log is emptied, and how often an emptying that
  // something else held up is tried again before the thread waits for the next commit.
  static constexpr auto kPauseBeforeTruncate = std::chrono::milliseconds(1000);
  static constexpr int kTruncateTries = 3;

  void note_log_in_use() {
    {
      std::lock_guard lock(mutex_);
      log_in_use_ = true;
      log_noted_.store(true);
    }
    wake_.notify_one();
  }

  enum class Job { kCopy, kTruncate };

  // Under mutex_: waits for the next job; nothing when the thread is to stop.
  std::optional<Job> next_job(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (stopping_) return std::nullopt;
      if (due_) {
        due_ = false;
        return Job::kCopy;
      }
      if (!log_in_use_) {
        wake_.wait(lock);
        continue;
      }
      const uint64_t before = commits_.load();
      if (wake_.wait_for(lock, kPauseBeforeTruncate, [this] { return due_ || stopping_; })) {
        continue;
      }
      if (commits_.load() == before) return Job::kTruncate;
    }
  }

  void run() {
    int failed_truncations = 0;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        auto next = next_job(lock);
        if (!next) return;
        job = *next;
        busy_ = true;
      }
      const uint64_t commits = commits_.load();
      bool emptied = false;
      if (job == Job::kCopy) {
        copy();
      } else {
        emptied = truncate_log();
        failed_truncations = emptied ? 0 : failed_truncations + 1;
      }
      std::lock_guard lock(mutex_);
      busy_ = false;
      // A commit during the work keeps the log in use: the next pause empties it.
      const bool given_up = failed_truncations >= kTruncateTries;
      if (job == Job::kTruncate && (emptied || given_up) && commits_.load() == commits) {
        log_in_use_ = false;
        log_noted_.store(false);
        failed_truncations = 0;
      }
    }
  }

  // Answers the frames left in the WAL after copying, or -1 when the checkpoint did not run.
  int checkpoint(int mode) {
    int frames = -1;
    int copied = -1;
    const int code = sqlite3_wal_checkpoint_v2(connection_, nullptr, mode, &frames, &copied);
    // Busy means another checkpoint, a writer or a reader is in the way: tried again later.
    if (code != SQLITE_OK && code != SQLITE_BUSY && !reported_) {
      reported_ = true;
      std::cerr << "[db] background checkpoint failed: " << sqlite3_errmsg(connection_) << '\n';
    }
    if (code == SQLITE_OK && copied > 0) runs_.fetch_add(1, std::memory_order_relaxed);
    return code == SQLITE_OK ? frames : -1;
  }

  void copy() {
    // The bulk of the copying, while the program goes on committing.
    const int frames = checkpoint(SQLITE_CHECKPOINT_PASSIVE);
    // SQLite starts the WAL from its beginning again only when a write begins with every frame
    // copied, which a steady stream of commits never leaves time for: the WAL would grow for
    // as long as the stream lasts. Once it is this long, the frames committed meanwhile are
    // copied once more while the program's connection waits (its two syncs take milliseconds,
    // so not after every thousand pages), and its next write starts the WAL over. A stream that
    // pauses lets the first copy finish everything, and the WAL starts over without a wait.
    if (frames > kFramesBeforeCatchUp) {
      std::unique_lock lock(connection_lock_, std::defer_lock);
      // The connection's holder may be the one stopping this thread.
      while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
        std::lock_guard own(mutex_);
        if (stopping_) return;
      }
      (void)checkpoint(SQLITE_CHECKPOINT_PASSIVE);
    }
  }

  bool truncate_log() { return checkpoint(SQLITE_CHECKPOINT_TRUNCATE) == 0; }

  sqlite3* connection_;                // used by the thread alone
  std::timed_mutex& connection_lock_;  // the program's connection lock, taken alone
  bool reported_ = false;              // one line on standard error, not one per commit
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool busy_ = false;        // a checkpoint is running
  bool log_in_use_ = false;  // frames were committed since the log was last emptied
  bool stopping_ = false;
  std::atomic<bool> log_noted_{false};  // log_in_use_, read by the hook without the mutex
  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> runs_{0};
  std::thread thread_;
};

// The settings for threads that must never wait: a read-only connection of their own, opened on
// first use and only on the file the program's connection has open (a connection opened on a
// file put in place of it would open that file's log and shared memory by name beside the old
// connections). It is closed when the program's connection moves to another file, and opened
// again on that one.
class SettingsReader {
 public:
  ~SettingsReader() { close(); }

  // The file the reader may open from now on.
  void allow(const std::string& path, FileIdentity identity) {
    std::lock_guard lock(mutex_);
    path_ = path;
    identity_ = identity;
    allowed_ = true;
    next_open_ = {};
  }

  // Closes the connection and opens none until the next `allow`; forgets the value read.
  void close() {
    std::lock_guard lock(mutex_);
    allowed_ = false;
    if (connection_) {
      connection_->clear_statement_cache();
      sqlite3_close(connection_->handle());
      connection_.reset();
    }
    std::lock_guard last(last_mutex_);
    last_.reset();
  }

  // The settings the file holds now, or the last ones read when they cannot be read at once.
  std::shared_ptr<const AppSettings> read() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock() && (connection_ || open_connection())) {
      if (auto fresh = get_settings(*connection_)) {
        // The kept value when it is current (no copy for an unchanged file), else the one read.
        const KeptTables& kept = connection_->kept();
        auto settings = kept.settings_current && kept.settings
                            ? kept.settings
                            : std::make_shared<const AppSettings>(std::move(*fresh));
        std::lock_guard last(last_mutex_);
        last_ = settings;
        return settings;
      }
    }
    std::lock_guard last(last_mutex_);
    return last_;
  }

 private:
  // Under mutex_.
  bool open_connection() {
    if (!allowed_ || std::chrono::steady_clock::now() < next_open_) return false;
    sqlite3* handle = nullptr;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // Checked before the first read, which is when SQLite opens the log and shared memory.
    const bool opened = sqlite3_open_v2(path_.c_str(), &handle, flags, nullptr) == SQLITE_OK &&
                        !has_moved(handle) && identity_of(path_) == identity_;
    if (!opened) {
      sqlite3_close(handle);
      // Not every event: the next try comes a second later.
      next_open_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      return false;
    }
    // A busy timeout of 0 (SQLite's default): WAL recovery or an exclusive writer elsewhere
    // makes the read fail at once, and the last value stands.
    connection_ = std::make_unique<Connection>(handle);
    return true;
  }

  std::mutex mutex_;  // taken by readers without waiting; the connection lock comes before it
  std::unique_ptr<Connection> connection_;
  std::string path_;
  FileIdentity identity_;
  bool allowed_ = false;
  std::chrono::steady_clock::time_point next_open_{};
  std::mutex last_mutex_;  // taken alone, for a copy of a pointer
  std::shared_ptr<const AppSettings> last_;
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

Result<void> set_journal(sqlite3* handle, Journal journal) {
  const bool wal = journal == Journal::kWal;
  // Changing the mode of a new file takes its exclusive lock; two processes starting at once
  // both hold a shared one, and SQLite answers busy at once rather than wait for a deadlock.
  // One of them gets through; the other tries again until the busy timeout has passed.
  const auto until = std::chrono::steady_clock::now() + kBusyTimeout;
  int code = SQLITE_OK;
  while (
      (code = sqlite3_exec(handle, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE",
                           nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
      std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (code != SQLITE_OK) return fail(sqlite_message(handle));
  if (auto sync = exec(handle, wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
      !sync) {
    return sync;
  }
  if (!wal) return {};
  return exec(handle, ("PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit)).c_str());
}

Result<sqlite3*> open_connection(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_URI, nullptr);
  if (code != SQLITE_OK) {
    std::string message = handle ? sqlite_message(handle) : sqlite3_errstr(code);
    sqlite3_close(handle);
    return fail(std::move(message));
  }
  return handle;
}

// The schema brought up to date in one transaction: two processes starting at once on one file
// would otherwise both find a column missing and both add it.
Result<void> prepare_schema_at_once(Connection& connection) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return fail(transaction.error());
  if (auto prepared = prepare_schema(connection); !prepared) return prepared;
  return transaction->commit();
}

}  // namespace

struct Database::Opened {
  sqlite3* main = nullptr;
  sqlite3* checkpoint = nullptr;  // with the WAL journal
  detail::FileIdentity identity;
};

Result<Database::Opened> Database::open_file(const std::string& path, Journal journal) {
  if (path.find('\0') != std::string::npos) return fail("unable to open database file");
  make_private_file(path);
  // Both connections are checked against the file the path names before and after they opened:
  // a file put in place meanwhile makes them try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = identity_of(path);
    auto main =
        open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!main) return fail(main.error());
    Opened opened{*main, nullptr, {}};
    auto close = [&] {
      sqlite3_close(opened.checkpoint);
      sqlite3_close(opened.main);
    };
    // SQLite falls back to reading a file it may not write; a log that cannot record moves is
    // of no use, so that start fails now with SQLite's own read-only text.
    if (sqlite3_db_readonly(opened.main, "main") == 1) {
      close();
      return fail(sqlite3_errstr(SQLITE_READONLY));
    }
    sqlite3_busy_timeout(opened.main, static_cast<int>(kBusyTimeout.count()));
    if (auto set = set_journal(opened.main, journal); !set) {
      close();
      return fail(set.error());
    }
    if (journal == Journal::kWal) {
      auto second = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      if (!second) {
        close();
        return fail("cannot open a connection for checkpoints: " + second.error());
      }
      opened.checkpoint = *second;
      // A new connection learns that the file is in WAL mode when it first reads the file; that
      // first read waits for another process starting at the same moment, the checkpoints that
      // follow never wait.
      sqlite3_busy_timeout(opened.checkpoint, static_cast<int>(kBusyTimeout.count()));
      auto read = exec(opened.checkpoint, "PRAGMA journal_mode");
      sqlite3_busy_timeout(opened.checkpoint, 0);
      if (read) {
        read = exec(opened.checkpoint,
                    ("PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit)).c_str());
      }
      if (!read) {
        close();
        return fail("cannot open a connection for checkpoints: " + read.error());
      }
    }
    const auto after = identity_of(path);
    if (before && after && *before == *after && !has_moved(opened.main) &&
        (opened.checkpoint == nullptr || !has_moved(opened.checkpoint))) {
      opened.identity = *after;
      return opened;
    }
    close();
  }
  return fail("the file was replaced while it was being opened");
}

Result<std::unique_ptr<Database>> Database::open(const std::string& file_path, Journal journal) {
  auto opened = open_file(file_path, journal);
  if (!opened) return fail(opened.error());
  return std::unique_ptr<Database>(new Database(file_path, journal, *opened));
}

Database::Database(std::string path, Journal journal, Opened opened) noexcept
    : path_(std::move(path)),
      journal_(journal),
      connection_(nullptr),
      reader_(std::make_unique<detail::SettingsReader>()) {
  install(opened, path_);
}

void Database::install(Opened opened, const std::string& path) noexcept {
  connection_.replace_handle(opened.main);
  open_path_ = path;
  open_identity_ = opened.identity;
  if (opened.checkpoint != nullptr) {
    checkpointer_ = std::make_unique<detail::Checkpointer>(opened.checkpoint, mutex_);
    // Replaces SQLite's automatic checkpoint, which would run inside the commit.
    sqlite3_wal_hook(opened.main, &detail::Checkpointer::on_commit, checkpointer_.get());
  }
  if (path != ":memory:") reader_->allow(path, opened.identity);
}

void Database::close_every_connection() noexcept {
  if (checkpointer_) sqlite3_wal_hook(connection_.handle(), nullptr, nullptr);
  checkpointer_.reset();
  reader_->close();
  // SQLite keeps a connection with unfinalized statements open.
  connection_.clear_statement_cache();
  sqlite3_close(connection_.handle());
  connection_.replace_handle(nullptr);
}

Connection* Database::lock_for_good(std::chrono::steady_clock::time_point deadline) {
  if (!mutex_.try_lock_until(deadline)) return nullptr;
  return &connection_;
}

Database::~Database() { close_every_connection(); }

std::shared_ptr<const AppSettings> Database::last_known_settings() {
  detail::KeptTables& kept = connection_.kept();
  std::lock_guard lock(kept.published_mutex);
  return kept.published;
}

std::shared_ptr<const AppSettings> Database::settings_without_waiting() {
  if (auto settings = reader_->read()) return settings;
  return last_known_settings();
}

std::string Database::open_file_path() {
  std::lock_guard lock(mutex_);
  return open_path_;
}

uint64_t Database::background_checkpoints() const {
  return checkpointer_ ? checkpointer_->runs() : 0;
}

bool Database::background_checkpoint_idle() { return !checkpointer_ || checkpointer_->idle(); }

// ---- A file put in place of the open one -----------------------------------------------------

void Database::follow_replaced_file() noexcept {
  try {
    follow_path();
  } catch (...) {
    // Out of memory: the open file stays in use, and the next section looks again.
  }
}

void Database::follow_path() {
  struct stat status {};
  const bool present = ::stat(path_.c_str(), &status) == 0;
  if (!present && errno != ENOENT && errno != ENOTDIR) return;  // cannot tell: go on
  const detail::FileIdentity identity{present ? static_cast<uint64_t>(status.st_dev) : 0,
                                      present ? static_cast<uint64_t>(status.st_ino) : 0};
  if (present && identity == open_identity_) {
    refused_.reset();
    deferral_reported_ = false;
    if (open_path_ != path_) adopt_name();
    return;
  }
  // Looked at again only once it changed, and not more than once a second.
  if (refused_ && refused_->present == present &&
      (!present || (refused_->identity == identity && refused_->size == status.st_size &&
                    refused_->changed_ns == changed_ns(status)))) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < next_attempt_) return;
  next_attempt_ = now + std::chrono::seconds(1);
  const auto refusal =
      present ? not_a_database(path_) : std::optional<std::string>(std::string(kRemoved));
  switch_file(!refusal.has_value(), refusal.value_or(""));
  if (refused_) {
    *refused_ =
        Refused{present, identity, present ? status.st_size : 0, present ? changed_ns(status) : 0};
  }
}

std::string Database::refusal_text(const std::string& reason) const {
  if (reason == kRemoved) return path_ + " was removed while the program ran";
  return path_ + " was replaced by a file that is not a database (" + reason + ")";
}

// The copy the program went on with was put back at kavro.db. SQLite names the log after the
// path the file was opened by, and a moved file's log is neither copied in nor removed when its
// connection closes: the file is opened again by its new name, once its log is emptied into it
// and no log of another file waits under the new name.
void Database::adopt_name() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_adoption_) return;
  next_adoption_ = now + std::chrono::seconds(5);
  struct stat log {};
  const bool foreign_log = ::stat((path_ + "-wal").c_str(), &log) == 0 && log.st_size > 0;
  if (foreign_log || !detail::make_room_in_log(connection_)) return;
  const std::string old_path = open_path_;
  close_every_connection();
  auto opened = open_file(path_, journal_);
  Result<void> ready = opened ? Result<void>{} : fail(opened.error());
  if (opened) {
    install(*opened, path_);
    ready = prepare_for_use();
  }
  if (ready) {
    std::cerr << "[db] " << path_ << " names the file in use again (" << old_path
              << "): it is used under that name from now on\n";
    return;
  }
  close_every_connection();
  last_resort(path_ + " cannot be opened again: " + ready.error());
}

Result<void> Database::prepare_for_use() {
  if (!prepares_schema_) return {};
  if (auto prepared = prepare_schema_at_once(connection_); !prepared) return prepared;
  // Read now, so that the threads taking the last known settings have the new file's.
  (void)get_settings(connection_);
  return {};
}

// The old file's log stays where it is when its last connection closes: by name it may already
// be a log restored together with the new file, which SQLite would delete; the old one, emptied
// into the old file, is cut to nothing through the connection's own descriptor.
void Database::keep_log_on_close() noexcept {
  int persist = 1;
  sqlite3_file_control(connection_.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

void Database::report_deferral(const std::string& line) {
  if (!deferral_reported_) std::cerr << line << '\n';
  deferral_reported_ = true;
}

void Database::switch_file(bool replacement_is_database, const std::string& reason) {
  const bool in_memory = open_path_ == ":memory:";
  const bool on_copy = !in_memory && open_path_ != path_;
  if (!replacement_is_database) {
    // Already going on without kavro.db: what it held is in the open copy.
    if (in_memory || on_copy) {
      refused_.emplace();
      return;
    }
    refuse(reason);
    return;
  }
  // The old log is emptied into the old file first: the new file, opened by the same name, must
  // never meet the old file's log. While another process holds the old file, that waits.
  if (!in_memory && !detail::make_room_in_log(connection_)) {
    report_deferral("[db] " + path_ + " was replaced, but the old file is still in use (" +
                    sqlite_message(connection_.handle()) +
                    "); the program goes on with it and tries again");
    return;
  }
  std::optional<std::string> kept;
  std::string copy_error;
  if (on_copy) {
    kept = open_path_;
  } else if (!in_memory) {
    auto copied = keep_copy_beside(connection_.handle(), path_);
    if (copied) {
      kept = std::move(*copied);
    } else {
      copy_error = copied.error();
    }
  }
  if (!in_memory) keep_log_on_close();
  close_every_connection();
  auto opened = open_file(path_, journal_);
  Result<void> ready = opened ? Result<void>{} : fail(opened.error());
  if (opened) {
    install(*opened, path_);
    ready = prepare_for_use();
  }
  if (ready) {
    refused_.reset();
    deferral_reported_ = false;
    std::cerr << "[db] " << path_ << " was replaced while the program ran: the new file is used "
              << "from now on; "
              << (kept        ? "what the old one held is kept in " + *kept
                  : in_memory ? std::string("the old one could not be opened")
                              : "what the old one held could not be kept (" + copy_error + ")")
              << '\n';
    return;
  }
  close_every_connection();
  go_on_with(kept, ready.error());
}

void Database::refuse(const std::string& reason) {
  auto copied = keep_copy_beside(connection_.handle(), path_);
  Result<Opened> opened = copied ? open_file(*copied, journal_) : fail(copied.error());
  if (!opened) {
    report_deferral("[db] " + refusal_text(reason) +
                    ": refused, but what the old file held cannot be copied (" + opened.error() +
                    "); the program goes on with the old file and tries again");
    next_attempt_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    return;
  }
  // The copy has a log of its own name, so it is opened before the old file is let go. The old
  // log stays in place, emptied: whatever is put at kavro.db later does not meet its frames.
  (void)detail::make_room_in_log(connection_);
  keep_log_on_close();
  close_every_connection();
  install(*opened, *copied);
  if (auto ready = prepare_for_use(); !ready) {
    close_every_connection();
    last_resort(reason + "; the copy cannot be used: " + ready.error());
    return;
  }
  refused_.emplace();
  deferral_reported_ = false;
  std::cerr << "[db] " << refusal_text(reason) << ": refused; what the old file held is kept in "
            << *copied << ", which the program uses from now on\n";
}

void Database::go_on_with(const std::optional<std::string>& kept, const std::string& failure) {
  std::string why = failure;
  if (kept) {
    auto opened = open_file(*kept, journal_);
    Result<void> ready = opened ? Result<void>{} : fail(opened.error());
    if (opened) {
      install(*opened, *kept);
      ready = prepare_for_use();
    }
    if (ready) {
      refused_.emplace();
      std::cerr << "[db] " << path_ << " was replaced by a file that cannot be used (" << failure
                << "): refused; what the old file held is kept in " << *kept
                << ", which the program uses from now on\n";
      return;
    }
    close_every_connection();
    why += "; neither can the copy of the old file: " + ready.error();
  }
  last_resort(why);
}

// Nothing can be opened: a connection to no file, on which every statement fails, so that
// nothing is moved without its row; kavro.db is looked at again once it changes.
void Database::last_resort(const std::string& failure) {
  sqlite3* nowhere = nullptr;
  if (sqlite3_open_v2(":memory:", &nowhere, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::abort();  // out of memory, with no connection left to hand out
  }
  install(Opened{nowhere, nullptr, {}}, ":memory:");
  refused_.emplace();
  next_attempt_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::cerr << "[db] " << path_ << " cannot be used (" << failure
            << "): nothing is organized until a database is put in its place\n";
}

// ---- Data folder -----------------------------------------------------------------------------

namespace {

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // The found `pw_dir` points into the local buffer and is therefore copied on return. An entry
  // too large for the 4096 bytes counts as no home directory.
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
  // Both choices above are non-empty, so `back()` is valid. "/data" and "/data/" both lead to
  // "/data/kavro".
  if (data_home.back() != '/') data_home += '/';
  return data_home + "kavro";
}

Result<void> create_data_dir(const std::string& dir) {
  if (dir.empty() || dir.find('\0') != std::string::npos) return fail("invalid data folder path");
  // Makes the folders from the top down. The search starts at 1 to skip the root slash, so
  // "/a/b/kavro" yields "/a", "/a/b" and, when `end` is npos, the whole path, after which the loop
  // stops.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string prefix = dir.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(std::error_code(errno, std::system_category()).message());
    }
    if (end == std::string::npos) break;
  }
  struct stat info {};
  // `EEXIST` above is also what `mkdir` gives for a plain file, so the final path is checked.
  // `stat` follows links, so a link to a folder is accepted.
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

// `undone` starts at 0, which the undo queries select on. AUTOINCREMENT does not reuse ids, so an
// id kept from a deleted row cannot hit a newer one.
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

// IF NOT EXISTS leaves an older table as it is, so columns beyond these come from `kMigrations`,
// for a fresh table as well as an old one.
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

// `column` must match the name that its `sql` adds, or the ALTER would run again on the next start
// and fail as a duplicate. SQLite accepts a NOT NULL column here only with a non-null default,
// which also fills existing rows.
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

// `insert_default_rules` binds the name as the destination too, so renaming an entry changes where
// its files go. Priorities 7 to 98 are left free.
constexpr std::array<DefaultRule, 7> kDefaultRules{{
    {"Images", 1, "jpg,jpeg,png,gif,webp,bmp,svg,ico"},
    {"Documents", 2, "pdf,doc,docx,xls,xlsx,ppt,pptx,txt,rtf,odt"},
    {"Archives", 3, "zip,rar,7z,tar,gz,bz2"},
    {"Installers", 4, "exe,msi,msix,appx"},
    {"Music", 5, "mp3,wav,flac,aac,ogg,wma,m4a"},
    {"Videos", 6, "mp4,avi,mkv,mov,wmv,flv,webm"},
    {"Others", 99, "*"},
}};

// The whole list is read and the statement finalized on return, before `migrate_settings` alters
// the table. In `table_info` rows, column 0 is the position and column 1 the name.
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

// `sql` must yield an integer in the first column of its first row, as COUNT(*) does; further rows
// are not read.
Result<int64_t> count_rows(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRows));
  return statement->column_int64(0);
}

// Adds just the missing columns, so a second run changes nothing. Outside a transaction each ALTER
// stands by itself: after a failure the next start carries on with the columns still missing.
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
  // The INSERT names `autostart`, which an older table gains only in `migrate_settings`, so that
  // must run first. Columns not named take their defaults, such as 300 for `grace_period_seconds`.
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
  auto prepared = (*database)->with_connection(prepare_schema_at_once);
  if (!prepared) return prepared;
  (*database)->set_prepares_schema(true);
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
  // A single existing rule, enabled or not, is enough to skip the defaults; once the user has
  // deleted all rules, the next call inserts them again.
  if (*count > 0) return {};
  for (const DefaultRule& rule : kDefaultRules) {
    // The text is the same in each round and the previous round's `Statement` is gone by then, so
    // from the second round on `prepare` can reuse the kept statement.
    auto statement = connection.prepare(
        "INSERT INTO rules (name, priority, extensions, destination, action, folder_id) VALUES "
        "(?1, ?2, ?3, ?4, 'move', 0)");
    if (!statement) return fail(statement.error());
    // All four binds run, left to right, before the first result is checked. The name goes to ?1
    // and ?4, so "Images" gets the destination "Images".
    for (auto bound : {statement->bind(1, rule.name), statement->bind(2, int64_t{rule.priority}),
                       statement->bind(3, rule.extensions), statement->bind(4, rule.name)}) {
      if (!bound) return bound;
    }
    if (auto done = statement->run(); !done) return fail(done.error());
  }
  return {};
}

}  // namespace kavro::db
