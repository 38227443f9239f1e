/*
 * Runs the database calls against real SQLite files in temporary folders and checks the stored
 * values, the file modes and the error texts. The calls share one process-wide database, so the
 * fixtures reset it around a test, and init_db has to come before the operations. StorageTest
 * leaves the database closed, so a test can first lay down a file of its own; FreshDb opens a new
 * one, and HandMadeSettings opens one over a loosely typed settings table. exec plants rows the
 * operations would not write, while single_text and column_names read what is stored without the
 * typed getters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "db/db.hpp"
#include "support/unprivileged.hpp"
#include "util/time.hpp"

namespace kavro::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable string. An empty
// result means the folder could not be made; StorageTest::SetUp asserts on that.
std::string make_temp_dir() {
  const char* root = std::getenv("KAVRO_TEST_ROOT");
  std::string pattern = std::string(root ? root : "/tmp") + "/db-test.XXXXXX";
  const char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

// Raw statements on the shared connection, for rows the operations would never write.
void exec(const std::string& sql) {
  // A failed ASSERT returns only from this helper. The calling test is marked as failed but goes
  // on with its next statement.
  auto done = with_connection([&](Connection& c) { return c.execute(sql); });
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
}

// Lists the columns in table order, which is what lets the schema tests see where a migration put
// a new one. The table name is pasted into the statement, so pass only literals. An error gives an
// empty or shortened list rather than a message.
std::vector<std::string> column_names(const std::string& table) {
  auto names = with_connection([&](Connection& c) -> Result<std::vector<std::string>> {
    auto statement = c.prepare("PRAGMA table_info(" + table + ")");
    if (!statement) return fail(statement.error());
    std::vector<std::string> out;
    while (statement->step().value_or(false)) out.push_back(statement->column_text(1).value());
    return out;
  });
  return names.value_or(std::vector<std::string>{});
}

// Returns the first column of the first row as text. Errors come back in angle brackets, such as
// "<no row>", so a failing comparison prints the reason.
std::string single_text(const std::string& sql) {
  auto text = with_connection([&](Connection& c) -> Result<std::string> {
    auto statement = c.prepare(sql);
    if (!statement) return fail(statement.error());
    auto row = statement->step();
    // Two different cases end here: the step failed, or it succeeded and found no row.
    if (!row || !*row) return fail("no row");
    // The integer reading is tried first, so COUNT(*) gives "1" as a string; a text such as "wal"
    // is not an integer and falls through to column_text.
    if (auto number = statement->column_int64(0)) return std::to_string(*number);
    return statement->column_text(0);
  });
  return text.value_or("<" + text.error() + ">");
}

// Creates a file with the given statements before `init_db` sees it.
void prepare_file(const std::string& dir, const std::vector<std::string>& statements) {
  // Opens a Database object of its own instead of the shared one, so the later init_db is still
  // the first and is not refused as a second start.
  auto database = Database::open(dir + "/kavro.db");
  ASSERT_TRUE(database.has_value()) << database.error();
  for (const auto& sql : statements) {
    auto done = (*database)->with_connection([&](Connection& c) { return c.execute(sql); });
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
  }
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared database outlives a single test, so one left open by an earlier test would make
    // init_db fail here.
    reset_db_for_tests();
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // The database is let go before its folder is deleted. The error_code overload below keeps a
    // failed removal from throwing out of the teardown.
    reset_db_for_tests();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Opens whatever dir_ holds: a new file when there is none, or the existing one when a test
  // prepared it or calls this again after a reset.
  void open_fresh() {
    auto opened = init_db(dir_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }

  std::string dir_;
};

class FreshDb : public StorageTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because it resets the shared database and creates the
    // folder that open_fresh uses.
    StorageTest::SetUp();
    open_fresh();
  }
};

Rule make_rule(std::string name, int32_t priority, std::vector<std::string> extensions = {"a"}) {
  Rule rule;
  rule.name = std::move(name);
  rule.priority = priority;
  rule.extensions = std::move(extensions);
  // Copied from rule.name and not from the parameter, which was moved from above and no longer has
  // a dependable value.
  rule.destination = rule.name;
  return rule;
}

// Only the time and the type vary, since ordering and weekly counts depend on them. The
// destination is filled in because get_undoable_logs fails on a move row without one.
ActionLog make_log(Timestamp when, std::string file_type = "Images") {
  ActionLog log;
  log.timestamp = when;
  log.source_path = "/src/f.jpg";
  log.destination_path = "/dst/f.jpg";
  log.action = "move";
  log.file_name = "f.jpg";
  log.file_type = std::move(file_type);
  return log;
}

// Reduces lists of different element types to one result type, so that a table of cases can hold
// get_rules, get_recent_logs and the others in the same std::function. An error passes through
// unchanged.
template <typename List>
Result<size_t> size_of(const Result<List>& list) {
  if (!list) return fail(list.error());
  return list->size();
}

// Builds a UTC time with no time zone involved: at(2026, 7, 11, 8, 30, 5) is stored as
// 2026-07-11T08:30:05+00:00.
Timestamp at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return Timestamp{std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours{hh} +
                   std::chrono::minutes{mm} + std::chrono::seconds{ss}};
}

TEST_F(StorageTest, EveryOperationFailsBeforeInit) {
  // The calls have different result types, so each lambda reduces its call to the error text. The
  // callbacks in the last two entries could not produce this message themselves, so it has to come
  // from the wrapper around them.
  const std::vector<std::function<std::string()>> operations = {
      [] { return get_rules().error(); },
      [] { return add_rule(make_rule("x", 1)).error(); },
      [] { return update_rule(make_rule("x", 1)).error(); },
      [] { return delete_rule(1).error(); },
      [] { return delete_all_rules().error(); },
      [] { return get_watched_folders().error(); },
      [] { return add_watched_folder("/x", "silent").error(); },
      [] { return update_folder_mode(1, "manual").error(); },
      [] { return remove_watched_folder(1).error(); },
      [] { return get_settings().error(); },
      [] { return update_settings(AppSettings{}).error(); },
      [] { return log_action(make_log(Timestamp{})).error(); },
      [] { return get_recent_logs(5).error(); },
      [] { return get_weekly_stats().error(); },
      [] { return get_undoable_logs().error(); },
      [] { return clear_logs().error(); },
      [] { return insert_default_rules().error(); },
      [] { return with_connection([](Connection& c) { return mark_log_undone(c, 1); }).error(); },
      [] { return with_transaction([](Connection&) -> Result<int> { return 1; }).error(); },
  };
  for (const auto& operation : operations) EXPECT_EQ(operation(), "Database not initialized");
}

TEST_F(FreshDb, NewFileHasTheSchemaAndTheDefaultSettingsRow) {
  EXPECT_THAT(column_names("settings"),
              ElementsAre("id", "language", "theme", "telemetry_enabled", "first_run", "autostart",
                          "grace_period_seconds", "lock_check_enabled", "schedule_enabled",
                          "schedule_times_per_day", "schedule_time_1", "schedule_time_2",
                          "schedule_time_3", "schedule_time_4"));
  EXPECT_THAT(column_names("rules"), ElementsAre("id", "name", "priority", "enabled", "extensions",
                                                 "pattern", "destination", "action", "folder_id"));
  // SQLite keeps the column part of a CREATE TABLE statement as it was written, line breaks and
  // indentation included. Reformatting that statement in the schema code therefore fails here even
  // when the columns stay the same.
  EXPECT_EQ(single_text("SELECT sql FROM sqlite_master WHERE name='watched_folders'"),
            "CREATE TABLE watched_folders (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            path TEXT NOT NULL UNIQUE,\n"
            "            enabled INTEGER NOT NULL DEFAULT 1,\n"
            "            mode TEXT NOT NULL DEFAULT 'silent'\n"
            "        )");
  // Apart from the id, the expected values are the member defaults of AppSettings. The column
  // defaults in the schema have to agree with them, so a default changed in only one of the two
  // places fails this comparison.
  AppSettings expected;
  expected.id = 1;
  EXPECT_EQ(get_settings().value(), expected);
  EXPECT_TRUE(get_rules().value().empty());
  EXPECT_TRUE(get_watched_folders().value().empty());
  EXPECT_TRUE(get_recent_logs(-1).value().empty());
  EXPECT_EQ(single_text("SELECT COUNT(*) FROM settings"), "1");
}

TEST_F(FreshDb, JournalIsWalWithNormalSyncAndTheFileIsPrivate) {
  EXPECT_EQ(single_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(single_text("PRAGMA synchronous"), "1");  // NORMAL
  // A write makes sure there is a log file to look at. It holds the same data as the database, so
  // it has to be just as private.
  ASSERT_TRUE(log_action(make_log(Timestamp{})).has_value());
  for (const char* name : {"/kavro.db", "/kavro.db-wal"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir_ + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

// The mask keeps the set-id and sticky bits as well as the permissions. A missing file gives 0,
// which matches none of the modes expected by the callers.
mode_t file_mode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(StorageTest, OpeningTakesAwayGroupAndOtherBitsAndAddsNone) {
  struct Case {
    mode_t before, after;
  };
  // The result is the old mode with the group and other bits cleared: 0640 becomes 0600, while
  // 0500 stays 0500 and gains no write bit for the owner.
  const Case cases[] = {{0644, 0600}, {0640, 0600}, {0666, 0600}, {0604, 0600},
                        {0600, 0600}, {0700, 0700}, {0400, 0400}, {0500, 0500}};
  for (const auto& c : cases) {
    // The mode is written in decimal here, so 0644 gets the folder mode-420. It only has to differ
    // from case to case.
    const std::string dir = dir_ + "/mode-" + std::to_string(c.before);
    std::filesystem::create_directories(dir);
    prepare_file(dir, {"CREATE TABLE kept (x INTEGER)"});
    // The mode is set after prepare_file, whose own open would already have cleared the bits. The
    // result of the next open is dropped because only the mode it leaves behind matters.
    ASSERT_EQ(::chmod((dir + "/kavro.db").c_str(), c.before), 0);
    (void)Database::open(dir + "/kavro.db");
    EXPECT_EQ(file_mode(dir + "/kavro.db"), c.after) << std::oct << c.before;
  }
}

// As an ordinary user, where the mode is obeyed: a database its owner made read-only is opened
// read-only by SQLite, and the set-up fails with SQLite's read-only error.
TEST_F(StorageTest, AReadOnlyDatabaseStaysReadOnlyAndFailsTheStart) {
  struct Case {
    const char* what;
    bool with_schema;
  };
  for (const auto& c : {Case{"an empty file", false}, Case{"an earlier run's database", true}}) {
    SCOPED_TRACE(c.what);
    kavro::testing::SharedScratch shared;
    ASSERT_FALSE(shared.path().empty());
    const std::string dir = shared.path("data");
    std::filesystem::create_directories(dir);
    // With the schema already there, a start might seem to need no write, yet it has to fail as
    // well. The reset closes the shared database before the files change hands.
    if (c.with_schema) {
      ASSERT_TRUE(init_db(dir).has_value());
      reset_db_for_tests();
    } else {
      // SQLite takes a file of zero bytes for an empty database, so the error expected below is
      // about writing and not about the format.
      std::FILE* empty = std::fopen((dir + "/kavro.db").c_str(), "w");
      ASSERT_NE(empty, nullptr);
      std::fclose(empty);
    }
    // The list is gathered after the database was let go and covers the folder as well as the
    // files then in it.
    std::vector<std::string> owned{dir};
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      owned.push_back(entry.path().string());
    kavro::testing::hand_over(owned);
    ASSERT_EQ(::chmod((dir + "/kavro.db").c_str(), 0400), 0);
    const std::string answer = kavro::testing::run_unprivileged([&]() -> std::string {
      auto opened = init_db(dir);
      return opened ? "opened" : opened.error();
    });
    EXPECT_THAT(answer, HasSubstr("readonly"));
    // The refused start must not have given the owner write permission in order to get further.
    EXPECT_EQ(file_mode(dir + "/kavro.db"), 0400u);
  }
}

TEST_F(StorageTest, DataFolderIsCreatedPrivateWithItsParents) {
  const std::string dir = dir_ + "/share/deeper/kavro";
  ASSERT_TRUE(create_data_dir(dir).has_value());
  ASSERT_TRUE(create_data_dir(dir).has_value());  // existing is fine
  // Checks the topmost folder that had to be created and the last one; the folder between them is
  // not looked at.
  for (const std::string& path : {dir_ + "/share", dir}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
  }
}

TEST_F(StorageTest, DataFolderFollowsXdgDataHomeAndHome) {
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* saved_xdg_raw = std::getenv("XDG_DATA_HOME");
  // Kept as a copy, because a pointer from getenv may stop being valid once setenv changes the
  // variable.
  const std::string saved_xdg = saved_xdg_raw ? saved_xdg_raw : "";
  // XDG_DATA_HOME wins when it is an absolute path. A relative one is ignored in favour of HOME,
  // and a trailing slash does not lead to a doubled one: "/x/" gives "/x/kavro".
  const struct {
    const char* home;
    const char* xdg;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {"/h", "/x/data", "/x/data/kavro"},       {"/h", "relative/data", "/h/.local/share/kavro"},
      {"/h", nullptr, "/h/.local/share/kavro"}, {"/h/", "/x/", "/x/kavro"},
      {"", "/x/data", "/x/data/kavro"},  // HOME empty: the password entry's home is used
  };
  for (const auto& c : cases) {
    setenv("HOME", c.home, 1);
    if (c.xdg) {
      setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(data_dir().value_or("<none>"), c.expected) << c.home << " " << (c.xdg ? c.xdg : "-");
  }
  // The environment belongs to the whole process, so later tests would otherwise see the values of
  // the last case.
  setenv("HOME", saved_home.c_str(), 1);
  if (saved_xdg_raw) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
}

TEST_F(FreshDb, SecondInitFailsAndKeepsTheFirstConnection) {
  ASSERT_TRUE(add_rule(make_rule("first", 1)).has_value());
  // A different folder is refused too: the limit is one database per process, not one per file.
  const std::string other = make_temp_dir();
  auto second = init_db(other);
  EXPECT_FALSE(second.has_value());
  // The rule added before the second attempt is still found, so reads go on using the first file.
  // The other folder is removed by hand because TearDown knows only dir_.
  EXPECT_EQ(get_rules().value().size(), 1u);
  std::error_code ignored;
  std::filesystem::remove_all(other, ignored);
}

TEST_F(StorageTest, InitFailuresLeaveTheDatabaseEmpty) {
  {
    std::FILE* garbage = std::fopen((dir_ + "/kavro.db").c_str(), "w");
    ASSERT_NE(garbage, nullptr);
    std::fputs("this is no SQLite file, just some text that is long enough to be read", garbage);
    std::fclose(garbage);
  }
  // The first case shows that init_db does not create a missing data folder; that is the work of
  // create_data_dir.
  const struct {
    std::string dir;
    std::string error_part;
  } cases[] = {
      {dir_ + "/missing/folder", "unable to open database file"},
      {dir_, "file is not a database"},
  };
  for (const auto& c : cases) {
    auto opened = init_db(c.dir);
    ASSERT_FALSE(opened.has_value()) << c.dir;
    EXPECT_THAT(opened.error(), HasSubstr(c.error_part));
    // A failed start must not leave a half-opened shared database behind. The second round depends
    // on this too: otherwise it would be refused as a second start and never reach the garbage
    // file.
    EXPECT_EQ(get_settings().error(), "Database not initialized");
  }
}

TEST_F(StorageTest, OlderSettingsTableIsMigratedInPlace) {
  // A table with only the first five columns, plus one the program does not know. The row holds
  // values that differ from the defaults, so a replaced row would be noticed.
  prepare_file(dir_, {"CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT, language TEXT "
                      "NOT NULL DEFAULT 'en', theme TEXT NOT NULL DEFAULT 'system', "
                      "telemetry_enabled INTEGER NOT NULL DEFAULT 0, first_run INTEGER NOT NULL "
                      "DEFAULT 1, own_column TEXT)",
                      "INSERT INTO settings (language, theme, telemetry_enabled, first_run, "
                      "own_column) VALUES ('de', 'dark', 1, 0, 'kept')"});
  open_fresh();
  // SQLite appends added columns at the end, so the new ones follow own_column and the order
  // differs from that of a new file. Code reading this table must not rely on column positions.
  EXPECT_THAT(column_names("settings"),
              ElementsAre("id", "language", "theme", "telemetry_enabled", "first_run", "own_column",
                          "autostart", "grace_period_seconds", "lock_check_enabled",
                          "schedule_enabled", "schedule_times_per_day", "schedule_time_1",
                          "schedule_time_2", "schedule_time_3", "schedule_time_4"));
  // The five old columns keep the row's values, and the added ones are expected to hold the
  // AppSettings defaults.
  AppSettings expected;
  expected.id = 1;
  expected.language = "de";
  expected.theme = "dark";
  expected.telemetry_enabled = true;
  expected.first_run = false;
  EXPECT_EQ(get_settings().value(), expected);
  EXPECT_EQ(single_text("SELECT own_column FROM settings"), "kept");
  // The existing row counts as the settings row, so the start adds no default row beside it.
  EXPECT_EQ(single_text("SELECT COUNT(*) FROM settings"), "1");
}

TEST_F(StorageTest, ColumnDifferingOnlyInCaseFailsTheMigration) {
  // SQLite compares column names without regard to case, so autostart cannot be added beside
  // AutoStart. The error ends the start, and no shared database remains.
  prepare_file(dir_, {"CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT, language TEXT, "
                      "theme TEXT, telemetry_enabled INTEGER, first_run INTEGER, AutoStart "
                      "INTEGER)"});
  auto opened = init_db(dir_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error(), HasSubstr("duplicate column name"));
  EXPECT_EQ(get_settings().error(), "Database not initialized");
}

TEST_F(StorageTest, EmptiedSettingsTableGetsANewDefaultRow) {
  open_fresh();
  exec("DELETE FROM settings");
  // The default row is put in by init_db, so the file has to be opened again. Without that,
  // get_settings would fail as it does in NoSettingsRowIsReported.
  reset_db_for_tests();
  open_fresh();
  auto settings = get_settings();
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->id, 2);  // AUTOINCREMENT never gives an id out again
  EXPECT_TRUE(settings->first_run);
}

TEST_F(FreshDb, NoSettingsRowIsReported) {
  exec("DELETE FROM settings");
  EXPECT_EQ(get_settings().error(), "Query returned no rows");
}

TEST_F(FreshDb, DefaultRulesAreInsertedOnceIntoAnEmptyTable) {
  ASSERT_TRUE(insert_default_rules().has_value());
  // The second call finds rows in the table and adds nothing, but still succeeds; the count below
  // is 7 and not 14.
  ASSERT_TRUE(insert_default_rules().has_value());
  auto rules = get_rules().value();
  ASSERT_EQ(rules.size(), 7u);
  std::vector<std::pair<std::string, int32_t>> names;
  for (const Rule& rule : rules) {
    names.emplace_back(rule.name, rule.priority);
    EXPECT_EQ(rule.destination, rule.name);
    EXPECT_EQ(rule.action, "move");
    EXPECT_TRUE(rule.enabled);
    EXPECT_FALSE(rule.pattern.has_value());
    EXPECT_EQ(rule.folder_id, 0);
  }
  // Rules come back with the lowest priority number first. The catch-all "*" rule sits at 99,
  // which leaves room for rules of the user's own between 6 and 99.
  EXPECT_THAT(names, ElementsAre(std::pair<std::string, int32_t>{"Images", 1},
                                 std::pair<std::string, int32_t>{"Documents", 2},
                                 std::pair<std::string, int32_t>{"Archives", 3},
                                 std::pair<std::string, int32_t>{"Installers", 4},
                                 std::pair<std::string, int32_t>{"Music", 5},
                                 std::pair<std::string, int32_t>{"Videos", 6},
                                 std::pair<std::string, int32_t>{"Others", 99}));
  EXPECT_THAT(rules.front().extensions,
              ElementsAre("jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "ico"));
  EXPECT_THAT(rules.back().extensions, ElementsAre("*"));
  EXPECT_EQ(rules.front().id, 1);

  // One rule of any kind is enough to keep the defaults out: the count ends at 1, not 8.
  ASSERT_TRUE(delete_all_rules().has_value());
  ASSERT_TRUE(add_rule(make_rule("mine", 1)).has_value());
  ASSERT_TRUE(insert_default_rules().has_value());
  EXPECT_EQ(get_rules().value().size(), 1u);
}

TEST_F(FreshDb, ExtensionsAreNormalisedWhenRead) {
  // The stored text is split at commas, and each piece is trimmed and lower-cased. Empty pieces
  // are kept, so there is one more piece than there are commas: ",," gives three empty strings,
  // and an empty text gives one.
  const struct {
    std::string stored;
    std::vector<std::string> read;
  } cases[] = {
      {" JPG , Png,\tgif ", {"jpg", "png", "gif"}},
      {"", {""}},
      {"a,", {"a", ""}},
      {",,", {"", "", ""}},
      {"\xC3\x89T\xC3\x89,\xE2\x80\x83Mp3\xC2\xA0", {"\xC3\xA9t\xC3\xA9", "mp3"}},  // ÉTÉ, em space
      {"\xC4\xB0", {"i\xCC\x87"}},  // İ lower-cases to i + combining dot (root locale)
  };
  for (const auto& c : cases) {
    // The table is emptied for each case so that front() is the rule just added.
    ASSERT_TRUE(delete_all_rules().has_value());
    Rule rule = make_rule("r", 1);
    rule.extensions = {c.stored};  // one element holding the raw text, stored unchanged
    ASSERT_TRUE(add_rule(rule).has_value());
    EXPECT_EQ(get_rules().value().front().extensions, c.read) << c.stored;
  }
  ASSERT_TRUE(delete_all_rules().has_value());
  // An empty list does not survive the round trip: it is stored as an empty text and read back as
  // a list with one empty extension.
  ASSERT_TRUE(add_rule(make_rule("empty", 1, {})).has_value());
  EXPECT_EQ(single_text("SELECT extensions FROM rules"), "");
  EXPECT_THAT(get_rules().value().front().extensions, ElementsAre(""));
}

TEST_F(FreshDb, RulesRoundTripInPriorityOrder) {
  Rule with_empty_pattern = make_rule("empty pattern", 5, {"Jpg", "png"});
  // An empty pattern and no pattern are different values. The first has to come back as an empty
  // string, while the second is stored as NULL and read as no value.
  with_empty_pattern.pattern = "";
  with_empty_pattern.enabled = false;
  with_empty_pattern.folder_id = -5;
  const int64_t first = add_rule(with_empty_pattern).value();
  const int64_t second = add_rule(make_rule("negative", -3)).value();
  // Shares priority 5 with the first rule. Among equal priorities the earlier id comes first, so
  // this one is expected last.
  const int64_t third = add_rule(make_rule("same priority", 5)).value();
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  auto rules = get_rules().value();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].name, "negative");
  EXPECT_EQ(rules[1].id, first);
  EXPECT_EQ(rules[2].id, third);
  EXPECT_EQ(rules[1].pattern, std::optional<std::string>(""));
  EXPECT_FALSE(rules[0].pattern.has_value());
  EXPECT_FALSE(rules[1].enabled);
  EXPECT_EQ(rules[1].folder_id, -5);
  EXPECT_THAT(rules[1].extensions, ElementsAre("jpg", "png"));
  EXPECT_EQ(single_text("SELECT pattern IS NULL FROM rules WHERE id=" + std::to_string(second)),
            "1");

  Rule changed = rules[0];
  changed.name = "renamed";
  changed.priority = 100;
  ASSERT_TRUE(update_rule(changed).has_value());
  changed.id.reset();  // binds NULL: matches nothing, still succeeds
  changed.name = "ghost";
  ASSERT_TRUE(update_rule(changed).has_value());
  ASSERT_TRUE(delete_rule(9999).has_value());
  ASSERT_TRUE(delete_rule(first).has_value());
  // Of the three rules, the first is deleted and the former "negative" now has priority 100, so it
  // moves from the front to the end. The unknown id 9999 was accepted and removed nothing.
  rules = get_rules().value();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1].name, "renamed");
}

TEST_F(FreshDb, WatchedFoldersKeepTheirOrderAndPathsStayUnique) {
  const int64_t downloads = add_watched_folder("/home/u/Downloads", "silent").value();
  const int64_t desktop = add_watched_folder("/home/u/Desktop", "anything").value();
  // This insert changes SQLite's last insert id. Adding a known path again must therefore look up
  // the id of the folder's own row, as the last insert id would now belong to the rule.
  ASSERT_TRUE(add_rule(make_rule("moves the last insert id", 1)).has_value());
  EXPECT_EQ(add_watched_folder("/home/u/Downloads", "manual").value(), downloads);
  EXPECT_EQ(add_watched_folder("/home/u/Desktop", "paused").value(), desktop);

  auto folders = get_watched_folders().value();
  ASSERT_EQ(folders.size(), 2u);
  // The mode given with a repeated path is ignored: the folder keeps "silent" although "manual"
  // came with the second call. Modes are not checked either, as "anything" shows.
  EXPECT_EQ(folders[0], (WatchedFolder{downloads, "/home/u/Downloads", true, "silent"}));
  EXPECT_EQ(folders[1], (WatchedFolder{desktop, "/home/u/Desktop", true, "anything"}));

  ASSERT_TRUE(update_folder_mode(desktop, "manual").has_value());
  // An id that does not exist is no error; the call succeeds without changing a row.
  ASSERT_TRUE(update_folder_mode(12345, "manual").has_value());
  ASSERT_TRUE(remove_watched_folder(downloads).has_value());
  folders = get_watched_folders().value();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].mode, "manual");
  // The id of a removed folder is not handed out again, so the same path gets an id above that of
  // the other folder.
  EXPECT_GT(add_watched_folder("/home/u/Downloads", "silent").value(), desktop);
}

TEST_F(FreshDb, SettingsAreWrittenExactlyAsGiven) {
  AppSettings settings = get_settings().value();
  // None of these values is checked or clamped on the way in, so range checks are up to the
  // caller: zero runs per day and the time "25:99" are stored as given.
  settings.language = "zz";
  settings.theme = "neon";
  settings.grace_period_seconds = 86'400;
  settings.schedule_times_per_day = 0;
  settings.schedule_enabled = true;
  settings.autostart = false;
  settings.schedule_time_2 = "25:99";
  ASSERT_TRUE(update_settings(settings).has_value());
  EXPECT_EQ(get_settings().value(), settings);

  // Without an id the update matches no row. It still reports success, so the caller cannot tell
  // from the result that nothing was written.
  AppSettings without_id = settings;
  without_id.id.reset();
  without_id.language = "never";
  ASSERT_TRUE(update_settings(without_id).has_value());
  EXPECT_EQ(get_settings().value(), settings);
}

// The columns of this table have no declared type, so SQLite keeps each value in the type it was
// written with: 'soon' stays a text and 2.5 a real number. This lets the tests feed get_settings
// values of the wrong type.
class HandMadeSettings : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Every column present, no NOT NULL: values the system itself never writes.
    prepare_file(dir_, {"CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT, language, "
                        "theme, telemetry_enabled, first_run, autostart, grace_period_seconds, "
                        "lock_check_enabled, schedule_enabled, schedule_times_per_day, "
                        "schedule_time_1, schedule_time_2, schedule_time_3, schedule_time_4)",
                        "INSERT INTO settings (language, theme, telemetry_enabled, first_run) "
                        "VALUES ('en', 'system', 0, 1)"});
    open_fresh();
  }
};

TEST_F(HandMadeSettings, MigratedColumnsFallBackWhenUnreadable) {
  // A value of the wrong type gives the default, while an integer is taken as it is, even -7.
  // Flags count as set when not zero in 64 bits: 4294967296 has 32 zero low bits and would turn
  // false if it were narrowed first. The texts 'no' and 'yes' are not interpreted and give the
  // defaults, true and false. An optional time has to be a text, so a number or a blob reads as no
  // value.
  const struct {
    std::string assignment;
    std::function<bool(const AppSettings&)> holds;
  } cases[] = {
      {"grace_period_seconds=NULL", [](auto& s) { return s.grace_period_seconds == 300; }},
      {"grace_period_seconds='soon'", [](auto& s) { return s.grace_period_seconds == 300; }},
      {"grace_period_seconds=2.5", [](auto& s) { return s.grace_period_seconds == 300; }},
      {"grace_period_seconds=-7", [](auto& s) { return s.grace_period_seconds == -7; }},
      {"autostart=NULL", [](auto& s) { return s.autostart; }},
      {"autostart=4294967296", [](auto& s) { return s.autostart; }},
      {"autostart=0", [](auto& s) { return !s.autostart; }},
      {"lock_check_enabled='no'", [](auto& s) { return s.lock_check_enabled; }},
      {"schedule_enabled='yes'", [](auto& s) { return !s.schedule_enabled; }},
      {"schedule_enabled=-1", [](auto& s) { return s.schedule_enabled; }},
      {"schedule_times_per_day=NULL", [](auto& s) { return s.schedule_times_per_day == 1; }},
      {"schedule_time_1=8", [](auto& s) { return !s.schedule_time_1.has_value(); }},
      {"schedule_time_4=X'3038'", [](auto& s) { return !s.schedule_time_4.has_value(); }},
      {"schedule_time_3='07:15'", [](auto& s) { return s.schedule_time_3 == "07:15"; }},
  };
  for (const auto& c : cases) {
    // Puts the migrated columns back to their defaults, so that a case sees only its own
    // assignment.
    exec(
        "UPDATE settings SET autostart=1, grace_period_seconds=300, lock_check_enabled=1, "
        "schedule_enabled=0, schedule_times_per_day=1, schedule_time_1=NULL, "
        "schedule_time_2=NULL, schedule_time_3=NULL, schedule_time_4=NULL");
    exec("UPDATE settings SET " + c.assignment);
    auto settings = get_settings();
    ASSERT_TRUE(settings.has_value()) << c.assignment << ": " << settings.error();
    EXPECT_TRUE(c.holds(*settings)) << c.assignment;
  }
}

TEST_F(HandMadeSettings, RequiredColumnsMustBeReadable) {
  // These four columns have no fallback: a NULL or a value of the wrong type fails the whole read
  // instead of passing a made-up setting on.
  for (const char* assignment :
       {"language=NULL", "theme=3", "telemetry_enabled='on'", "first_run=NULL"}) {
    exec("UPDATE settings SET language='en', theme='system', telemetry_enabled=0, first_run=1");
    exec(std::string("UPDATE settings SET ") + assignment);
    auto settings = get_settings();
    EXPECT_FALSE(settings.has_value()) << assignment;
  }
}

TEST_F(FreshDb, ABadRowFailsTheCallAndTheNextCallWorks) {
  ASSERT_TRUE(add_rule(make_rule("good", 1)).has_value());
  ASSERT_TRUE(log_action(make_log(at(2026, 7, 11, 8, 0, 0))).has_value());
  // Each case plants one row its getter cannot read, names what the error has to mention, and
  // removes the row again. 2147483648 is one more than an int32_t can hold. A missing destination
  // stops only the undo list, since get_recent_logs reads it as no value.
  const struct {
    std::string bad_row;
    std::function<Result<size_t>()> call;
    std::string error_part;
    std::string cleanup;
  } cases[] = {
      {"INSERT INTO rules (name, priority, extensions, destination) VALUES ('b', 2147483648, "
       "'x', 'd')",
       [] { return size_of(get_rules()); }, "priority", "DELETE FROM rules WHERE name='b'"},
      {"INSERT INTO rules (name, priority, enabled, extensions, destination) VALUES ('b', 1, "
       "'yes', 'x', 'd')",
       [] { return size_of(get_rules()); }, "enabled", "DELETE FROM rules WHERE name='b'"},
      {"INSERT INTO action_logs (timestamp, source_path, action, file_name, file_type) VALUES "
       "('yesterday-ish', 's', 'move', 'f', 't')",
       [] { return size_of(get_recent_logs(-1)); }, "yesterday-ish",
       "DELETE FROM action_logs WHERE timestamp='yesterday-ish'"},
      {"INSERT INTO action_logs (timestamp, source_path, destination_path, action, file_name, "
       "file_type) VALUES ('2026-07-12T00:00:00+00:00', 's', NULL, 'move', 'f', 't')",
       [] { return size_of(get_undoable_logs()); }, "destination_path",
       "DELETE FROM action_logs WHERE destination_path IS NULL"},
      {"INSERT INTO watched_folders (path, enabled) VALUES ('/p', 'on')",
       [] { return size_of(get_watched_folders()); }, "enabled", "DELETE FROM watched_folders"},
  };
  for (const auto& c : cases) {
    exec(c.bad_row);
    auto failed = c.call();
    ASSERT_FALSE(failed.has_value()) << c.bad_row;
    EXPECT_THAT(failed.error(), HasSubstr(c.error_part));
    EXPECT_TRUE(get_settings().has_value());  // the lock was released
    // Once the row is gone the same call works again, so the failure came from the row and left
    // nothing broken in the connection.
    exec(c.cleanup);
    EXPECT_TRUE(c.call().has_value()) << c.bad_row;
  }
  auto bad_sql = with_connection([](Connection& c) { return c.execute("SELEC nothing"); });
  ASSERT_FALSE(bad_sql.has_value());
  EXPECT_THAT(bad_sql.error(), HasSubstr("syntax error"));
  // The cleanups delete only the planted rules, so "good" is still there.
  EXPECT_EQ(get_rules().value().size(), 1u);
}

TEST_F(FreshDb, TimestampsAreStoredWithTheFewestFractionDigits) {
  const Timestamp second = at(2026, 7, 11, 8, 30, 5);
  // The fraction is written with 0, 3, 6 or 9 digits, the shortest of these that loses nothing:
  // 250 ms gives ".250" and 1 ns gives ".000000001".
  const struct {
    Timestamp when;
    std::string stored;
  } cases[] = {
      {second, "2026-07-11T08:30:05+00:00"},
      {second + std::chrono::milliseconds{250}, "2026-07-11T08:30:05.250+00:00"},
      {second + std::chrono::microseconds{1}, "2026-07-11T08:30:05.000001+00:00"},
      {second + std::chrono::nanoseconds{1}, "2026-07-11T08:30:05.000000001+00:00"},
  };
  for (const auto& c : cases) {
    const int64_t id = log_action(make_log(c.when)).value();
    EXPECT_EQ(single_text("SELECT timestamp FROM action_logs WHERE id=" + std::to_string(id)),
              c.stored);
  }
  // The newest text comes first. After the seconds, '.' sorts above '+', so a time without a
  // fraction comes last among those of the same second, which here agrees with the order in time.
  auto logs = get_recent_logs(-1).value();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].timestamp, cases[1].when);  // text order: ".250" sorts highest
  EXPECT_EQ(logs[3].timestamp, cases[0].when);
}

TEST_F(FreshDb, RecentLogsHonourSqliteLimits) {
  for (int i = 0; i < 10; ++i) {
    ActionLog log = make_log(at(2026, 1, 1, 0, 0, i));
    log.undone = true;  // ignored on insert
    log.id = 999;       // ignored on insert
    ASSERT_TRUE(log_action(log).has_value());
  }
  // The limit goes by SQLite's LIMIT rules: 0 gives no rows, a negative number gives all of them,
  // and one above the row count is harmless.
  const struct {
    int64_t limit;
    size_t rows;
  } cases[] = {{0, 0}, {-1, 10}, {3, 3}, {50, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(get_recent_logs(c.limit).value().size(), c.rows) << c.limit;
  }
  auto logs = get_recent_logs(2).value();
  EXPECT_EQ(logs[0].timestamp, at(2026, 1, 1, 0, 0, 9));
  EXPECT_FALSE(logs[0].undone);
  // Ten rows were added, so the newest has id 10 and not the 999 set on the struct.
  EXPECT_EQ(logs[0].id, 10);
  EXPECT_EQ(logs[0].destination_path, "/dst/f.jpg");

  ASSERT_TRUE(clear_logs().has_value());
  EXPECT_TRUE(get_recent_logs(50).value().empty());
  // Clearing the log does not restart the ids, so an id remembered from before cannot come to mean
  // a different row.
  EXPECT_EQ(log_action(make_log(at(2026, 1, 2, 0, 0, 0))).value(), 11);
}

TEST_F(FreshDb, StoredTimestampsWithOtherOffsetsAreReadAsUtc) {
  // An offset of +02:00 puts 10:30:05.5 at 08:30:05.5 UTC. A fraction of a single digit is
  // accepted as well, although log_action does not write one.
  exec(
      "INSERT INTO action_logs (timestamp, source_path, action, file_name, file_type) VALUES "
      "('2026-07-11T10:30:05.5+02:00', 's', 'move', 'f', 't')");
  auto logs = get_recent_logs(1).value();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].timestamp, at(2026, 7, 11, 8, 30, 5) + std::chrono::milliseconds{500});
  EXPECT_FALSE(logs[0].destination_path.has_value());
}

TEST_F(FreshDb, UndoneRowsLeaveTheCountsAndTheUndoList) {
  // The current time is used because the weekly count is taken relative to the clock; a fixed date
  // would drop out of it.
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const int64_t older = log_action(make_log(now - std::chrono::hours{1}, "Images")).value();
  const int64_t newer = log_action(make_log(now, "Images")).value();
  auto marked = with_connection([&](Connection& c) { return mark_log_undone(c, newer); });
  // The result is the number of rows changed, which lets a caller tell a marked row (1) from an
  // unknown id (0).
  EXPECT_EQ(marked.value(), 1);
  EXPECT_EQ(with_connection([](Connection& c) { return mark_log_undone(c, 4242); }).value(), 0);

  EXPECT_THAT(get_weekly_stats().value(), ElementsAre(WeeklyCount{"Images", 1}));
  EXPECT_THAT(get_undoable_logs().value(),
              ElementsAre(UndoableLog{older, "/src/f.jpg", "/dst/f.jpg"}));
  // An undone row is still listed among the recent logs, with its flag set; only the weekly count
  // and the undo list leave it out.
  auto recent = get_recent_logs(10).value();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_TRUE(recent[0].undone);
  EXPECT_FALSE(recent[1].undone);
}

TEST_F(FreshDb, WeeklyCountStartsAtMidnightUtcSevenDaysBack) {
  using std::chrono::days;
  // The UTC date may change between computing the boundary and running the query, which would move
  // the window by a day. Such a round is thrown away and repeated, three rounds at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto today = std::chrono::floor<days>(std::chrono::system_clock::now());
    // The window opens at midnight, not 168 hours before now. With 2026-07-11 as today, the
    // boundary is 2026-07-04 00:00:00: a row at that moment counts, and one at 23:59:59 on the 3rd
    // does not.
    const Timestamp boundary{today - days{7}};
    // Removes the rows of a discarded round, which would otherwise be counted twice.
    ASSERT_TRUE(clear_logs().has_value());
    const struct {
      Timestamp when;
      std::string type;
    } rows[] = {
        {boundary, "A"},                                  // 00:00 that day: counted
        {boundary + std::chrono::minutes{1}, "A"},        // more than 7 days back
        {boundary - std::chrono::seconds{1}, "Before"},   // 23:59:59 the day before
        {Timestamp{today} + std::chrono::hours{1}, "B"},  // today
        {Timestamp{today + days{30}}, "B"},               // the future counts too
        {boundary - days{20}, "Before"},
    };
    for (const auto& row : rows) ASSERT_TRUE(log_action(make_log(row.when, row.type)).has_value());
    auto stats = get_weekly_stats();
    // Checked before the result is looked at, so that a wrong count caused by the date change is
    // not reported as a failure.
    if (std::chrono::floor<days>(std::chrono::system_clock::now()) != today) continue;  // midnight
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_THAT(*stats, ElementsAre(WeeklyCount{"A", 2}, WeeklyCount{"B", 2}));
    return;
  }
  FAIL() << "the date kept changing";
}

TEST_F(FreshDb, TransactionsCommitOnSuccessAndRollBackOnFailure) {
  ASSERT_TRUE(add_rule(make_rule("kept", 1)).has_value());
  auto failed = with_transaction([](Connection& c) -> Result<void> {
    // The overloads taking the connection are used so that the delete and the insert belong to
    // this transaction.
    if (auto d = delete_all_rules(c); !d) return d;
    if (auto a = add_rule(c, make_rule("new", 2)); !a) return fail(a.error());
    // By now the old rule is deleted and a new one inserted. Both changes have to be undone, and
    // this text has to reach the caller unchanged.
    return fail("second rule refused");
  });
  EXPECT_EQ(failed.error(), "second rule refused");
  ASSERT_EQ(get_rules().value().size(), 1u);
  EXPECT_EQ(get_rules().value()[0].name, "kept");

  auto replaced = with_transaction([](Connection& c) -> Result<void> {
    if (auto d = delete_all_rules(c); !d) return d;
    for (const char* name : {"x", "y"}) {
      if (auto a = add_rule(c, make_rule(name, 2)); !a) return fail(a.error());
    }
    return {};
  });
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(get_rules().value().size(), 2u);
  // SQLite refuses to begin a transaction inside another, so this also shows that the earlier
  // ones, rolled back and committed, were properly ended. A callback may return a value and need
  // not touch the database.
  EXPECT_TRUE(with_transaction([](Connection&) -> Result<int> { return 1; }).has_value());
}

TEST_F(FreshDb, CallsFromManyThreadsAreSerialised) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. It also becomes
    // the hour of the log times.
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // EXPECT is used because a failed ASSERT would only leave the lambda, not the test.
        EXPECT_TRUE(log_action(make_log(at(2026, 1, 1, t, 0, i % 60))).has_value());
        EXPECT_TRUE(get_settings().has_value());
        EXPECT_TRUE(get_recent_logs(5).has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads with 50 rows each make 200; a smaller number would mean that a write was lost
  // although its call reported success.
  EXPECT_EQ(get_recent_logs(-1).value().size(), 200u);
}

}  // namespace
}  // namespace kavro::db
