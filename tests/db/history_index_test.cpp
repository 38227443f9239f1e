// The index on the action log: added to files made before it existed, and used by the
// statements that the pages run after every organized file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace kavro::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own temporary directory. The open database is shared by the whole process, so
// it is reset both before and after a test; otherwise one test would go on using the file of
// another.
class HistoryIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_db_for_tests();
    const char* root = std::getenv("KAVRO_TEST_ROOT");
    std::string pattern = std::string(root ? root : "/tmp") + "/db-index.XXXXXX";
    // mkdtemp writes the unique name over the six X characters in place, which is why it is given
    // the string's own buffer; from here on pattern holds the real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    reset_db_for_tests();
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Steps the statement to its end and gathers one zero-based column as text, with "?" standing
  // for NULL. An error from prepare or step is reported as a test failure, and the caller then
  // gets an empty list.
  static std::vector<std::string> column_texts(const std::string& sql, int column) {
    auto texts = with_connection([&](Connection& c) -> Result<std::vector<std::string>> {
      auto statement = c.prepare(sql);
      if (!statement) return fail(statement.error());
      std::vector<std::string> out;
      for (;;) {
        auto row = statement->step();
        if (!row) return fail(row.error());
        if (!*row) return out;
        out.push_back(statement->column_text(column).value_or("?"));
      }
    });
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(texts.has_value()) << sql << ": " << texts.error();
    return texts.value_or(std::vector<std::string>{});
  }

  // SQLite returns the plan as rows of id, parent, an unused column and the readable detail, hence
  // column 3. The newline after each detail matters to the bare scan check below.
  static std::string plan(const std::string& sql) {
    std::string joined;
    for (const auto& line : column_texts("EXPLAIN QUERY PLAN " + sql, 3)) joined += line + "\n";
    return joined;
  }

  std::string dir_;
};

TEST_F(HistoryIndex, AnOlderFileGainsTheIndexAndKeepsItsRows) {
  {
    // A file as the versions before the index wrote it: the log table alone, with rows.
    auto database = Database::open(dir_ + "/kavro.db");
    ASSERT_TRUE(database.has_value()) << database.error();
    for (const char* sql :
         {"CREATE TABLE action_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT "
          "NULL, source_path TEXT NOT NULL, destination_path TEXT, action TEXT NOT NULL, "
          "file_name TEXT NOT NULL, file_type TEXT NOT NULL, undone INTEGER NOT NULL DEFAULT 0)",
          "INSERT INTO action_logs (timestamp, source_path, destination_path, action, file_name, "
          "file_type) VALUES ('2026-07-11T08:30:05+00:00', '/d/a.pdf', '/d/Documents/a.pdf', "
          "'move', 'a.pdf', 'Documents')"}) {
      auto done = (*database)->with_connection([&](Connection& c) { return c.execute(sql); });
      ASSERT_TRUE(done.has_value()) << done.error();
    }
  }
  // The index includes in_flight, which the table created above lacks, so the upgrade has to add
  // that column before it can build the index.
  ASSERT_TRUE(init_db(dir_).has_value());
  EXPECT_EQ(
      column_texts("SELECT name FROM sqlite_master WHERE name='action_logs_by_time'", 0).size(),
      1u);
  // Column 2 of index_info is the column name, listed in index order. The order counts: with
  // timestamp first, the index can serve both a time range and newest-first reading.
  EXPECT_EQ(column_texts("PRAGMA index_info(action_logs_by_time)", 2),
            (std::vector<std::string>{"timestamp", "undone", "file_type", "in_flight"}));
  ASSERT_EQ(get_recent_logs(10).value().size(), 1u);

  // Opening it again changes nothing.
  reset_db_for_tests();
  ASSERT_TRUE(init_db(dir_).has_value());
  EXPECT_EQ(
      column_texts("SELECT name FROM sqlite_master WHERE name='action_logs_by_time'", 0).size(),
      1u);
}

TEST_F(HistoryIndex, ThePagesStatementsReadTheLogThroughIt) {
  ASSERT_TRUE(init_db(dir_).has_value());
  struct Case {
    const char* what;
    const char* sql;
    bool sorted_by_index;  // ORDER BY answered by the index order, no sorting step
  } cases[] = {
      {"newest rows",
       "SELECT id, timestamp, source_path, destination_path, action, file_name, file_type, "
       "undone FROM action_logs WHERE in_flight = 0 ORDER BY timestamp DESC LIMIT 50",
       true},
      {"undoable rows",
       "SELECT id, source_path, destination_path FROM action_logs WHERE undone = 0 AND "
       "in_flight = 0 ORDER BY timestamp DESC",
       true},
      {"weekly counts",
       "SELECT file_type, COUNT(*) FROM action_logs WHERE timestamp > datetime('now', '-7 "
       "days') AND undone = 0 AND in_flight = 0 GROUP BY file_type",
       false},
  };
  for (const auto& c : cases) {
    const std::string shown = plan(c.sql);
    EXPECT_THAT(shown, HasSubstr("action_logs_by_time")) << c.what << "\n" << shown;
    // A walk in index order is also a scan, but its line goes on with USING INDEX. Only a scan of
    // the bare table ends right after the table name, so the newline in the pattern tells them
    // apart.
    EXPECT_THAT(shown, Not(HasSubstr("SCAN action_logs\n"))) << c.what << "\n" << shown;
    if (c.sorted_by_index) {
      // SQLite reports a separate sort as a temporary b-tree for ORDER BY. The weekly count is
      // left out because it groups by file_type, which the time-ordered index does not deliver in
      // order.
      EXPECT_THAT(shown, Not(HasSubstr("ORDER BY"))) << c.what << "\n" << shown;
    }
  }
  // The weekly count needs nothing beyond the index: the week's rows are read from it alone.
  EXPECT_THAT(plan(cases[2].sql), HasSubstr("COVERING INDEX action_logs_by_time (timestamp>?)"));
}

}  // namespace
}  // namespace kavro::db
