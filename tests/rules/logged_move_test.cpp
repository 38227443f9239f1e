// A move and its log row as one unit: the row names the target before the file moves, a move
// that does not happen leaves no row, a row that cannot be written stops the move, and the
// start-up settles what a killed process left marked.
#include "rules/logged_move.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "rules/rules.hpp"
#include "rules/rules_support.hpp"
#include "support/storage_faults.hpp"
#include "util/fs.hpp"
#include "util/temporary_copies.hpp"

namespace kavro::rules {
namespace {

using kavro::testing::DatabaseTest;
using kavro::testing::FullDisk;
using kavro::testing::HeldWriteLock;
using kavro::testing::make_rule;

// What the replaced rename saw at the moment a file reached its final name.
struct Seen {
  std::string target;
  std::vector<std::string> marked_destinations;
};
std::vector<Seen> g_seen;
std::string g_source;          // the user's file
int g_source_error = 0;        // errno for renames of the user's file (0: the real call)
int g_moves_before_full = -1;  // the disk fills after this many successful renames

// Moves name their files relative to open folders: entries are told apart by their last part.
std::string last_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }
bool is_user_file(const char* path) { return last_part(path) == last_part(g_source); }
bool is_temporary(const char* path) { return last_part(path).starts_with(".kavro-"); }

int watching_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                       unsigned int flags) {
  // Renaming the user's file to a hidden name of ours beside it stays on its file system.
  if (g_source_error != 0 && !g_source.empty() && is_user_file(oldpath) && !is_temporary(newpath)) {
    errno = g_source_error;
    return -1;
  }
  const int done = util::real_fs_calls().renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
  if (done == 0 && !is_temporary(newpath)) {
    Seen seen{last_part(newpath), {}};
    if (auto rows = db::get_in_flight_logs()) {
      for (const auto& row : *rows)
        seen.marked_destinations.push_back(row.destination_path.value_or(""));
    }
    g_seen.push_back(std::move(seen));
    if (g_moves_before_full > 0 && --g_moves_before_full == 0) FullDisk::set_full(true);
  }
  return done;
}

ssize_t failing_write(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

// Refuses to remove the user's file from its own folder (the copy of the same name in the
// destination folder may go).
bool in_source_folder(int folder) {
  struct stat at {};
  struct stat source_folder {};
  return ::fstat(folder, &at) == 0 &&
         ::stat(g_source.substr(0, g_source.rfind('/')).c_str(), &source_folder) == 0 &&
         at.st_ino == source_folder.st_ino && at.st_dev == source_folder.st_dev;
}

int refusing_unlinkat(int folder, const char* path, int flags) {
  // The source is removed from where it was parked, under a hidden name of ours beside it.
  if ((is_user_file(path) || is_temporary(path)) && in_source_folder(folder)) {
    errno = EACCES;
    return -1;
  }
  return util::real_fs_calls().unlinkat(folder, path, flags);
}

class LoggedMoveTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    g_seen.clear();
    g_source.clear();
    g_source_error = 0;
    g_moves_before_full = -1;
    seam_.calls().renameat2 = watching_renameat2;
  }
  void TearDown() override {
    FullDisk::set_full(false);
    DatabaseTest::TearDown();
  }

  // Reopens the database through the file layer that can run out of space.
  void reopen_on_full_disk_layer() {
    FullDisk::install();
    db::reset_db_for_tests();
    ASSERT_TRUE(db::init_db(data.path()).has_value());
  }

  std::vector<db::InFlightLog> marked() {
    return db::get_in_flight_logs().value_or(std::vector<db::InFlightLog>{});
  }
  size_t undoable() {
    return db::get_undoable_logs().value_or(std::vector<db::UndoableLog>{}).size();
  }
  // Every row, marked or not.
  int64_t all_rows() {
    return db::with_connection([](db::Connection& c) -> Result<int64_t> {
             auto statement = c.prepare("SELECT COUNT(*) FROM action_logs");
             if (!statement) return fail(statement.error());
             if (auto row = statement->step(); !row || !*row) return fail("no count");
             return statement->column_int64(0);
           })
        .value_or(-1);
  }

  util::ScopedFsCalls seam_;
};

