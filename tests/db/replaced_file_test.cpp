// A kavro.db put in place of the open one while the program runs: a database (a backup restored
// with `mv`, with or without its log) is followed, and the old file's log never meets it; a file
// that is not a database, or none at all, is refused, and the program goes on with a copy of
// what the old file held. Either way nothing is lost and each file passes integrity_check.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"

namespace kavro::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ActionLog make_log(int i) {
  ActionLog log;
  log.timestamp = Timestamp{std::chrono::seconds{1'780'000'000 + i}};
  log.source_path = "/d/file-" + std::to_string(i) + ".pdf";
  log.destination_path = "/d/Documents/file-" + std::to_string(i) + ".pdf";
  log.action = "move";
  log.file_name = "file-" + std::to_string(i) + ".pdf";
  log.file_type = "Documents";
  return log;
}

Rule make_rule(const std::string& name) {
  Rule rule;
  rule.name = name;
  rule.priority = 1;
  rule.extensions = {"pdf"};
  rule.destination = name;
  return rule;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One answer of a query on a file of its own connection (nothing created when missing).
std::string ask(const std::string& file, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string answer = "<cannot open>";
  if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    answer = "<no answer>";
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      answer = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return answer;
}

std::vector<std::string> rule_names() {
  std::vector<std::string> names;
  for (const auto& rule : get_rules().value_or(std::vector<Rule>{})) names.push_back(rule.name);
  return names;
}

// A database as a backup holds it: the program's tables and one rule; with `rule_in_log`, the
// rule only in the log beside it (kept open while both files are copied, as a copy of a
// running program's folder has it).
void make_backup(const std::string& path, const std::string& rule, bool rule_in_log) {
  const std::string made = path + ".making";
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(made.c_str(), &handle), SQLITE_OK);
  {
    Connection connection(handle);
    ASSERT_TRUE(connection.execute("PRAGMA journal_mode=WAL").has_value());
    ASSERT_TRUE(prepare_schema(connection).has_value());
    ASSERT_TRUE(connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
    if (!rule_in_log) {
      ASSERT_TRUE(add_rule(connection, make_rule(rule)).has_value());
    }
    ASSERT_TRUE(connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
    if (rule_in_log) {
      ASSERT_TRUE(add_rule(connection, make_rule(rule)).has_value());
    }
    fs::copy_file(made, path);
    if (rule_in_log) fs::copy_file(made + "-wal", path + "-wal");
  }
  sqlite3_close(handle);
}

class ReplacedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_db_for_tests();
    const char* root = std::getenv("KAVRO_TEST_ROOT");
    std::string pattern = std::string(root ? root : "/tmp") + "/db-replaced.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(init_db(dir_).has_value());
    ASSERT_TRUE(add_rule(make_rule("Old")).has_value());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(log_action(make_log(i)).has_value());
    // The old file's log still holds those rows: a new file must never be read with them.
    ASSERT_GT(fs::file_size(database() + "-wal"), 0u);
  }
  void TearDown() override {
    reset_db_for_tests();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string database() const { return dir_ + "/kavro.db"; }
  std::vector<std::string> kept_copies() const {
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("kavro-kept-") && name.ends_with(".db")) copies.push_back(entry.path());
    }
    return copies;
  }
  std::string open_file() const { return detail::shared_database()->open_file_path(); }
  // Runs `call` until it answers true, a few seconds at most (a refused file is looked at
  // again once a second).
  static bool eventually(const std::function<bool()>& call) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!call()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::string dir_;
};

TEST_F(ReplacedFile, ARestoredBackupIsUsedFromTheNextStatementOnAndTheOldOneIsKept) {
  struct Case {
    const char* name;
    bool with_log;  // restored together with its log, as the README says to copy both
  };
  for (const Case& c : {Case{"file alone", false}, Case{"file and its log", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string backup = dir_ + "/backup.db";
    make_backup(backup, "Restored", c.with_log);
    if (c.with_log) {
      ASSERT_EQ(::rename((backup + "-wal").c_str(), (database() + "-wal").c_str()), 0);
    }
    ASSERT_EQ(::rename(backup.c_str(), database().c_str()), 0);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rule_names(), std::vector<std::string>{"Restored"});
    for (int i = 100; i < 110; ++i) ASSERT_TRUE(log_action(make_log(i)).has_value());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("was replaced while the program ran"), std::string::npos) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_EQ(open_file(), database());
    EXPECT_EQ(get_recent_logs(-1).value().size(), 10u);

    // The new file holds the rows written after the swap and nothing of the old log; the old
    // one's rows are in the copy kept beside it.
    reset_db_for_tests();
    EXPECT_EQ(ask(database(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(ask(database(), "SELECT COUNT(*) FROM action_logs WHERE file_name >= 'file-100'"),
              "10");
    EXPECT_EQ(ask(database(), "SELECT COUNT(*) FROM action_logs"), "10");
    const auto copies = kept_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ask(copies[0], "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(ask(copies[0], "SELECT COUNT(*) FROM action_logs"), "10");
    EXPECT_EQ(ask(copies[0], "SELECT group_concat(name) FROM rules"), "Old");
  }
}

TEST_F(ReplacedFile, AReplacementThatIsNoDatabaseIsRefusedAndTheProgramGoesOnWithACopy) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> put;  // puts the replacement at `path`
    const char* said;
  };
  const Case cases[] = {
      {"text", [](const std::string& p) { std::ofstream(p) << "my notes, not a database\n"; },
       "no SQLite header"},
      {"empty file", [](const std::string& p) { std::ofstream{p}; }, "an empty file"},
      {"half a database",
       [this](const std::string& p) {
         const std::string whole = dir_ + "/whole.db";
         make_backup(whole, "Whole", false);
         const std::string bytes = read_bytes(whole);
         std::ofstream(p, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
       },
       "incomplete"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"nothing", nullptr, "was removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string replacement = dir_ + "/replacement";
    std::string before;
    if (c.put) {
      c.put(replacement);
      if (fs::is_regular_file(replacement)) before = read_bytes(replacement);
      if (fs::is_directory(replacement)) {
        ASSERT_EQ(::unlink(database().c_str()), 0);
      }
      ASSERT_EQ(::rename(replacement.c_str(), database().c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(database().c_str()), 0);
    }

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rule_names(), std::vector<std::string>{"Old"});
    for (int i = 100; i < 105; ++i) ASSERT_TRUE(log_action(make_log(i)).has_value());
    EXPECT_EQ(get_recent_logs(-1).value().size(), 15u);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find(c.said), std::string::npos) << printed;
    EXPECT_NE(printed.find("kept in"), std::string::npos) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;

    // The replacement is left exactly as it was put there.
    if (!before.empty() || (c.put && fs::is_regular_file(database()))) {
      EXPECT_EQ(read_bytes(database()), before);
    } else if (c.put) {
      EXPECT_TRUE(fs::is_directory(database()));
    } else {
      EXPECT_FALSE(fs::exists(database()));
    }
    const auto copies = kept_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(open_file(), copies[0]);

    // A database put there afterwards is followed, and the copy stays as the old file's keeper.
    const std::string backup = dir_ + "/backup.db";
    make_backup(backup, "Restored", false);
    if (fs::is_directory(database())) fs::remove(database());
    ASSERT_EQ(::rename(backup.c_str(), database().c_str()), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(eventually([] { return rule_names() == std::vector<std::string>{"Restored"}; }));
    const std::string followed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(followed.find("kept in " + copies[0]), std::string::npos) << followed;
    EXPECT_EQ(kept_copies(), copies);
    reset_db_for_tests();
    EXPECT_EQ(ask(copies[0], "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(ask(copies[0], "SELECT COUNT(*) FROM action_logs"), "15");
    EXPECT_EQ(ask(database(), "PRAGMA integrity_check"), "ok");
  }
}

TEST_F(ReplacedFile, TheSettingsReadWithoutWaitingFollowTheNewFile) {
  auto settings = get_settings().value();
  settings.grace_period_seconds = 11;
  ASSERT_TRUE(update_settings(settings).has_value());
  const std::string backup = dir_ + "/backup.db";
  make_backup(backup, "Restored", false);  // its settings row holds the default 300
  std::atomic<bool> stop{false};
  std::atomic<int64_t> seen{0};
  // The folders' event reader, asking all along while the file is swapped under it.
  std::thread reader([&] {
    while (!stop) {
      if (auto now = settings_without_waiting()) seen = now->grace_period_seconds;
    }
  });
  EXPECT_TRUE(eventually([&] { return seen == 11; }));
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(::rename(backup.c_str(), database().c_str()), 0);
  EXPECT_EQ(rule_names(), std::vector<std::string>{"Restored"});
  EXPECT_TRUE(eventually([&] { return seen == 300; }));
  stop = true;
  reader.join();
  (void)::testing::internal::GetCapturedStderr();
  // And an edit of the new file from outside reaches it without a read on the program's side.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE settings SET grace_period_seconds = 5", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(settings_without_waiting()->grace_period_seconds, 5);
  EXPECT_EQ(last_known_settings()->grace_period_seconds, 300);
}

TEST_F(ReplacedFile, TheKeptCopyPutBackAtKavroDbIsUsedUnderThatName) {
  std::ofstream(dir_ + "/replacement") << "not a database";
  ASSERT_EQ(::rename((dir_ + "/replacement").c_str(), database().c_str()), 0);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(log_action(make_log(100)).has_value());
  const auto copies = kept_copies();
  ASSERT_EQ(copies.size(), 1u);
  // The user puts the copy back in place: the open file is kavro.db again, and its rows go
  // with it (SQLite leaves a moved file's log under the old name when it closes).
  ASSERT_EQ(::rename(copies[0].c_str(), database().c_str()), 0);
  for (int i = 101; i < 105; ++i) ASSERT_TRUE(log_action(make_log(i)).has_value());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
  EXPECT_NE(printed.find("names the file in use again"), std::string::npos) << printed;
  EXPECT_EQ(open_file(), database());
  EXPECT_TRUE(kept_copies().empty());
  reset_db_for_tests();
  EXPECT_EQ(ask(database(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(ask(database(), "SELECT COUNT(*) FROM action_logs"), "15");
}

}  // namespace
}  // namespace kavro::db
