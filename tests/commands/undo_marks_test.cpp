// Undo puts a file back as one unit with its row: the row is marked before the file moves, a
// row that cannot be written moves nothing, and a row still marked by a move is not offered.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include "commands/command_fixture.hpp"
#include "commands/commands.hpp"
#include "rules/logged_move.hpp"
#include "support/storage_faults.hpp"
#include "util/fs.hpp"
#include "util/temporary_copies.hpp"

namespace kavro::testing {
namespace {

// The mark of the row being undone, read through a connection of its own at the moment the
// file moves back.
std::string g_database;
// The replacement rename functions receive nothing but the arguments of the system call, so the
// row to look at and what they saw pass through globals.
int64_t g_row = 0;
// Empty means that no rename ran, which is different from a rename that found the mark at 0.
std::optional<int64_t> g_mark_during_move;

// A separate read-only connection sees only what has been committed. Reading the mark from here
// during the rename therefore proves that it was committed before the file moved, not merely set
// inside an open transaction. The 999 remains when the database, the table or the row cannot be
// read.
int64_t read_mark() {
  sqlite3* handle = nullptr;
  int64_t mark = 999;
  if (sqlite3_open_v2(g_database.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT in_flight FROM action_logs WHERE id=?1", -1, &statement,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(statement, 1, g_row);
      if (sqlite3_step(statement) == SQLITE_ROW) mark = sqlite3_column_int64(statement, 0);
    }
    // The statement goes before the connection, because sqlite3_close refuses to close while a
    // statement is still alive. Finalizing a null statement does nothing.
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return mark;
}

int marking_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                      unsigned int flags) {
  // Each rename overwrites the value, so after an undo with several renames the last one counts.
  g_mark_during_move = read_mark();
  return util::real_fs_calls().renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

// Gives a pointer into the same text, valid as long as that is: "/x/a.txt" gives "a.txt", and a
// name without a slash comes back as it is. The rename call may receive either form beside its
// folder descriptor.
const char* last_part(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// The file goes back across file systems: its rename answers EXDEV, and the names it is parked
// under on the way are recorded.
std::vector<std::string> g_parked;

int crossing_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                       unsigned int flags) {
  const std::string_view to = last_part(newpath);
  if (to.ends_with(".parked")) g_parked.emplace_back(to);
  // Only a rename of a.txt to a name without the .kavro- prefix is refused, as the kernel would
  // across file systems. Renames to .kavro- names, parking included, really happen, so the rest of
  // the way back works on real files.
  if (!to.starts_with(".kavro-") && std::string_view(last_part(oldpath)) == "a.txt") {
    errno = EXDEV;
    return -1;
  }
  return util::real_fs_calls().renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

// The disk fills the moment the file is back, before its row is marked undone.
int filling_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                      unsigned int flags) {
  const int done = util::real_fs_calls().renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
  // The disk turns full only after a rename that succeeded, so the file is back while the write
  // that should record it fails.
  if (done == 0) FullDisk::set_full(true);
  return done;
}

class UndoMarks : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    downloads_ = folder("Downloads");
    documents_ = folder("Documents");
    g_database = dir_ + "/data/kavro.db";
    // The global outlives a test, so a value seen by an earlier one must not count here.
    g_mark_during_move.reset();
  }
  int64_t organized(const std::string& name) {
    write_file(documents_ + "/" + name, name);
    return log_move(downloads_ + "/" + name, documents_ + "/" + name);
  }
  // Joins both states of a row in one text: mark 0 with the undone flag set gives "0 undone". It
  // also points g_row at this row. A failed query reads as "not undone".
  std::string mark_and_undone(int64_t id) {
    g_row = id;
    const int64_t mark = read_mark();
    auto rows = db::get_recent_logs(-1).value_or(std::vector<db::ActionLog>{});
    bool undone = false;
    for (const auto& row : rows) undone = undone || (row.id == id && row.undone);
    return std::to_string(mark) + (undone ? " undone" : " not undone");
  }