TEST_F(LoggedMoveTest, TheRowNamesTheTargetBeforeTheFileReachesIt) {
  struct Case {
    const char* what;
    const char* existing;  // a file already at the plain target name, or null
    bool cross_device;
    bool folder_exists;
  } cases[] = {
      {"plain rename", nullptr, false, true},
      {"folder created first", nullptr, false, false},
      {"name taken: collision name", "report.pdf", false, true},
      {"across file systems", nullptr, true, true},
      {"across file systems, name taken", "report.pdf", true, true},
  };
  add_rules({make_rule("Docs", 1, {"pdf"}, "Docs")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db::clear_logs());
    std::filesystem::remove_all(files.path("Docs"));
    if (c.folder_exists) files.make_folder("Docs");
    if (c.existing) files.write(std::string("Docs/") + c.existing, "someone else's");
    files.write("report.pdf", c.what);
    g_seen.clear();
    g_source = files.path("report.pdf");
    g_source_error = c.cross_device ? EXDEV : 0;

    auto moved = process_file(files.path("report.pdf"));
    ASSERT_TRUE(moved.has_value() && moved->has_value()) << (moved ? "left" : moved.error());
    const std::string destination = (*moved)->destination;
    EXPECT_EQ(kavro::testing::TestFolder::read_file(destination), c.what);
    if (c.existing) {
      EXPECT_EQ(files.read("Docs/report.pdf"), "someone else's");
    }
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].target, last_part(destination));
    EXPECT_EQ(g_seen[0].marked_destinations, std::vector<std::string>{destination});
    EXPECT_TRUE(marked().empty());
    auto rows = db::get_undoable_logs();
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ(std::get<2>((*rows)[0]), destination);
  }
}

TEST_F(LoggedMoveTest, AScanWritesTheRowsOfItsFilesBeforeAnyOfThemMoves) {
  struct Case {
    const char* what;
    const char* taken;    // a file of someone else's already at this file's plain target
    const char* refused;  // this file's rename fails with EACCES
    std::size_t moved;
  } cases[] = {
      {"every name free", nullptr, nullptr, 3},
      {"one name taken: collision name", "b.pdf", nullptr, 3},
      {"one move refused", nullptr, "c.pdf", 2},
  };
  add_rules({make_rule("Docs", 1, {"pdf"}, "Docs")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db::clear_logs());
    std::filesystem::remove_all(files.path("Docs"));
    files.make_folder("Docs");
    if (c.taken) files.write(std::string("Docs/") + c.taken, "someone else's");
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) files.write(name, name);
    g_seen.clear();
    g_source = c.refused ? files.path(c.refused) : std::string();
    g_source_error = c.refused ? EACCES : 0;

    auto scanned = manual_scan_folder(files.path());
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    ASSERT_EQ(scanned->size(), c.moved);
    ASSERT_EQ(g_seen.size(), c.moved);
    // At the first move every free name of the batch already has its row; a taken name never
    // gets one.
    std::vector<std::string> expected;
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
      if (c.taken && std::string(name) == c.taken) continue;
      expected.push_back(files.path(std::string("Docs/") + name));
    }
    auto first = g_seen[0].marked_destinations;
    std::sort(first.begin(), first.end());
    EXPECT_TRUE(std::includes(first.begin(), first.end(), expected.begin(), expected.end()));
    for (const auto& seen : g_seen) {
      for (const auto& destination : seen.marked_destinations) {
        EXPECT_TRUE(!c.taken || destination != files.path(std::string("Docs/") + c.taken));
      }
    }
    if (c.taken) {
      EXPECT_EQ(files.read(std::string("Docs/") + c.taken), "someone else's");
    }
    if (c.refused) {
      EXPECT_EQ(files.read(c.refused), c.refused);
    }
    // Every move kept its row, naming where the file is; the refused one left none.
    EXPECT_TRUE(marked().empty());
    auto rows = db::get_undoable_logs();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), c.moved);
    for (const auto& row : *rows) {
      const std::string& destination = std::get<2>(row);
      EXPECT_EQ(::access(destination.c_str(), F_OK), 0) << destination;
    }
    EXPECT_EQ(all_rows(), static_cast<int64_t>(c.moved));
  }
}

