// Rows per second of db::log_action with the journal the application uses (WAL, synchronous
// NORMAL) against SQLite's defaults (rollback journal DELETE, synchronous FULL), side by side.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.hpp"

namespace per_file_calls {
int run();  // per_file_calls_bench.cpp
}  // namespace per_file_calls
namespace history_index {
int run();  // history_index_bench.cpp
}  // namespace history_index

namespace {

using kavro::db::ActionLog;
using kavro::db::Connection;
using kavro::db::Database;
using kavro::db::Journal;

constexpr int kRows = 2000;

// The row depends on i alone, with timestamps one second apart from a fixed start, so both
// journals store identical data.
ActionLog sample_log(int i) {
  ActionLog log;
  log.timestamp = kavro::db::Timestamp{std::chrono::seconds{1'780'000'000 + i}};
  log.source_path = "/home/user/Downloads/holiday-photo-" + std::to_string(i) + ".jpg";
  log.destination_path = "/home/user/Downloads/Images/holiday-photo-" + std::to_string(i) + ".jpg";
  log.action = "move";
  log.file_name = "holiday-photo-" + std::to_string(i) + ".jpg";
  log.file_type = "Images";
  return log;
}

// Answers rows per second, or a negative number when the database could not be used.
double measure(const std::string& dir, Journal journal) {
  auto database = Database::open(dir + "/kavro.db", journal);
  if (!database) {
    std::fprintf(stderr, "open failed: %s\n", database.error().c_str());
    return -1;
  }
  // The schema is prepared before the clock starts, so only inserts are timed.
  if (auto ready = (*database)->with_connection(kavro::db::prepare_schema); !ready) {
    std::fprintf(stderr, "schema failed: %s\n", ready.error().c_str());
    return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  // No transaction surrounds the loop, so each row bears its own commit. That is where the
  // journals differ: the rollback journal with FULL syncs at every commit, WAL with NORMAL leaves
  // syncing to checkpoints.
  for (int i = 0; i < kRows; ++i) {
    auto id = (*database)->with_connection(
        [&](Connection& connection) { return kavro::db::log_action(connection, sample_log(i)); });
    if (!id) {
      std::fprintf(stderr, "insert failed: %s\n", id.error().c_str());
      return -1;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return kRows / elapsed.count();
}

// mkdtemp replaces the six X's inside the string itself, so the pattern must be a writable copy.
// An unset or empty TMPDIR means /var/tmp; an empty result means the folder could not be made.
std::string make_dir(const char* name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/var/tmp") + "/kavro-bench-" + name + ".XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace

int main() {
  // Each journal gets a new database in its own folder, both under the same base, so neither run
  // inherits the other's rows or files.
  const std::string wal_dir = make_dir("wal");
  const std::string rollback_dir = make_dir("rollback");
  if (wal_dir.empty() || rollback_dir.empty()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  const double wal = measure(wal_dir, Journal::kWal);
  const double rollback = measure(rollback_dir, Journal::kRollback);
  // Both folders are removed before the results are checked, so a failed measurement leaves none
  // behind.
  std::error_code ignored;
  std::filesystem::remove_all(wal_dir, ignored);
  std::filesystem::remove_all(rollback_dir, ignored);
  if (wal < 0 || rollback < 0) return 1;

  // parent_path() only works on the text, so it still answers after the folder is gone.
  std::printf("db::log_action, %d rows each, files in %s\n", kRows,
              std::filesystem::path(wal_dir).parent_path().c_str());
  std::printf("%-34s %14s\n", "journal", "rows/second");
  std::printf("%-34s %14.0f\n", "WAL, synchronous=NORMAL", wal);
  std::printf("%-34s %14.0f\n", "rollback DELETE, synchronous=FULL", rollback);
  // A ratio of the two rates: 20,000 against 500 rows per second would print 40.0x.
  std::printf("%-34s %13.1fx\n", "WAL speed-up", wal / rollback);
  // A failure in the per-file benchmark skips the history one; otherwise the history result
  // becomes the exit status.
  if (int failed = per_file_calls::run(); failed != 0) return failed;
  return history_index::run();
}
