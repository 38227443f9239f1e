// The marks of moves under way: an older file gets the column with its rows settled, each row
// keeps the identity of the file it moves, a pass clears only its own marks, a settled row is
// never removed as a move that did not happen, and the default rules go in whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "db/db.hpp"

namespace kavro::db {
namespace {

// SetUp only makes the directory and leaves opening to each test, so that a test can first write
// kavro.db in an older layout and then have open() upgrade it.
class InFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_db_for_tests();
    const char* root = std::getenv("KAVRO_TEST_ROOT");
    std::string pattern = std::string(root ? root : "/tmp") + "/db-in-flight.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    reset_db_for_tests();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void open() { ASSERT_TRUE(init_db(dir_).has_value()); }
  // A failed ASSERT in a helper returns from the helper only: the test is marked failed but its
  // next line still runs.
  void exec(const std::string& sql) {
    auto done = with_connection([&](Connection& c) { return c.execute(sql); });
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
  }
  // Leaves the timestamp unset, so these rows depend on the logging call to supply one; the
  // identity test checks that in-flight rows do have it.
  static ActionLog row(const std::string& name) {
    ActionLog log;
    log.source_path = "/in/" + name;
    log.destination_path = "/out/" + name;
    log.action = "move";
    log.file_name = name;
    log.file_type = "Docs";
    return log;
  }
  std::vector<std::string> undoable_sources() {
    std::vector<std::string> sources;
    // The list is moved into a local before the loop, because iterating directly over value() of a
    // temporary result would leave the loop with a dangling reference before C++23.
    const auto rows = get_undoable_logs().value();
    for (const auto& [id, source, destination] : rows) {
      sources.push_back(source);
    }
    // Sorted so that the expectations do not depend on the order of rows logged within the same
    // moment.
    std::sort(sources.begin(), sources.end());
    return sources;
  }

  std::string dir_;
};

TEST_F(InFlight, AnOlderFileKeepsItsRowsAndGetsTheMark) {
  {
    auto database = Database::open(dir_ + "/kavro.db");
    ASSERT_TRUE(database.has_value());
    for (const char* sql :
         {"CREATE TABLE action_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT "
          "NULL, source_path TEXT NOT NULL, destination_path TEXT, action TEXT NOT NULL, "
          "file_name TEXT NOT NULL, file_type TEXT NOT NULL, undone INTEGER NOT NULL DEFAULT 0)",
          "INSERT INTO action_logs (timestamp, source_path, destination_path, action, file_name, "
          "file_type, undone) VALUES ('2026-07-11T08:30:05+00:00', '/in/old.pdf', "
          "'/out/old.pdf', 'move', 'old.pdf', 'Docs', 0)"}) {
      ASSERT_TRUE((*database)->with_connection([&](Connection& c) { return c.execute(sql); }));
    }
  }
  open();
  // The old row had no mark at all, so the added column must read as settled for it. Any other
  // value would hide a finished move from undo and list it as still under way.
  EXPECT_EQ(undoable_sources(), std::vector<std::string>{"/in/old.pdf"});
  EXPECT_TRUE(get_in_flight_logs().value().empty());
  // Opening it again changes nothing.
  reset_db_for_tests();
  open();
  EXPECT_EQ(get_recent_logs(-1).value().size(), 1u);
}

TEST_F(InFlight, APassClearsOnlyItsOwnMarks) {
  open();
  ASSERT_TRUE(log_action(row("settled.pdf")));
  // The second argument is the mark of the pass. Marks 11 and 22 stand for two passes whose moves
  // are under way at the same time.
  const int64_t first = log_intended_move(row("first.pdf"), 11).value();
  ASSERT_TRUE(log_intended_move(row("second.pdf"), 22));
  // The destination changes while the row is still marked; after settling, the row must show
  // /out/first_1.pdf instead of the path first logged.
  ASSERT_TRUE(retarget_intended_move(first, "/out/first_1.pdf"));
  // Three rows are stored, but the two marked ones appear neither among the undoable rows nor in
  // the recent history until they are settled.
  EXPECT_EQ(undoable_sources(), std::vector<std::string>{"/in/settled.pdf"});
  EXPECT_EQ(get_recent_logs(-1).value().size(), 1u);

  // The result is the number of rows settled: one for mark 11, while the row with mark 22 stays in
  // flight.
  EXPECT_EQ(settle_pass(11).value(), 1);
  EXPECT_EQ(undoable_sources(), (std::vector<std::string>{"/in/first.pdf", "/in/settled.pdf"}));
  auto still = get_in_flight_logs().value();
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].source_path, "/in/second.pdf");
  EXPECT_EQ(still[0].mark, 22);
  const auto logs = get_recent_logs(-1).value();
  for (const auto& log : logs) {
    if (log.source_path == "/in/first.pdf") {
      EXPECT_EQ(log.destination_path, "/out/first_1.pdf");
    }
  }
}

