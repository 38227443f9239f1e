// The settings, rules and watched folders kept between files: every change, made on this
// connection or by another one on the same file, is seen by the next read; the WAL is
// checkpointed off the committing thread.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "db/db.hpp"

namespace kavro::db {
namespace {

Rule make_rule(const std::string& name, int32_t priority) {
  Rule rule;
  rule.name = name;
  rule.priority = priority;
  rule.extensions = {"pdf"};
  rule.destination = name;
  return rule;
}

// Times are fixed and one second apart, so make_log(1) is stamped one second after make_log(0)
// whatever the clock says.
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

// What the next file would be judged by.
struct Seen {
  int64_t grace = 0;
  std::vector<std::string> rules;
  std::vector<std::string> folder_modes;
  // The defaulted comparison covers each member, so a field added to Seen is compared without
  // further work; it still has to be filled in seen() and printed below.
  bool operator==(const Seen&) const = default;
};

// Goes through the same public reads as other callers, so a stale kept copy of any of the three
// tables shows up as a difference.
Seen seen() {
  Seen now;
  now.grace = get_settings().value().grace_period_seconds;
  const auto rules = get_rules().value();
  for (const auto& rule : rules) now.rules.push_back(rule.name);
  const auto folders = get_watched_folders().value();
  for (const auto& folder : folders) now.folder_modes.push_back(folder.mode);
  return now;
}

// GoogleTest finds this operator through the type's namespace and uses it to print both sides of a
// failed comparison.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  out << "grace " << s.grace << ", rules";
  for (const auto& r : s.rules) out << " " << r;
  out << ", modes";
  for (const auto& m : s.folder_modes) out << " " << m;
  return out;
}

// Tests start from one rule, Docs with priority 1, and one folder in silent mode. The expectations
// below index into these lists, so changing this setup changes what they mean.
class KeptTables : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_db_for_tests();
    const char* root = std::getenv("KAVRO_TEST_ROOT");
    std::string pattern = std::string(root ? root : "/tmp") + "/db-kept.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(init_db(dir_).has_value());
    ASSERT_TRUE(add_rule(make_rule("Docs", 1)).has_value());
    ASSERT_TRUE(add_watched_folder("/home/u/Downloads", "silent").has_value());
  }
  void TearDown() override {
    // The second connection is closed before the directory is removed, so no handle on the deleted
    // file outlives the test.
    if (other_ != nullptr) sqlite3_close(other_);
    reset_db_for_tests();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A second connection on the same file, as the sqlite3 tool would open it.
  void other(const std::string& sql) {
    // Opened on first use and then kept, so the edits of one test come from a single foreign
    // connection.
    if (other_ == nullptr) {
      ASSERT_EQ(sqlite3_open((dir_ + "/kavro.db").c_str(), &other_), SQLITE_OK);
      // Waits up to five seconds for a lock held by the connection under test instead of failing
      // at once with a busy error.
      sqlite3_busy_timeout(other_, 5000);
    }
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(other_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
  }

  std::string dir_;
  sqlite3* other_ = nullptr;
};

// The cases build on each other and cannot be reordered freely. The rules go from Docs to Docs and
// Late, then to Papers and Late, then to none; renaming rules[0] after the delete would index an
// empty list.
TEST_F(KeptTables, AnotherConnectionsEditIsSeenByTheNextRead) {
  struct Case {
    const char* sql;
    std::function<void(Seen&)> expect;
  } cases[] = {
      {"UPDATE settings SET grace_period_seconds = 7", [](Seen& s) { s.grace = 7; }},
      {"INSERT INTO rules (name, priority, extensions, destination) VALUES ('Late', 5, 'x', 'L')",
       [](Seen& s) { s.rules.push_back("Late"); }},
      {"UPDATE rules SET name = 'Papers' WHERE name = 'Docs'",
       [](Seen& s) { s.rules[0] = "Papers"; }},
      {"UPDATE watched_folders SET mode = 'manual'", [](Seen& s) { s.folder_modes[0] = "manual"; }},
      {"DELETE FROM rules", [](Seen& s) { s.rules.clear(); }},
      {"DELETE FROM watched_folders", [](Seen& s) { s.folder_modes.clear(); }},
  };
  Seen expected = seen();
  for (const auto& c : cases) {
    (void)seen();  // kept now
    other(c.sql);
    c.expect(expected);
    EXPECT_EQ(seen(), expected) << c.sql;
    // A row in the log between files keeps what was read.
    ASSERT_TRUE(log_action(make_log(1)).has_value());
    // The log row was committed on this connection, right after a foreign edit. The write must not
    // bring back what was kept before that edit.
    EXPECT_EQ(seen(), expected) << c.sql;
  }
}

// Each edit applies to what the earlier ones left. The rules run Docs; Docs and Zed; Docs and
// Zulu; Docs; none; Raw; and the rolled back transaction must leave Raw in place.
TEST_F(KeptTables, ThisConnectionsEditsAreSeenByTheNextRead) {
  struct Case {
    const char* what;
    std::function<void()> edit;
    std::function<void(Seen&)> expect;
  } cases[] = {
      {"update_settings",
       [] {
         // Starts from the stored settings so that only the grace period differs when the whole
         // record is written back.
         auto s = get_settings().value();
         s.grace_period_seconds = 42;
         ASSERT_TRUE(update_settings(s).has_value());
       },
       [](Seen& s) { s.grace = 42; }},
      {"add_rule", [] { ASSERT_TRUE(add_rule(make_rule("Zed", 9)).has_value()); },
       [](Seen& s) { s.rules.push_back("Zed"); }},
      {"update_rule",
       [] {
         auto rule = get_rules().value().back();
         rule.name = "Zulu";
         ASSERT_TRUE(update_rule(rule).has_value());
       },
       [](Seen& s) { s.rules.back() = "Zulu"; }},
      {"delete_rule", [] { ASSERT_TRUE(delete_rule(*get_rules().value().back().id).has_value()); },
       [](Seen& s) { s.rules.pop_back(); }},
      {"update_folder_mode",
       [] { ASSERT_TRUE(update_folder_mode(*get_watched_folders().value()[0].id, "paused")); },
       [](Seen& s) { s.folder_modes[0] = "paused"; }},
      {"add_watched_folder", [] { ASSERT_TRUE(add_watched_folder("/elsewhere", "manual")); },
       [](Seen& s) { s.folder_modes.push_back("manual"); }},
      {"remove_watched_folder",
       [] { ASSERT_TRUE(remove_watched_folder(*get_watched_folders().value()[1].id)); },
       [](Seen& s) { s.folder_modes.pop_back(); }},
      {"a replacing import of no rules (one transaction)",
       [] {
         auto replaced = with_transaction([](Connection& c) { return delete_all_rules(c); });
         ASSERT_TRUE(replaced.has_value());
       },
       [](Seen& s) { s.rules.clear(); }},
      {"a raw statement on the locked connection",
       [] {
         // This insert bypasses add_rule, so the kept rules cannot rely on the named functions
         // alone to learn of a change.
         auto done = with_connection([](Connection& c) {
           return c.execute(
               "INSERT INTO rules (name, priority, extensions, destination) VALUES ('Raw', 1, "
               "'x', 'R')");
         });
         ASSERT_TRUE(done.has_value());
       },
       [](Seen& s) { s.rules.push_back("Raw"); }},
      {"a transaction rolled back",
       [] {
         // Returning a failure is what makes with_transaction roll back. The rules read inside it
         // are already empty, and keeping that list would hide Raw from later reads although the
         // deletion never took effect.
         auto failed = with_transaction([](Connection& c) -> Result<void> {
           (void)delete_all_rules(c);
           (void)get_rules(c);  // read inside: must not be kept
           return fail("refused");
         });
         ASSERT_FALSE(failed.has_value());
       },
       [](Seen&) {}},
  };
  Seen expected = seen();
  for (const auto& c : cases) {
    (void)seen();
    c.edit();
    c.expect(expected);
    EXPECT_EQ(seen(), expected) << c.what;
  }
}

// Only whether the number changes is compared, not its value or the size of a step. Log writes
// must leave it alone, or every organized file would look like a change of settings.
TEST_F(KeptTables, GenerationMovesOnlyWhenWhatIsKeptChanges) {
  const uint64_t start = refresh_kept_tables().value();
  struct Case {
    const char* what;
    std::function<void()> change;
    bool moves;
  } cases[] = {
      {"a log row", [] { ASSERT_TRUE(log_action(make_log(2)).has_value()); }, false},
      {"undo mark and clearing the log",
       [] {
         // Id 1 is the row logged by the case before, the first in a fresh database.
         ASSERT_TRUE(with_connection([](Connection& c) { return mark_log_undone(c, 1); }));
         ASSERT_TRUE(clear_logs().has_value());
       },
       false},
      {"settings written unchanged",
       [] { ASSERT_TRUE(update_settings(get_settings().value()).has_value()); }, false},
      {"a new rule", [] { ASSERT_TRUE(add_rule(make_rule("More", 3)).has_value()); }, true},
      {"a folder's mode", [this] { other("UPDATE watched_folders SET mode = 'manual'"); }, true},
      {"the lock check",
       [] {
         // Expected to move the number because the check is on by default; writing the value it
         // already had would fall under the unchanged case above.
         auto s = get_settings().value();
         s.lock_check_enabled = false;
         ASSERT_TRUE(update_settings(s).has_value());
       },
       true},
  };
  uint64_t before = start;
  for (const auto& c : cases) {
    c.change();
    const uint64_t after = refresh_kept_tables().value();
    EXPECT_EQ(after != before, c.moves) << c.what;
    // Carried forward so that each case is measured against the state just before it, not against
    // the start of the test.
    before = after;
  }
}

TEST_F(KeptTables, LastKnownSettingsFollowWritesWithoutARead) {
  EXPECT_EQ(last_known_settings()->grace_period_seconds, 300);
  auto s = get_settings().value();
  s.grace_period_seconds = 12;
  ASSERT_TRUE(update_settings(s).has_value());
  // A write through this connection is visible at once, with no read in between, whereas the edit
  // by the other connection below shows only after a refresh.
  EXPECT_EQ(last_known_settings()->grace_period_seconds, 12);
  other("UPDATE settings SET grace_period_seconds = 34");
  EXPECT_EQ(last_known_settings()->grace_period_seconds, 12);  // not read yet
  ASSERT_TRUE(refresh_kept_tables().has_value());
  EXPECT_EQ(last_known_settings()->grace_period_seconds, 34);
  // Taken while another thread holds the connection: no wait.
  auto answered = with_connection([](Connection&) -> Result<int64_t> {
    int64_t grace = -1;
    std::thread reader([&] { grace = last_known_settings()->grace_period_seconds; });
    // The join happens while this callback still holds the connection. If last_known_settings
    // waited for that connection, the thread could not finish and the test would hang here.
    // Joining before the return also keeps the captured grace alive for the thread.
    reader.join();
    return grace;
  });
  EXPECT_EQ(answered.value(), 34);
}

TEST_F(KeptTables, TheWalIsCheckpointedInTheBackground) {
  Database* database = detail::shared_database();
  ASSERT_NE(database, nullptr);
  // Commits until a thousand WAL pages have woken the checkpoint thread and it copied them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0;
       database->background_checkpoints() == 0 && std::chrono::steady_clock::now() < until; ++i) {
    // Writes at most 20000 rows, then only polls every 5 ms, so a slow checkpoint thread gets time
    // without the file growing further. The same 30-second deadline also bounds the wait for
    // idleness below.
    if (i < 20000) {
      ASSERT_TRUE(log_action(make_log(i)).has_value());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_GT(database->background_checkpoints(), 0u);
  // Nothing commits any more, so once the thread is idle the main file stays as it is.
  while (!database->background_checkpoint_idle() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The copy must not start while pages are still being written into the main file, or it could
  // catch it half updated.
  ASSERT_TRUE(database->background_checkpoint_idle());
  // The main file alone, copied without its WAL, now holds logged rows.
  const std::string copy = dir_ + "/copy.db";
  // SQLite looks for a log named after the file it opens, so copy.db is read without the frames
  // still sitting in the log of kavro.db.
  std::filesystem::copy_file(dir_ + "/kavro.db", copy);
  sqlite3* alone = nullptr;
  ASSERT_EQ(sqlite3_open(copy.c_str(), &alone), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(alone, "SELECT COUNT(*) FROM action_logs", -1, &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  // Only some rows are required, because commits made after the checkpoint may still be in the log
  // alone.
  EXPECT_GT(sqlite3_column_int64(count, 0), 0);
  // The statement is finalized first because sqlite3_close refuses to close a connection that
  // still has one open.
  sqlite3_finalize(count);
  sqlite3_close(alone);
  // The committing connection no longer checkpoints by itself: its automatic checkpoint is off.
  EXPECT_TRUE(log_action(make_log(99999)).has_value());
}

}  // namespace
}  // namespace kavro::db
