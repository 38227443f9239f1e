// The connection keeps compiled statements by their SQL text. These cases pin down that a kept
// statement behaves exactly like a freshly prepared one: no rows, bindings or errors carried
// over from its last use, and the schema as it is now, whoever changed it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/db.hpp"

namespace kavro::db {
namespace {

// Only the name is a parameter, so every insert shares one SQL text and therefore one kept
// statement. A call that leaves ?1 unbound inserts NULL.
constexpr std::string_view kInsertRule =
    "INSERT INTO rules (name, priority, extensions, destination) VALUES (?1, 1, 'txt', 'Text')";

// Each test gets its own directory and owns its Database directly, not through init_db's shared
// connection. That lets a test open a second Database on the same file and change the schema
// behind the first one's back.
class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("KAVRO_TEST_ROOT");
    // mkdtemp replaces the X's in place, so this has to be a writable string, and afterwards it
    // holds the real path.
    std::string pattern = std::string(root ? root : "/tmp") + "/cache-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    database_ = open_database();
    ASSERT_TRUE(database_);
  }
  void TearDown() override {
    database_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Every call opens a separate connection to the same file. A failure is recorded without ending
  // the test and gives nullptr, so callers check the pointer. The schema is not created here;
  // tests run prepare_schema, or their own SQL, themselves.
  std::unique_ptr<Database> open_database() {
    auto opened = Database::open(dir_ + "/kavro.db");
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  template <typename Work>
  auto on(Database& database, Work&& work) {
    return database.with_connection(std::forward<Work>(work));
  }

  // Without a name the bind is skipped, so the insert sees NULL only if no binding is left from an
  // earlier use. Errors from preparing, binding and running all come back the same way.
  Result<int64_t> insert_rule(Database& database, const std::optional<std::string>& name) {
    return on(database, [&](Connection& c) -> Result<int64_t> {
      auto statement = c.prepare(kInsertRule);
      if (!statement) return fail(statement.error());
      if (name) {
        if (auto bound = statement->bind(1, *name); !bound) return fail(bound.error());
      }
      return statement->run();
    });
  }

  std::string dir_;
  std::unique_ptr<Database> database_;
};

TEST_F(StatementCacheTest, ASecondUseStartsAfreshWithoutTheFirstUsesRowsOrBindings) {
  ASSERT_TRUE(on(*database_, prepare_schema).has_value());
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(insert_rule(*database_, name).has_value());
  // Both ?1 are one parameter, so a single bind fills them. With "b" one row matches; with NULL
  // the first half is true for every row.
  const std::string select = "SELECT name FROM rules WHERE ?1 IS NULL OR name = ?1 ORDER BY id";
  auto first = on(*database_, [&](Connection& c) -> Result<std::string> {
    auto statement = c.prepare(select);
    if (!statement) return fail(statement.error());
    (void)statement->bind(1, "b");
    (void)statement->step();  // left in the middle of its rows
    return statement->column_text(0);
  });
  ASSERT_EQ(first.value_or(first.error()), "b");
  auto second = on(*database_, [&](Connection& c) -> Result<std::string> {
    auto statement = c.prepare(select);  // ?1 unbound: NULL, so every row, from the first
    if (!statement) return fail(statement.error());
    std::string names;
    while (statement->step().value_or(false)) names += statement->column_text(0).value_or("?");
    return names;
  });
  // With "b" still bound the result would be "b", or empty if the old cursor also carried on past
  // its only row.
  EXPECT_EQ(second.value_or(second.error()), "abc");
}

TEST_F(StatementCacheTest, AStatementThatFailedWorksOnItsNextUse) {
  ASSERT_TRUE(on(*database_, prepare_schema).has_value());
  // NOT NULL is checked when the statement runs, not when it compiles, so the error arises on a
  // statement that compiled well and can be kept.
  auto refused = insert_rule(*database_, std::nullopt);  // name NULL
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "NOT NULL constraint failed: rules.name");
  auto inserted = insert_rule(*database_, "fine");
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  EXPECT_EQ(*inserted, 1);
}

TEST_F(StatementCacheTest, TwoLiveStatementsOfOneTextRunIndependently) {
  ASSERT_TRUE(on(*database_, prepare_schema).has_value());
  for (const char* name : {"a", "b"}) ASSERT_TRUE(insert_rule(*database_, name).has_value());
  auto pairs = on(*database_, [](Connection& c) -> Result<std::string> {
    const std::string_view sql = "SELECT name FROM rules ORDER BY id";
    auto outer = c.prepare(sql);
    if (!outer) return fail(outer.error());
    std::string out;
    while (outer->step().value_or(false)) {
      // The outer statement of the same text is still in the middle of its rows. Handing it out
      // again would rewind the outer loop, so this must be a different statement. On outer row "a"
      // it yields "aa ab", on "b" it yields "ba bb".
      auto inner = c.prepare(sql);
      if (!inner) return fail(inner.error());
      while (inner->step().value_or(false)) {
        out += outer->column_text(0).value_or("?") + inner->column_text(0).value_or("?") + " ";
      }
    }
    return out;
  });
  EXPECT_EQ(pairs.value_or(pairs.error()), "aa ab ba bb ");
}

// "SELECT *" is expanded when compiled: a statement kept from before a migration must show the
// added columns afterwards, whether this connection or another one migrated.
TEST_F(StatementCacheTest, AKeptStatementSeesColumnsAddedByAMigration) {
  const std::string_view old_settings =
      "CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT, language TEXT NOT NULL "
      "DEFAULT 'en', theme TEXT NOT NULL DEFAULT 'system', telemetry_enabled INTEGER NOT NULL "
      "DEFAULT 0, first_run INTEGER NOT NULL DEFAULT 1)";
  const std::string_view select_all = "SELECT * FROM settings LIMIT 1";
  auto read_column = [&](Database& database, int column) {
    return on(database, [&](Connection& c) -> Result<std::string> {
      auto statement = c.prepare(select_all);
      if (!statement) return fail(statement.error());
      auto row = statement->step();
      if (!row || !*row) return fail("no row");
      // Integers are tried first and text second, so one helper reads both "de" and 300 as
      // strings.
      if (auto number = statement->column_int64(column)) return std::to_string(*number);
      return statement->column_text(column);
    });
  };
  struct Case {
    const char* name;
    bool migrate_elsewhere;
  };
  for (const Case& c : {Case{"same connection", false}, Case{"other connection", true}}) {
    SCOPED_TRACE(c.name);
    // The connection is closed before its file is removed, so each case starts from a new file
    // that holds nothing but the old table.
    database_.reset();
    std::filesystem::remove(dir_ + "/kavro.db");
    database_ = open_database();
    ASSERT_TRUE(on(*database_, [&](Connection& conn) { return conn.execute(old_settings); }));
    ASSERT_TRUE(on(*database_, [](Connection& conn) {
      return conn.execute("INSERT INTO settings (language) VALUES ('de')");
    }));
    // This read compiles the SELECT while the table has five columns. Without it there would be no
    // kept statement to go stale.
    auto before = read_column(*database_, 1);
    ASSERT_EQ(before.value_or(before.error()), "de");
    if (c.migrate_elsewhere) {
      auto other = open_database();
      ASSERT_TRUE(other && on(*other, prepare_schema).has_value());
    } else {
      ASSERT_TRUE(on(*database_, prepare_schema).has_value());
    }
    // The old table fills columns 0 to 4, the migration appends autostart as 5 and then this one
    // as 6.
    auto grace = read_column(*database_, 6);  // grace_period_seconds, added by the migration
    EXPECT_EQ(grace.value_or(grace.error()), "300");
    auto settings = on(*database_, [](Connection& conn) { return get_settings(conn); });
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->language, "de");
  }
}

// A table dropped under a kept statement fails it with the same text a new statement gets, and
// the statement works again once the table is back.
TEST_F(StatementCacheTest, ADroppedTableFailsAKeptStatementLikeANewOne) {
  ASSERT_TRUE(on(*database_, prepare_schema).has_value());
  ASSERT_TRUE(insert_rule(*database_, "a").has_value());
  ASSERT_TRUE(on(*database_, [](Connection& c) { return c.execute("DROP TABLE rules"); }));
  // This statement was compiled while the table existed, whereas the one from the new connection
  // below never was. Both must report the same text.
  auto kept = insert_rule(*database_, "b");
  ASSERT_FALSE(kept.has_value());
  auto fresh_database = open_database();
  ASSERT_TRUE(fresh_database);
  auto fresh = insert_rule(*fresh_database, "b");
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(kept.error(), fresh.error());
  fresh_database.reset();
  ASSERT_TRUE(on(*database_, prepare_schema).has_value());
  auto again = insert_rule(*database_, "c");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, 1);
}

}  // namespace
}  // namespace kavro::db