TEST_F(InFlight, OnlyAMarkedRowIsRemovedAsAMoveThatDidNotHappen) {
  open();
  const int64_t settled = log_action(row("settled.pdf")).value();
  const int64_t marked = log_intended_move(row("marked.pdf"), 5).value();
  // Asking to remove a settled row succeeds without removing anything, so a caller cannot tell
  // from success alone that a row went away.
  ASSERT_TRUE(remove_intended_move(settled));
  ASSERT_TRUE(remove_intended_move(marked));
  EXPECT_EQ(undoable_sources(), std::vector<std::string>{"/in/settled.pdf"});
  EXPECT_TRUE(get_in_flight_logs().value().empty());
}

TEST_F(InFlight, TheUndoMarkIsTakenOnlyOnAnUndoableRow) {
  open();
  const int64_t undoable = log_action(row("a.pdf")).value();
  const int64_t moving = log_intended_move(row("b.pdf"), 5).value();
  // The value returned is the count of rows changed, which tells a caller whether it got the mark.
  // The first try on undoable gives 1, the second gives 0 because the mark is already there, and
  // the row of a move under way gives 0 too.
  auto marks = with_connection([&](Connection& c) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> changed;
    for (int64_t id : {undoable, undoable, moving}) {
      auto done = mark_undo_in_flight(c, id);
      if (!done) return fail(done.error());
      changed.push_back(*done);
    }
    return changed;
  });
  ASSERT_TRUE(marks.has_value());
  EXPECT_EQ(*marks, (std::vector<int64_t>{1, 0, 0}));
  // While its undo is under way, a.pdf is not offered for undo again; clearing the mark puts it
  // back on the list.
  EXPECT_TRUE(undoable_sources().empty());
  ASSERT_TRUE(with_connection([&](Connection& c) { return clear_undo_mark(c, undoable); }));
  EXPECT_EQ(undoable_sources(), std::vector<std::string>{"/in/a.pdf"});
}

TEST_F(InFlight, ARowKeepsTheIdentityOfTheFileItMoves) {
  open();
  const FileIdentity first{1, 2, 3, 4};
  const FileIdentity second{-5, 6, 0, -7};  // device and inode numbers beyond 2^63 read negative
  const int64_t alone = log_intended_move(row("alone.pdf"), 9, first).value();
  // Identities pair with rows by position, and the returned ids follow the same order, so batch[0]
  // carries second while batch[1] has none.
  const auto batch =
      log_intended_moves({row("a.pdf"), row("b.pdf")}, 9, {second, std::nullopt}).value();
  ASSERT_EQ(batch.size(), 2u);
  const int64_t unknown = log_intended_move(row("unknown.pdf"), 9).value();
  const int64_t replaced = log_intended_move(row("replaced.pdf"), 9, first).value();
  // A row can be given another identity while it is in flight, and the later one replaces the
  // first.
  ASSERT_TRUE(reidentify_intended_move(replaced, second));
  const int64_t undone = log_action(row("undone.pdf")).value();
  ASSERT_TRUE(
      with_connection([&](Connection& c) { return mark_undo_in_flight(c, undone, first); }));
  // Rows given as many identities as rows, or none.
  EXPECT_FALSE(log_intended_moves({row("c.pdf")}, 9, {first, second}).has_value());

  // Keyed by id, so the comparison covers each row's identity without relying on the order of the
  // list.
  std::map<int64_t, std::optional<FileIdentity>> found;
  const auto rows = get_in_flight_logs().value();
  for (const auto& marked : rows) {
    found[marked.id] = marked.identity;
    EXPECT_TRUE(marked.timestamp.has_value());
  }
  const std::map<int64_t, std::optional<FileIdentity>> expected = {
      {alone, first},          {batch[0], second}, {batch[1], std::nullopt},
      {unknown, std::nullopt}, {replaced, second}, {undone, first}};
  EXPECT_EQ(found, expected);
}