  std::string downloads_;
  std::string documents_;
};

TEST_F(UndoMarks, TheRowIsMarkedWhileTheFileMovesBack) {
  struct Case {
    const char* what;
    bool undo_all;
    bool source_taken;
    const char* after;
  } cases[] = {
      {"one row", false, false, "0 undone"},
      {"every row", true, false, "0 undone"},
      {"the original place is taken", false, true, "0 not undone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoing every row must find just this case's row for its count to be 1.
    ASSERT_TRUE(db::clear_logs());
    const int64_t id = organized("a.txt");
    if (c.source_taken) write_file(downloads_ + "/a.txt", "new download");
    g_row = id;
    g_mark_during_move.reset();
    util::ScopedFsCalls seam;
    seam.calls().renameat2 = marking_renameat2;
    if (c.undo_all) {
      EXPECT_EQ(commands::undo_all_cmd(*state_), 1);
    } else {
      EXPECT_EQ(commands::undo_action_cmd(id, *state_).has_value(), !c.source_taken);
    }
    // With the original place taken the undo may stop before it tries a rename, so no mark is
    // required here. The check below still demands that none stays behind.
    if (!c.source_taken) {
      EXPECT_EQ(g_mark_during_move, db::kUndoInFlight);
    }
    EXPECT_EQ(mark_and_undone(id), c.after);
    std::filesystem::remove(downloads_ + "/a.txt");
  }
}

TEST_F(UndoMarks, ARowStillMarkedByItsMoveIsNotOffered) {
  write_file(documents_ + "/a.txt", "a");
  db::ActionLog log;
  log.source_path = downloads_ + "/a.txt";
  log.destination_path = documents_ + "/a.txt";
  log.action = "move";
  log.file_name = "a.txt";
  log.file_type = "Documents";
  // The file already stands at its destination, so only the state of the row can hold it back. The
  // answers are false and 0, not errors.
  const int64_t id = db::log_intended_move(log, 77).value();
  EXPECT_EQ(commands::undo_action_cmd(id, *state_), false);
  EXPECT_EQ(commands::undo_all_cmd(*state_), 0);
  EXPECT_EQ(read_file(documents_ + "/a.txt"), "a");
  EXPECT_FALSE(exists(downloads_ + "/a.txt"));
}

TEST_F(UndoMarks, ALockedDatabaseMovesNothingBack) {
  const int64_t id = organized("a.txt");
  for (bool undo_all : {false, true}) {
    SCOPED_TRACE(undo_all ? "every row" : "one row");
    // The lock is taken anew in each round. The same row serves both, because a refused undo must
    // leave it unchanged.
    HeldWriteLock lock(dir_ + "/data/kavro.db");
    ASSERT_TRUE(lock.held());
    if (undo_all) {
      auto answer = commands::undo_all_cmd(*state_);
      ASSERT_FALSE(answer.has_value());
      EXPECT_NE(answer.error().find("database is locked"), std::string::npos) << answer.error();
    } else {
      auto answer = commands::undo_action_cmd(id, *state_);
      ASSERT_FALSE(answer.has_value());
      EXPECT_NE(answer.error().find("database is locked"), std::string::npos) << answer.error();
    }
    lock.release();
    EXPECT_EQ(read_file(documents_ + "/a.txt"), "a.txt");
    EXPECT_FALSE(exists(downloads_ + "/a.txt"));
    EXPECT_EQ(mark_and_undone(id), "0 not undone");
  }
}

TEST_F(UndoMarks, AFileGoingBackAcrossFileSystemsIsParkedUnderItsRowsTie) {
  const int64_t id = organized("a.txt");
  g_parked.clear();
  util::ScopedFsCalls seam;
  seam.calls().renameat2 = crossing_renameat2;
  ASSERT_EQ(commands::undo_action_cmd(id, *state_), true);
  // Only the start-up of a killed process can tell the row's parked file by this tie.
  ASSERT_EQ(g_parked.size(), 1u);
  EXPECT_EQ(util::parked_tie_of(g_parked[0]), rules::undo_copy_tie(id));
  EXPECT_EQ(read_file(downloads_ + "/a.txt"), "a.txt");
  // Neither the organized file nor its parked name may remain once the copy is back.
  EXPECT_TRUE(std::filesystem::is_empty(documents_));
}

TEST_F(UndoMarks, QuittingMarksUndoneTheUndosThatReturned) {
  FullDisk::install();
  // The database is closed and opened again after the install, so the connection used below is one
  // opened with the fault hook in place.
  db::reset_db_for_tests();
  ASSERT_TRUE(db::init_db(dir_ + "/data").has_value());
  const int64_t returned = organized("a.txt");
  // Another undo under way: its file has not moved yet.
  const int64_t under_way = organized("b.txt");
  // Marks the second row by hand as an undo does before moving its file; the 1 is the number of
  // rows changed.
  ASSERT_EQ(db::with_connection([&](db::Connection& c) {
              return db::mark_undo_in_flight(c, under_way);
            }).value_or(0),
            1);
  {
    util::ScopedFsCalls seam;
    seam.calls().renameat2 = filling_renameat2;
    auto answer = commands::undo_action_cmd(returned, *state_);
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().find("database or disk is full"), std::string::npos) << answer.error();
  }
  // The settling below has to write, so the disk must have room again.
  FullDisk::set_full(false);
  EXPECT_EQ(read_file(downloads_ + "/a.txt"), "a.txt");
  // The file is back but its row still says under way. This is the gap between disk and table that
  // settling has to close.
  EXPECT_EQ(mark_and_undone(returned), std::to_string(db::kUndoInFlight) + " not undone");

  // Ten seconds from now is the deadline given to the call.
  rules::settle_returned_moves(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(mark_and_undone(returned), "0 undone");
  // No undo of b.txt has returned, so its row keeps the mark; marking it undone would claim a
  // return that did not happen.
  EXPECT_EQ(mark_and_undone(under_way), std::to_string(db::kUndoInFlight) + " not undone");
}

}  // namespace
}  // namespace kavro::testing
