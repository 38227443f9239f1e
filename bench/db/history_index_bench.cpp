// The statements the pages run after every organized file (newest rows, undoable rows, the
// week's counts) on a log of 100,000 rows dated evenly over the last 30 days, with no index,
// an index on timestamp alone, and the index the schema creates: milliseconds per run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "util/time.hpp"

namespace history_index {
namespace {

using kavro::db::Connection;
using kavro::db::Database;

constexpr int kRows = 100000;
constexpr int kRuns = 20;

// Each entry pairs a column heading with its SQL. run() prints exactly three headings by index, so
// a fourth statement needs a fourth heading there. An index led by timestamp lets the first query
// stop after 50 matches, while the second reads every undoable row.
constexpr const char* kStatements[][2] = {
    {"newest 50 rows",
     "SELECT id, timestamp, source_path, destination_path, action, file_name, file_type, undone "
     "FROM action_logs WHERE in_flight = 0 ORDER BY timestamp DESC LIMIT 50"},
    {"undoable rows",
     "SELECT id, source_path, destination_path FROM action_logs WHERE undone = 0 AND in_flight = "
     "0 ORDER BY timestamp DESC"},
    {"weekly counts",
     "SELECT file_type, COUNT(*) FROM action_logs WHERE timestamp > datetime('now', '-7 days') "
     "AND undone = 0 AND in_flight = 0 GROUP BY file_type"},
};

// Six names, matched by the i % 6 in fill(); change both together.
constexpr const char* kTypes[] = {"Images", "Documents", "Archives", "Music", "Videos", "Others"};

// One transaction holds all the inserts and the update, so the rows do not pay for a commit each.
// On false it may still be open, and run() gives up on the database.
bool fill(Connection& c) {
  if (!c.execute("BEGIN")) return false;
  const auto now = std::chrono::system_clock::now();
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::days{30});
  for (int i = 0; i < kRows; ++i) {
    kavro::db::ActionLog log;
    // The division comes first: 30 days / 100,000 is exactly 25.92 s, so row 0 is 30 days old and
    // the last row 25.92 s. Multiplying the nanoseconds by i first would overflow 64 bits.
    log.timestamp =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(now) - span + span / kRows * i;
    log.source_path = "/home/user/Downloads/file-" + std::to_string(i) + ".pdf";
    log.destination_path = "/home/user/Downloads/Documents/file-" + std::to_string(i) + ".pdf";
    log.action = "move";
    log.file_name = "file-" + std::to_string(i) + ".pdf";
    log.file_type = kTypes[i % 6];
    if (!kavro::db::log_action(c, log)) return false;
  }
  // Marks every tenth id undone, so the undone = 0 filters have rows to reject.
  return c.execute("UPDATE action_logs SET undone = 1 WHERE id % 10 = 0") && c.execute("COMMIT");
}

double milliseconds_per_run(Connection& c, const char* sql) {
  const auto start = std::chrono::steady_clock::now();
  for (int run = 0; run < kRuns; ++run) {
    // Preparing is inside the timed loop, so each run includes parsing and planning as well as
    // reading every result row. A statement that cannot be prepared gives -1, which the table
    // prints as -1.00.
    auto statement = c.prepare(sql);
    if (!statement) return -1;
    while (statement->step().value_or(false)) {
    }
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  return elapsed.count() / kRuns;
}

}  // namespace

// Called from main() of the log_action benchmark.
int run() {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/var/tmp") + "/kavro-bench-index.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  auto database = Database::open(dir + "/kavro.db");
  if (!database) return 1;
  const bool ready = (*database)->with_connection([](Connection& c) {
    // The schema's own index goes before the rows are added; left in place, it could serve the "no
    // index" case too.
    return kavro::db::prepare_schema(c).has_value() &&
           c.execute("DROP INDEX IF EXISTS action_logs_by_time").has_value() && fill(c);
  });
  if (!ready) {
    std::fprintf(stderr, "history_index: cannot prepare the log\n");
    return 1;
  }
  // All three statements filter on in_flight. Only the last variant holds every column the weekly
  // counts read, so SQLite can answer them from that index without visiting the table.
  const struct {
    const char* name;
    const char* create;
  } variants[] = {
      {"no index", nullptr},
      {"(timestamp)", "CREATE INDEX variant ON action_logs (timestamp)"},
      {"(timestamp, undone, file_type)",
       "CREATE INDEX variant ON action_logs (timestamp, undone, file_type)"},
      {"(timestamp, undone, file_type, in_flight)",
       "CREATE INDEX variant ON action_logs (timestamp, undone, file_type, in_flight)"},
  };
  std::printf("\nhistory statements on %d rows, milliseconds per run (%d runs)\n", kRows, kRuns);
  std::printf("%-42s %16s %16s %16s\n", "index", kStatements[0][0], kStatements[1][0],
              kStatements[2][0]);
  // Every variant reuses one index name and drops its predecessor first, so the planner never has
  // two of them to choose from.
  for (const auto& variant : variants) {
    (*database)->with_connection([&](Connection& c) {
      (void)c.execute("DROP INDEX IF EXISTS variant");
      if (variant.create != nullptr) (void)c.execute(variant.create);
      std::printf("%-42s", variant.name);
      for (const auto& statement : kStatements) {
        std::printf(" %16.2f", milliseconds_per_run(c, statement[1]));
      }
      std::printf("\n");
      return 0;
    });
  }
  // Lets go of the database before its folder is deleted.
  database->reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}

}  // namespace history_index