// This layout already has in_flight but nowhere to store an identity. The upgrade must keep mark
// 77, so that the interrupted move is still found, and report its identity as absent instead of as
// zeros.
TEST_F(InFlight, AMarkedRowOfAnOlderVersionHasNoIdentity) {
  {
    auto database = Database::open(dir_ + "/kavro.db");
    ASSERT_TRUE(database.has_value());
    for (const char* sql :
         {"CREATE TABLE action_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT "
          "NULL, source_path TEXT NOT NULL, destination_path TEXT, action TEXT NOT NULL, "
          "file_name TEXT NOT NULL, file_type TEXT NOT NULL, undone INTEGER NOT NULL DEFAULT 0, "
          "in_flight INTEGER NOT NULL DEFAULT 0)",
          "INSERT INTO action_logs (timestamp, source_path, destination_path, action, file_name, "
          "file_type, undone, in_flight) VALUES ('2026-07-11T08:30:05+00:00', '/in/old.pdf', "
          "'/out/old.pdf', 'move', 'old.pdf', 'Docs', 0, 77)"}) {
      ASSERT_TRUE((*database)->with_connection([&](Connection& c) { return c.execute(sql); }));
    }
  }
  open();
  auto marked = get_in_flight_logs().value();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].mark, 77);
  EXPECT_FALSE(marked[0].identity.has_value());
  // Opening it again changes nothing.
  reset_db_for_tests();
  open();
  EXPECT_EQ(get_in_flight_logs().value().size(), 1u);
}

TEST_F(InFlight, SettlingMovesByIdLeavesOtherRowsAndUndoMarksAlone) {
  open();
  const int64_t returned = log_intended_move(row("returned.pdf"), 3).value();
  const int64_t under_way = log_intended_move(row("under-way.pdf"), 3).value();
  const int64_t undoing = log_action(row("undoing.pdf")).value();
  ASSERT_TRUE(with_connection([&](Connection& c) { return mark_undo_in_flight(c, undoing); }));
  // Two ids are passed but only one row is settled: undoing carries an undo mark, not the mark of
  // a move, and must keep it.
  EXPECT_EQ(settle_moves({returned, undoing}).value(), 1);
  std::vector<int64_t> still;
  const auto rows = get_in_flight_logs().value();
  for (const auto& marked : rows) still.push_back(marked.id);
  // Vectors compare in order, so this also expects the in-flight rows to be listed with the
  // earlier logged one first.
  EXPECT_EQ(still, (std::vector<int64_t>{under_way, undoing}));
  EXPECT_EQ(undoable_sources(), std::vector<std::string>{"/in/returned.pdf"});
}

TEST_F(InFlight, TheDefaultRulesGoInWholeOrNotAtAll) {
  open();
  // Any one of the seven failing leaves none behind.
  for (const char* refused : {"Images", "Music", "Others"}) {
    SCOPED_TRACE(refused);
    // RAISE(ABORT) undoes only the statement that failed. Rules inserted by earlier statements
    // would remain unless the whole set runs in one transaction that is rolled back, which is what
    // the empty table below shows.
    exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON rules WHEN NEW.name = '") + refused +
         "' BEGIN SELECT RAISE(ABORT, 'no room for this rule'); END");
    auto inserted = insert_default_rules();
    ASSERT_FALSE(inserted.has_value());
    EXPECT_NE(inserted.error().find("no room for this rule"), std::string::npos);
    EXPECT_TRUE(get_rules().value().empty());
    // The trigger has to go before the next round, which creates one under the same name, and
    // before the final insert, which must succeed.
    exec("DROP TRIGGER refuse");
  }
  ASSERT_TRUE(insert_default_rules().has_value());
  EXPECT_EQ(get_rules().value().size(), 7u);
}

}  // namespace
}  // namespace kavro::db