TEST_F(LoggedMoveTest, AMoveThatFailsLeavesNoRowAndNoCopy) {
  struct Case {
    const char* what;
    int rename_error;
    bool failing_write;
    bool source_kept_by_unlink;
  } cases[] = {
      {"rename refused", EACCES, false, false},
      {"copy runs out of space", EXDEV, true, false},
      {"source cannot be removed after the copy", EXDEV, false, true},
  };
  add_rules({make_rule("Docs", 1, {"pdf"}, "Docs")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    util::ScopedFsCalls local;
    files.write("a.pdf", "mine");
    g_source = files.path("a.pdf");
    g_source_error = c.rename_error;
    if (c.failing_write) local.calls().write = failing_write;
    if (c.source_kept_by_unlink) local.calls().unlinkat = refusing_unlinkat;

    auto moved = process_file(files.path("a.pdf"));
    EXPECT_FALSE(moved.has_value());
    EXPECT_EQ(files.read("a.pdf"), "mine");
    EXPECT_EQ(all_rows(), 0);
    // The destination folder is made before the move; nothing may be left in it.
    EXPECT_EQ(files.list("Docs"), std::vector<std::string>{});
  }
}

TEST_F(LoggedMoveTest, ARowThatCannotBeWrittenStopsTheMove) {
  add_rules({make_rule("Docs", 1, {"pdf"}, "Docs")});
  reopen_on_full_disk_layer();
  struct Case {
    const char* what;
    const char* error;
  } cases[] = {
      {"another connection holds a write transaction", "database is locked"},
      {"the data disk is full", "database or disk is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files.write("a.pdf", "mine");
    std::optional<HeldWriteLock> lock;
    if (std::string(c.error) == "database is locked") {
      lock.emplace(data.path("kavro.db"));
      ASSERT_TRUE(lock->held());
    } else {
      FullDisk::set_full(true);
    }
    OrganizePass pass;
    auto result = organize_file(files.path("a.pdf"), pass);
    pass.finish();
    lock.reset();
    FullDisk::set_full(false);
    EXPECT_EQ(result.outcome, FileOutcome::kLogFailed);
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    EXPECT_EQ(files.read("a.pdf"), "mine");
    EXPECT_EQ(files.list("Docs"), std::vector<std::string>{});
    EXPECT_EQ(all_rows(), 0);
  }
}

TEST_F(LoggedMoveTest, AScanStopsWhenTheDiskFillsAndEveryMoveKeepsItsRow) {
  add_rules({make_rule("Docs", 1, {"pdf"}, "Docs")});
  reopen_on_full_disk_layer();
  // One batch and a few files more; the disk fills while the first batch is still moving.
  constexpr std::size_t kLeft = 6;
  const std::size_t total = kMoveBatch + kLeft;
  for (std::size_t i = 0; i < total; ++i) {
    files.write("f" + std::to_string(i) + ".pdf", std::to_string(i));
  }
  g_moves_before_full = static_cast<int>(kMoveBatch) - 3;

  auto scanned = manual_scan_folder(files.path());
  ASSERT_FALSE(scanned.has_value());
  EXPECT_NE(scanned.error().find("database or disk is full"), std::string::npos);
  // The first batch's rows were written before the disk filled: all of it moved. The next
  // batch's rows could not be written: none of it moved.
  const auto moved = files.list("Docs");
  ASSERT_EQ(moved.size(), kMoveBatch);
  EXPECT_EQ(files.list().size(), kLeft + 1);  // the files left and the folder Docs
  // The marks could not be cleared on the full disk: the rows are there, held back from undo.
  auto rows = marked();
  ASSERT_EQ(rows.size(), kMoveBatch);
  for (const auto& row : rows) {
    EXPECT_EQ(::access(row.destination_path->c_str(), F_OK), 0) << *row.destination_path;
    EXPECT_NE(::access(row.source_path.c_str(), F_OK), 0) << row.source_path;
  }
  EXPECT_EQ(all_rows(), static_cast<int64_t>(kMoveBatch));
  EXPECT_EQ(undoable(), 0u);

  // With space again, the next pass confirms them together with its own move.
  FullDisk::set_full(false);
  files.write("late.pdf", "late");
  ASSERT_TRUE(process_file(files.path("late.pdf")).has_value());
  EXPECT_TRUE(marked().empty());
  EXPECT_EQ(undoable(), kMoveBatch + 1);
}

TEST_F(LoggedMoveTest, ARowThatCannotBeRemovedKeepsThePassMarkedForTheNextStart) {
  add_rules({make_rule("Docs", 1, {"pdf"}, "Docs")});
  reopen_on_full_disk_layer();
  files.write("moves.pdf", "1");
  files.write("stays.pdf", "2");
  {
    OrganizePass pass;
    ASSERT_EQ(organize_file(files.path("moves.pdf"), pass).outcome, FileOutcome::kMoved);
    // The second row is written, then the move fails and the disk is full when the row should
    // go again.
    g_source = files.path("stays.pdf");
    g_source_error = EACCES;
    seam_.calls().renameat2 = [](int a, const char* b, int c, const char* d, unsigned e) {
      if (is_user_file(b)) FullDisk::set_full(true);
      return watching_renameat2(a, b, c, d, e);
    };
    EXPECT_EQ(organize_file(files.path("stays.pdf"), pass).outcome, FileOutcome::kFailed);
    pass.finish();
  }
  FullDisk::set_full(false);
  // Neither row passes for a done move while the failed one is still there.
  EXPECT_EQ(marked().size(), 2u);
  EXPECT_EQ(undoable(), 0u);

  const RecoveryReport report = recover_interrupted_moves();
  EXPECT_EQ(report.moves_made, 1u);
  EXPECT_EQ(report.moves_not_made, 1u);
  EXPECT_TRUE(marked().empty());
  auto rows = db::get_undoable_logs();
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ(std::get<1>((*rows)[0]), files.path("moves.pdf"));
  EXPECT_EQ(files.read("stays.pdf"), "2");
}

TEST_F(LoggedMoveTest, APassConfirmsItsOwnMovesTogetherAtItsEnd) {
  add_rules({make_rule("Docs", 1, {"pdf"}, "Docs")});
  files.write("a.pdf", "a");
  files.write("b.pdf", "b");
  files.write("c.pdf", "c");
  OrganizePass first;
  OrganizePass second;
  ASSERT_EQ(organize_file(files.path("a.pdf"), first).outcome, FileOutcome::kMoved);
  ASSERT_EQ(organize_file(files.path("b.pdf"), first).outcome, FileOutcome::kMoved);
  ASSERT_EQ(organize_file(files.path("c.pdf"), second).outcome, FileOutcome::kMoved);
  // Marked rows are neither offered for undo, nor listed, nor counted.
  EXPECT_EQ(marked().size(), 3u);
  EXPECT_EQ(undoable(), 0u);
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(db::get_weekly_stats().value().empty());

  second.finish();
  EXPECT_EQ(marked().size(), 2u);
  EXPECT_EQ(logs().size(), 1u);
  first.finish();
  EXPECT_TRUE(marked().empty());
  EXPECT_EQ(undoable(), 3u);
  auto stats = db::get_weekly_stats();
  ASSERT_TRUE(stats && stats->size() == 1u);
  EXPECT_EQ((*stats)[0].second, 3);
}

// ---- Start-up ---------------------------------------------------------------------------------

class RecoveryTest : public DatabaseTest {
 protected:
  int64_t marked_move(const std::string& source, const std::string& destination) {
    db::ActionLog log;
    log.source_path = source;
    log.destination_path = destination;
    log.action = "move";
    log.file_name = "f";
    log.file_type = "Docs";
    auto id = db::log_intended_move(log, 12345);
    EXPECT_TRUE(id.has_value());
    return id.value_or(-1);
  }
  int64_t marked_undo(const std::string& source, const std::string& destination) {
    db::ActionLog log;
    log.source_path = source;
    log.destination_path = destination;
    log.action = "move";
    log.file_name = "f";
    log.file_type = "Docs";
    auto id = db::log_action(log);
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(db::with_connection([&](db::Connection& c) {
                  return db::mark_undo_in_flight(c, *id);
                }).value_or(0) == 1);
    return id.value_or(-1);
  }
  // "gone", "marked", "undoable" or "undone".
  std::string row_state(int64_t id) {
    return db::with_connection([&](db::Connection& c) -> Result<std::string> {
             auto statement = c.prepare("SELECT undone, in_flight FROM action_logs WHERE id=?1");
             if (!statement) return fail(statement.error());
             (void)statement->bind(1, id);
             auto row = statement->step();
             if (!row) return fail(row.error());
             if (!*row) return std::string("gone");
             if (statement->column_int64(1).value_or(1) != 0) return std::string("marked");
             return std::string(statement->column_int64(0).value_or(0) ? "undone" : "undoable");
           })
        .value_or("error");
  }
};

TEST_F(RecoveryTest, EachMarkedRowIsSettledByWhatIsOnDisk) {
  struct Case {
    const char* what;
    bool undo;
    const char* source;       // content at the source before, or null for none
    const char* destination;  // content at the destination before, or null for none
    const char* source_after;
    const char* destination_after;
    const char* row_after;
    size_t RecoveryReport::*counted;
  } cases[] = {
      {"move not made", false, "s", nullptr, "s", nullptr, "gone", &RecoveryReport::moves_not_made},
      {"move made", false, nullptr, "s", nullptr, "s", "undoable", &RecoveryReport::moves_made},
      {"copy in place, source not yet removed", false, "same", "same", "same", nullptr, "gone",
       &RecoveryReport::copies_removed},
      {"another file took the name", false, "mine", "other", "mine", "other", "gone",
       &RecoveryReport::copies_kept},
      {"file gone from both", false, nullptr, nullptr, nullptr, nullptr, "gone",
       &RecoveryReport::files_vanished},
      {"undo made", true, "s", nullptr, "s", nullptr, "undone", &RecoveryReport::undos_made},
      {"undo not made", true, nullptr, "s", nullptr, "s", "undoable",
       &RecoveryReport::undos_not_made},
      {"undo's copy back in place", true, "same", "same", nullptr, "same", "undoable",
       &RecoveryReport::undo_copies_removed},
      {"undo found another file at the source", true, "new", "old", "new", "old", "undoable",
       &RecoveryReport::undo_copies_kept},
      {"undo of a file gone from both", true, nullptr, nullptr, nullptr, nullptr, "undone",
       &RecoveryReport::undos_made},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db::clear_logs());
    std::filesystem::remove_all(files.path("in"));
    std::filesystem::remove_all(files.path("out"));
    files.make_folder("in");
    files.make_folder("out");
    const std::string source = files.path("in/f.pdf");
    const std::string destination = files.path("out/f.pdf");
    if (c.source) files.write("in/f.pdf", c.source);
    if (c.destination) files.write("out/f.pdf", c.destination);
    const int64_t id = c.undo ? marked_undo(source, destination) : marked_move(source, destination);

    const RecoveryReport report = recover_interrupted_moves();
    EXPECT_EQ(report.rows_checked(), 1u);
    EXPECT_EQ(report.*c.counted, 1u);
    EXPECT_EQ(files.exists("in/f.pdf"), c.source_after != nullptr);
    if (c.source_after) {
      EXPECT_EQ(files.read("in/f.pdf"), c.source_after);
    }
    EXPECT_EQ(files.exists("out/f.pdf"), c.destination_after != nullptr);
    if (c.destination_after) {
      EXPECT_EQ(files.read("out/f.pdf"), c.destination_after);
    }
    EXPECT_EQ(row_state(id), c.row_after);
  }
}

TEST_F(RecoveryTest, OnlyMarkedRowsAreLookedAtAndAnUnreadablePlaceWaits) {
  files.make_folder("out");
  db::ActionLog settled;
  settled.source_path = files.path("gone-from-both.pdf");
  settled.destination_path = files.path("out/gone-from-both.pdf");
  settled.action = "move";
  settled.file_name = "gone-from-both.pdf";
  settled.file_type = "Docs";
  const int64_t settled_id = db::log_action(settled).value();
  // A destination under a regular file cannot be told present or missing by its error alone
  // (ENOTDIR counts as missing), so use a name too long for the file system.
  const std::string unreadable = files.path(std::string(300, 'x') + "/f.pdf");
  const int64_t waiting = marked_move(files.path("in.pdf"), unreadable);
  files.write("in.pdf", "still here");

  const RecoveryReport report = recover_interrupted_moves();
  EXPECT_EQ(report.unresolved, 1u);
  EXPECT_EQ(row_state(settled_id), "undoable");
  EXPECT_EQ(row_state(waiting), "marked");
  EXPECT_EQ(files.read("in.pdf"), "still here");
}

TEST(SameContent, ComparesEveryByte) {
  kavro::testing::TestFolder folder;
  const std::string big(200000, 'q');
  std::string changed_late = big;
  changed_late[199999] = 'r';
  struct Case {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"", "", true},        {"abc", "abc", true},   {big, big, true},
      {"abc", "abd", false}, {"abc", "abcd", false}, {big, changed_late, false},
  };
  for (const auto& c : cases) {
    folder.write("a", c.a);
    folder.write("b", c.b);
    EXPECT_EQ(same_content(folder.path("a"), folder.path("b")), c.same) << c.a.size();
  }
  EXPECT_FALSE(same_content(folder.path("a"), folder.path("missing")));
}

