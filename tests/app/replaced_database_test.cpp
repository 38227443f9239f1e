// kavro.db replaced while the program organizes a burst of files: a restored backup is used from
// the swap on (its rules judge the files, the moves after the swap are logged in it) and both
// the new file and the kept copy of the old one pass integrity_check; a file that is not a
// database is refused with one line, left as it is, and the program goes on with the copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <map>
#include <set>

#include "app_support.hpp"

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;

// The first column of every row of `sql`, on a connection of its own.
std::vector<std::string> column(const std::string& file, const std::string& sql) {
  std::vector<std::string> values;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return values;
}

std::vector<std::string> kept_copies(const UserHome& user) {
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(user.data_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("kavro-kept-") && name.ends_with(".db")) copies.push_back(entry.path());
  }
  return copies;
}

std::set<std::string> files_in(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) names.insert(entry.path().string());
  }
  return names;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool ready(const UserHome& user, Launch& program) {
  return wait_for([&] { return fs::exists(user.autostart_entry()) || program.ended(); }) &&
         !program.ended();
}

// A backup as the user keeps one: Downloads watched with no grace period, and one rule that
// sends the burst's files to "Restored".
std::string make_backup(const UserHome& user) {
  const std::string folder = user.root() + "/backup";
  fs::create_directories(folder);
  db::reset_db_for_tests();
  EXPECT_TRUE(db::init_db(folder).has_value());
  db::Rule rule;
  rule.name = "Restored";
  rule.priority = 0;
  rule.extensions = {"dat"};
  rule.destination = "Restored";
  EXPECT_TRUE(db::add_rule(rule).has_value());
  EXPECT_TRUE(db::add_watched_folder(user.downloads(), "silent").has_value());
  auto settings = db::get_settings().value();
  settings.first_run = false;
  settings.grace_period_seconds = 0;
  EXPECT_TRUE(db::update_settings(settings).has_value());
  db::reset_db_for_tests();  // the last connection: the file is complete alone
  const std::string backup = user.data_dir() + "/restored.db";
  fs::copy_file(folder + "/kavro.db", backup);
  return backup;
}

TEST(ReplacedDatabase, ABackupRestoredInTheMiddleOfABurstIsUsedAndNothingIsLost) {
  UserHome user;
  prepare_watched_downloads(user);
  const std::string backup = make_backup(user);
  Launch program(user);
  ASSERT_TRUE(ready(user, program)) << program.output();

  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    if (i == kFiles / 2) {
      ASSERT_EQ(::rename(backup.c_str(), user.database().c_str()), 0);
    }
    put_file(user.downloads() + "/f-" + std::to_string(i) + ".dat", std::to_string(i));
  }
  ASSERT_TRUE(wait_for([&] { return files_in(user.downloads()).empty(); })) << program.output();
  // One more after the burst: judged by the restored rules.
  put_file(user.downloads() + "/after.dat", "after");
  ASSERT_TRUE(wait_for([&] { return fs::exists(user.downloads() + "/Restored/after.dat"); }))
      << program.output();
  ::kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.wait_end());
  EXPECT_EQ(program.exit_status(), 0) << program.output();
  EXPECT_EQ(count_of(program.output(), "was replaced while the program ran"), 1u)
      << program.output();

  const auto copies = kept_copies(user);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(column(user.database(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(column(copies[0], "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(column(user.database(), "SELECT name FROM rules"),
            std::vector<std::string>{"Restored"});

  // Every file organized once; each move has one row: a move to Restored (made after the swap)
  // in the new file, a move to Others in whichever file was open when it was made.
  const auto restored = files_in(user.downloads() + "/Restored");
  const auto others = files_in(user.downloads() + "/Others");
  EXPECT_EQ(restored.size() + others.size(), static_cast<size_t>(kFiles) + 1);
  EXPECT_GT(restored.size(), 1u);
  std::map<std::string, int> rows;
  for (const auto& file : {user.database(), copies[0]}) {
    for (const auto& destination : column(file, "SELECT destination_path FROM action_logs"))
      ++rows[destination];
  }
  const auto in_new = column(user.database(), "SELECT destination_path FROM action_logs");
  const std::set<std::string> new_rows(in_new.begin(), in_new.end());
  for (const auto& file : restored) {
    EXPECT_EQ(rows[file], 1) << file;
    EXPECT_TRUE(new_rows.contains(file)) << file;
  }
  for (const auto& file : others) EXPECT_EQ(rows[file], 1) << file;
  EXPECT_EQ(rows.size(), restored.size() + others.size());
}

TEST(ReplacedDatabase, AFileThatIsNotADatabaseIsRefusedAndTheMovesGoOnInACopy) {
  UserHome user;
  prepare_watched_downloads(user);
  Launch program(user);
  ASSERT_TRUE(ready(user, program)) << program.output();
  for (int i = 0; i < 20; ++i) put_file(user.downloads() + "/a-" + std::to_string(i) + ".pdf", "a");
  ASSERT_TRUE(wait_for([&] { return files_in(user.downloads()).empty(); })) << program.output();

  const std::string notes = user.data_dir() + "/notes.txt";
  put_file(notes, "these are my notes, not a database\n");
  ASSERT_EQ(::rename(notes.c_str(), user.database().c_str()), 0);
  for (int i = 0; i < 20; ++i) put_file(user.downloads() + "/b-" + std::to_string(i) + ".pdf", "b");
  ASSERT_TRUE(wait_for([&] { return files_in(user.downloads()).empty(); })) << program.output();
  ::kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.wait_end());
  EXPECT_EQ(program.exit_status(), 0) << program.output();

  EXPECT_EQ(count_of(program.output(), "not a database (no SQLite header): refused"), 1u)
      << program.output();
  EXPECT_EQ(slurp(user.database()), "these are my notes, not a database\n");
  const auto copies = kept_copies(user);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(program.output().find("kept in " + copies[0]), std::string::npos);
  EXPECT_EQ(column(copies[0], "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(column(copies[0], "SELECT COUNT(*) FROM action_logs"), std::vector<std::string>{"40"});
  EXPECT_EQ(files_in(user.downloads() + "/Documents").size(), 40u);
}

}  // namespace
}  // namespace kavro::testing