// ---- Temporary copies --------------------------------------------------------------------------

pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A running process that is not a Kavro: its command name is "sleep".
struct RunningStranger {
  RunningStranger() {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RunningStranger() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

// A running process whose command name is this test program's, which starts with "kavro".
struct RunningKavro {
  RunningKavro() {
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~RunningKavro() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

std::string copy_name(pid_t pid, int n = 0) {
  return ".kavro-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp";
}

TEST(TemporaryCopies, TheOwnerIsReadFromTheName) {
  const std::pair<const char*, std::optional<pid_t>> cases[] = {
      {".kavro-123-4.tmp", 123},          {".kavro-1-0.tmp", 1},
      {".kavro-123.tmp", std::nullopt},   {".kavro--4.tmp", std::nullopt},
      {".kavro-12a-4.tmp", std::nullopt}, {".kavro-123-4.tmpx", std::nullopt},
      {"kavro-123-4.tmp", std::nullopt},  {".kavro-0-4.tmp", std::nullopt},
      {".kavro-123-.tmp", std::nullopt},  {".kavro-99999999999999-1.tmp", std::nullopt},
  };
  for (const auto& [name, owner] : cases)
    EXPECT_EQ(util::temporary_copy_owner(name), owner) << name;
}

TEST(TemporaryCopies, OnlyCopiesOfProcessesThatAreNoRunningKavroAreRemoved) {
  kavro::testing::TestFolder folder;
  RunningStranger stranger;
  RunningKavro other_kavro;
  const pid_t dead = dead_pid();
  // Give the stranger time to become "sleep".
  for (int i = 0; i < 200 && util::is_running_kavro(stranger.pid); ++i) ::usleep(5000);
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {copy_name(dead, 1), true},        {copy_name(stranger.pid, 2), true},
      {copy_name(::getpid(), 3), false}, {copy_name(other_kavro.pid, 4), false},
      {".kavro-x-1.tmp", false},         {"report.tmp", false},
  };
  for (const auto& c : cases) folder.write(c.name, "partial");
  // Names of dead processes that are not regular files are left alone.
  folder.make_folder(copy_name(dead, 5));
  ASSERT_EQ(::symlink(folder.path("report.tmp").c_str(), folder.path(copy_name(dead, 6)).c_str()),
            0);

  EXPECT_EQ(util::remove_stale_temporary_copies(folder.path()), 2u);
  for (const auto& c : cases) EXPECT_EQ(folder.exists(c.name), !c.removed) << c.name;
  EXPECT_TRUE(folder.exists(copy_name(dead, 5)));
  EXPECT_TRUE(folder.exists(copy_name(dead, 6)));
}

TEST_F(RecoveryTest, TheStartSweepsWatchedFoldersAndTheFoldersOfRecentRows) {
  const pid_t dead = dead_pid();
  for (const char* sub : {"watched", "dest", "src", "elsewhere"}) {
    files.make_folder(sub);
    files.write(std::string(sub) + "/" + copy_name(dead), "partial");
  }
  ASSERT_TRUE(db::add_watched_folder(files.path("watched"), "silent"));
  db::ActionLog log;
  log.source_path = files.path("src/a.pdf");
  log.destination_path = files.path("dest/a.pdf");
  log.action = "move";
  log.file_name = "a.pdf";
  log.file_type = "Docs";
  ASSERT_TRUE(db::log_action(log));

  const RecoveryReport report = recover_interrupted_work();
  EXPECT_EQ(report.temporary_copies, 3u);
  EXPECT_FALSE(files.exists("watched/" + copy_name(dead)));
  EXPECT_FALSE(files.exists("dest/" + copy_name(dead)));
  EXPECT_FALSE(files.exists("src/" + copy_name(dead)));
  EXPECT_TRUE(files.exists("elsewhere/" + copy_name(dead)));
}

TEST_F(LoggedMoveTest, ACrossDeviceCopyFirstClearsStaleCopiesFromItsFolder) {
  add_rules({make_rule("Far", 1, {"pdf"}, "Far")});
  files.make_folder("Far");
  const pid_t dead = dead_pid();
  files.write("Far/" + copy_name(dead, 7), "left by a killed run");
  files.write("a.pdf", "a");
  g_source = files.path("a.pdf");
  g_source_error = EXDEV;
  util::forget_swept_folders_for_tests();  // an earlier test's folder may have had this inode
  auto moved = process_file(files.path("a.pdf"));
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  EXPECT_EQ(files.list("Far"), std::vector<std::string>{"a.pdf"});
}

}  // namespace
}  // namespace kavro::rules
