// A move and its log row as one unit: the row names the target before the file moves, a move
// that does not happen leaves no row, a row that cannot be written stops the move, and the
// start-up settles what a killed process left marked.
#include "rules/logged_move.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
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

// The names the user's file was parked under on its way.
std::vector<std::string> g_parked;

int parking_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                      unsigned int flags) {
  if (last_part(newpath).ends_with(".parked")) g_parked.push_back(last_part(newpath));
  return watching_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

TEST_F(LoggedMoveTest, TheSourceIsParkedUnderTheTieOfItsRow) {
  struct Case {
    const char* what;
    int rename_error;  // of the plain rename of the user's file
  } cases[] = {
      {"across file systems: the copy in place", EXDEV},
      {"no RENAME_NOREPLACE: the link made", EINVAL},
  };
  add_rules({make_rule("Docs", 1, {"pdf"}, "Docs")});
  seam_.calls().renameat2 = parking_renameat2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db::clear_logs());
    std::filesystem::remove_all(files.path("Docs"));
    files.write("a.pdf", c.what);
    g_parked.clear();
    g_source = files.path("a.pdf");
    g_source_error = c.rename_error;

    auto moved = process_file(files.path("a.pdf"));
    ASSERT_TRUE(moved.has_value() && moved->has_value());
    auto rows = db::get_undoable_logs();
    ASSERT_TRUE(rows && rows->size() == 1u);
    // Only the start-up of a killed process can tell the row's parked file by this tie.
    ASSERT_EQ(g_parked.size(), 1u);
    const auto tie = util::parked_tie_of(g_parked[0]);
    ASSERT_TRUE(tie.has_value()) << g_parked[0];
    EXPECT_TRUE(tie->starts_with(std::to_string(std::get<0>((*rows)[0])) + "-m")) << *tie;
    EXPECT_EQ(files.list(), (std::vector<std::string>{"Docs"}));
    EXPECT_EQ(files.read("Docs/a.pdf"), c.what);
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
  EXPECT_EQ(report.count(false, Settled::kMade), 1u);
  EXPECT_EQ(report.count(false, Settled::kNotMade), 1u);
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

TEST_F(LoggedMoveTest, QuittingClearsTheMarksOfTheMovesThatReturnedAndOfNoOthers) {
  add_rules({make_rule("Docs", 1, {"pdf"}, "Docs")});
  files.write("a.pdf", "a");
  files.write("b.pdf", "b");
  files.write("c.pdf", "c");
  OrganizePass finished;
  ASSERT_EQ(organize_file(files.path("b.pdf"), finished).outcome, FileOutcome::kMoved);
  finished.finish();
  OrganizePass pass;
  ASSERT_EQ(organize_file(files.path("a.pdf"), pass).outcome, FileOutcome::kMoved);
  // The row of a move about to happen, written with its batch.
  db::ActionLog log;
  log.source_path = files.path("c.pdf");
  log.destination_path = files.path("Docs/c.pdf");
  log.action = "move";
  log.file_name = "c.pdf";
  log.file_type = "Docs";
  const int64_t about_to_move = pass.log_moves({log}, {}).value().at(0);

  settle_returned_moves(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto rows = marked();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, about_to_move);
  EXPECT_EQ(undoable(), 2u);
}

// ---- Start-up ---------------------------------------------------------------------------------

// A file's time well before any test ran, so that a file written during the test (a new download)
// never has the recorded time.
void make_old(const std::string& path) {
  const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

// What stands at a path: "" for nothing, "<link>", "<folder>", "<fifo>", "<empty>", or the
// content of a regular file.
std::string state_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "";
  if (S_ISLNK(status.st_mode)) return "<link>";
  if (S_ISDIR(status.st_mode)) return "<folder>";
  if (S_ISFIFO(status.st_mode)) return "<fifo>";
  if (status.st_size == 0) return "<empty>";
  return kavro::testing::TestFolder::read_file(path);
}

class RecoveryTest : public DatabaseTest {
 protected:
  static db::ActionLog row_for(const std::string& source, const std::string& destination) {
    db::ActionLog log;
    log.timestamp =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    log.source_path = source;
    log.destination_path = destination;
    log.action = "move";
    log.file_name = "f";
    log.file_type = "Docs";
    return log;
  }
  int64_t marked_move(const std::string& source, const std::string& destination,
                      const std::optional<db::FileIdentity>& identity = std::nullopt,
                      int64_t token = 12345) {
    auto id = db::log_intended_move(row_for(source, destination), token, identity);
    EXPECT_TRUE(id.has_value());
    return id.value_or(-1);
  }
  int64_t marked_undo(const std::string& source, const std::string& destination,
                      const std::optional<db::FileIdentity>& identity = std::nullopt) {
    auto id = db::log_action(row_for(source, destination));
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(db::with_connection([&](db::Connection& c) {
                  return db::mark_undo_in_flight(c, *id, identity);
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

// What a row becomes for each way it was settled: a move made keeps its row (an undo made marks
// it undone), a move not made loses it (an undo not made can be undone again).
std::string row_after(bool undo, Settled settled) {
  switch (settled) {
    case Settled::kLinkFinished:
    case Settled::kMade:
    case Settled::kMadeBeside:
      return undo ? "undone" : "undoable";
    case Settled::kNotMade:
    case Settled::kCopyRemoved:
    case Settled::kOtherKept:
      return undo ? "undoable" : "gone";
    case Settled::kNothingKnown:
      return "undoable";
    case Settled::kUnresolved:
    case Settled::kDeferred:
      break;
  }
  return "marked";
}

// Each case arranges the two names of a move: `from`, where the move takes the file (an
// organizing move's source, an undo's destination), and `to`, where it puts it. It answers the
// identity the row records (absent: a row of an older version).
using Arrange =
    std::function<std::optional<db::FileIdentity>(const std::string& from, const std::string& to)>;

std::optional<db::FileIdentity> recorded_file(const std::string& from) {
  write_file(from, "mine");
  make_old(from);
  return file_identity(from);
}

// What a killed move left parked once its row was written: it renames what stands at `from` to
// `parked`, the name the move gives it, and may change the world after that.
using Park = std::function<void(const std::string& from, const std::string& parked)>;

void park(const std::string& from, const std::string& parked) {
  ASSERT_EQ(::rename(from.c_str(), parked.c_str()), 0) << from;
}

// Puts a newer file at `path` by rename, as an editor saves or `mv newer path` does.
void rename_over(const std::string& path, const std::string& content) {
  write_file(path + ".new", content);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0) << path;
}

// The names in `folder` that start with ".kavro-".
std::vector<std::string> hidden_names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".kavro-")) names.push_back(name);
  }
  return names;
}

TEST_F(RecoveryTest, EachMarkedRowIsSettledByTheIdentityOfWhatStandsAtItsNames) {
  const auto link = [](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
  };
  struct Case {
    const char* what;
    Arrange arrange;
    const char* from_after;
    const char* to_after;
    Settled settled;
    // Run once the row is written: what the move had parked when it was killed.
    Park parked = nullptr;
    // What stands at "f (1).pdf" beside "from" afterwards: a parked file kept under a visible
    // name, with one line saying so.
    const char* beside_after = "";
  } cases[] = {
      {"the link made, its unlink not yet",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         EXPECT_EQ(::link(from.c_str(), to.c_str()), 0);
         return file;
       },
       "", "mine", Settled::kLinkFinished},
      {"renamed",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         std::filesystem::rename(from, to);
         return file;
       },
       "", "mine", Settled::kMade},
      {"renamed, and a new download of the name",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         std::filesystem::rename(from, to);
         write_file(from, "newer");
         return file;
       },
       "newer", "mine", Settled::kMade},
      {"renamed, and a link to it at the old name",
       [&](auto& from, auto& to) {
         auto file = recorded_file(from);
         std::filesystem::rename(from, to);
         link(to, from);
         return file;
       },
       "<link>", "mine", Settled::kMade},
      {"not made", [](auto& from, auto&) { return recorded_file(from); }, "mine", "",
       Settled::kNotMade},
      {"not made, a link at the target",
       [&](auto& from, auto& to) {
         auto file = recorded_file(from);
         link(from, to);
         return file;
       },
       "mine", "<link>", Settled::kNotMade},
      {"not made, a folder at the target",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         std::filesystem::create_directory(to);
         return file;
       },
       "mine", "<folder>", Settled::kNotMade},
      {"not made, a FIFO at the target",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         EXPECT_EQ(::mkfifo(to.c_str(), 0600), 0);
         return file;
       },
       "mine", "<fifo>", Settled::kNotMade},
      {"the copy in place, its source not yet removed",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "mine");
         return file;
       },
       "mine", "", Settled::kCopyRemoved},
      {"another file took the target",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "theirs");
         return file;
       },
       "mine", "theirs", Settled::kOtherKept},
      {"another file of the same size took the target",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "MINE");
         return file;
       },
       "mine", "MINE", Settled::kOtherKept},
      {"the move's own empty claim of the target",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "", 0600);
         return file;
       },
       "mine", "", Settled::kOtherKept},
      {"an empty file others may read at the target is not a claim",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "", 0644);
         return file;
       },
       "mine", "<empty>", Settled::kOtherKept},
      {"copied, its source removed",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "mine");
         std::filesystem::remove(from);
         return file;
       },
       "", "mine", Settled::kMadeBeside},
      {"copied, and a new download of the name",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "mine");
         std::filesystem::remove(from);
         write_file(from, "newer");
         return file;
       },
       "newer", "mine", Settled::kMadeBeside},
      {"copied, and a link to the copy at the old name",
       [&](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "mine");
         std::filesystem::remove(from);
         link(to, from);
         return file;
       },
       "<link>", "mine", Settled::kMadeBeside},
      {"copied, and the user's own copy put back",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "mine");
         std::filesystem::remove(from);
         write_file(from, "mine");
         return file;
       },
       "mine", "mine", Settled::kMadeBeside},
      {"copied, and a new file given the recorded inode number",
       [](auto& from, auto& to) {
         write_file(from, "mine");
         write_file(to, "mine");
         auto file = file_identity(from);
         file->mtime_ns -= 1'000'000'000;
         return file;
       },
       "mine", "mine", Settled::kMadeBeside},
      {"gone from both names (the target's disk not mounted)",
       [](auto& from, auto&) {
         auto file = recorded_file(from);
         std::filesystem::remove(from);
         return file;
       },
       "", "", Settled::kNothingKnown},
      {"a new download of the name, the target gone",
       [](auto& from, auto&) {
         auto file = recorded_file(from);
         std::filesystem::remove(from);
         write_file(from, "newer");
         return file;
       },
       "newer", "", Settled::kNothingKnown},
      {"gone from its source, another size at the target",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "changed since");
         std::filesystem::remove(from);
         return file;
       },
       "", "changed since", Settled::kNothingKnown},
      {"an older row: both names one file",
       [](auto& from, auto& to) {
         recorded_file(from);
         EXPECT_EQ(::link(from.c_str(), to.c_str()), 0);
         return std::optional<db::FileIdentity>();
       },
       "", "mine", Settled::kLinkFinished},
      {"an older row: only the source",
       [](auto& from, auto&) {
         recorded_file(from);
         return std::optional<db::FileIdentity>();
       },
       "mine", "", Settled::kNothingKnown},
      {"an older row: the same bytes at both names",
       [](auto& from, auto& to) {
         recorded_file(from);
         write_file(to, "mine");
         return std::optional<db::FileIdentity>();
       },
       "mine", "mine", Settled::kNothingKnown},
      {"an older row: a link at the source to the target",
       [&](auto& from, auto& to) {
         write_file(to, "mine");
         link(to, from);
         return std::optional<db::FileIdentity>();
       },
       "<link>", "mine", Settled::kNothingKnown},
      {"the copy in place, its source parked",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "mine");
         return file;
       },
       "", "mine", Settled::kMadeBeside, park},
      {"the link made, its source parked",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         EXPECT_EQ(::link(from.c_str(), to.c_str()), 0);
         return file;
       },
       "", "mine", Settled::kMade, park},
      {"the copy in place, its source parked, and a new download of the name",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "mine");
         return file;
       },
       "newer", "mine", Settled::kMadeBeside,
       [](auto& from, auto& parked) {
         park(from, parked);
         write_file(from, "newer");
       }},
      {"the source parked, its copy gone since",
       [](auto& from, auto&) { return recorded_file(from); }, "mine", "", Settled::kNotMade, park},
      {"the source parked, another file of its size at the target",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "MINE");
         return file;
       },
       "mine", "MINE", Settled::kOtherKept, park},
      {"the source parked, a link at the target",
       [&](auto& from, auto& to) {
         auto file = recorded_file(from);
         link(from, to);
         return file;
       },
       "mine", "<link>", Settled::kNotMade, park},
      {"the source parked, then rewritten in place with other bytes of its size",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "mine");
         return file;
       },
       "MINE", "mine", Settled::kMadeBeside,
       [](auto& from, auto& parked) {
         park(from, parked);
         write_file(parked, "MINE");
       }},
      {"a newer file renamed over the source, parked in its stead",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "mine");
         return file;
       },
       "newer", "mine", Settled::kMadeBeside,
       [](auto& from, auto& parked) {
         rename_over(from, "newer");
         park(from, parked);
       }},
      {"a newer file parked in its stead, and the name taken yet again",
       [](auto& from, auto& to) {
         auto file = recorded_file(from);
         write_file(to, "mine");
         return file;
       },
       "third", "mine", Settled::kMadeBeside,
       [](auto& from, auto& parked) {
         rename_over(from, "newer");
         park(from, parked);
         write_file(from, "third");
       },
       "newer"},
  };
  for (const bool undo : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(undo ? "undo: " : "move: ") + c.what);
      ASSERT_TRUE(db::clear_logs());
      std::filesystem::remove_all(files.path("in"));
      std::filesystem::remove_all(files.path("out"));
      files.make_folder("in");
      files.make_folder("out");
      const std::string source = files.path("in/f.pdf");
      const std::string destination = files.path("out/f.pdf");
      const std::string& from = undo ? destination : source;
      const std::string& to = undo ? source : destination;
      const auto identity = c.arrange(from, to);
      const int64_t id = undo ? marked_undo(source, destination, identity)
                              : marked_move(source, destination, identity);
      // The parked name carries the tie of the row's move, as its temporary copies do.
      const std::string from_folder = std::filesystem::path(from).parent_path().string();
      const std::string tie = undo ? undo_copy_tie(id) : std::to_string(id) + "-m12345";
      if (c.parked) c.parked(from, from_folder + "/.kavro-" + tie + "-0.parked");

      ::testing::internal::CaptureStderr();
      const RecoveryReport report = recover_interrupted_moves();
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(report.rows_checked(), 1u);
      EXPECT_EQ(report.count(undo, c.settled), 1u);
      EXPECT_EQ(state_of(from), c.from_after);
      EXPECT_EQ(state_of(to), c.to_after);
      EXPECT_EQ(row_state(id), row_after(undo, c.settled));
      // Nothing stays parked: each parked entry was removed or put back, and only the original
      // whose copy is in place was removed.
      EXPECT_EQ(hidden_names(from_folder), std::vector<std::string>{});
      EXPECT_EQ(report.parked_removed + report.parked_put_back, c.parked ? 1u : 0u);
      const std::string beside = from_folder + "/f (1).pdf";
      EXPECT_EQ(state_of(beside), c.beside_after);
      const std::string kept_line = "[recovery] another file took the name " + from +
                                    " while Kavro was not running; the file Kavro had set aside "
                                    "is kept as " +
                                    beside + "\n";
      EXPECT_EQ(said.find(kept_line) != std::string::npos, *c.beside_after != '\0') << said;
    }
  }
}

TEST_F(RecoveryTest, ALargeCopyIsComparedOffTheStart) {
  files.make_folder("in");
  files.make_folder("out");
  const std::string source = files.path("in/f.pdf");
  const std::string destination = files.path("out/f.pdf");
  const auto file = recorded_file(source);
  write_file(destination, "mine");
  const int64_t id = marked_move(source, destination, file);

  // Nothing left to compare at the start: the row goes to the background.
  const RecoveryReport started = recover_interrupted_moves(/*compare_bytes=*/3);
  EXPECT_EQ(started.count(false, Settled::kDeferred), 1u);
  const RecoveryReport settled = wait_for_background_recovery();
  EXPECT_EQ(settled.count(false, Settled::kCopyRemoved), 1u);
  EXPECT_EQ(row_state(id), "gone");
  EXPECT_EQ(state_of(source), "mine");
  EXPECT_EQ(state_of(destination), "");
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
  EXPECT_EQ(report.count(false, Settled::kUnresolved), 1u);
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

// The untied name of a temporary file of process `pid`, which a user's file may also have.
std::string copy_name(pid_t pid, int n = 0) {
  return ".kavro-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp";
}
std::string tied_name(const std::string& tie, int n = 0) {
  return ".kavro-" + tie + "-" + std::to_string(n) + ".tmp";
}
// A pass token of process `pid`, as a pass makes them.
int64_t token_of(pid_t pid) { return (static_cast<int64_t>(pid) << 32) | 1; }

TEST(TemporaryCopies, TheTieIsReadFromTheName) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {".kavro-12-m345-0.tmp", "12-m345"},      {".kavro-7-u-3.tmp", "7-u"},
      {".kavro-123-4.tmp", std::nullopt},  // a process id, no row
      {".kavro-12-m-0.tmp", std::nullopt},      {".kavro-12-x345-0.tmp", std::nullopt},
      {".kavro-12-m345-.tmp", std::nullopt},    {".kavro--m345-0.tmp", std::nullopt},
      {".kavro-12-m345-0.tmpx", std::nullopt},  {"kavro-12-m345-0.tmp", std::nullopt},
      {".kavro-12-m345-0-1.tmp", std::nullopt},
  };
  for (const auto& [name, tie] : cases) EXPECT_EQ(util::copy_tie_of(name), tie) << name;
  // A parked source's name carries the tie the same way; it is never read as a copy's (the
  // sweeps remove copies by their tie).
  const std::pair<const char*, std::optional<std::string>> parked[] = {
      {".kavro-12-m345-0.parked", "12-m345"},     {".kavro-7-u-3.parked", "7-u"},
      {".kavro-123-4.parked", std::nullopt},  // a process id, no row
      {".kavro-12-m345-0.parkedx", std::nullopt}, {".kavro-.parked", std::nullopt},
  };
  for (const auto& [name, tie] : parked) {
    EXPECT_EQ(util::parked_tie_of(name), tie) << name;
    EXPECT_EQ(util::copy_tie_of(name), std::nullopt) << name;
  }
  EXPECT_EQ(util::parked_tie_of(".kavro-12-m345-0.tmp"), std::nullopt);
}

TEST(TemporaryCopies, OnlyRegularFilesTiedToTheGivenRowsAreRemoved) {
  kavro::testing::TestFolder folder;
  const pid_t dead = dead_pid();
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {tied_name("5-m77"), true},
      {tied_name("5-m77", 1), true},
      {tied_name("6-u"), true},
      {tied_name("5-m78"), false},
      {tied_name("7-u"), false},
      {copy_name(dead, 1), false},
      {copy_name(::getpid()), false},
      {"report.tmp", false},
      // A parked source of the same move may be the user's only copy of the file.
      {".kavro-5-m77-0.parked", false},
      {".kavro-6-u-1.parked", false},
  };
  for (const auto& c : cases) folder.write(c.name, "partial");
  // Tied names that are not regular files are left alone.
  folder.make_folder(tied_name("5-m77", 2));
  ASSERT_EQ(
      ::symlink(folder.path("report.tmp").c_str(), folder.path(tied_name("5-m77", 3)).c_str()), 0);

  EXPECT_EQ(util::remove_tied_copies(folder.path(), {"5-m77", "6-u"}), 3u);
  for (const auto& c : cases) EXPECT_EQ(folder.exists(c.name), !c.removed) << c.name;
  EXPECT_TRUE(folder.exists(tied_name("5-m77", 2)));
  EXPECT_TRUE(folder.exists(tied_name("5-m77", 3)));
}

TEST(TemporaryCopies, ARememberedTieTakenUpAgainIsNoLongerSwept) {
  kavro::testing::TestFolder folder;
  util::forget_swept_folders_for_tests();
  util::remember_unfinished_ties({"9-u", "10-u"});
  for (const char* name : {".kavro-9-u-0.tmp", ".kavro-10-u-0.tmp"}) folder.write(name, "copy");
  // What the moves of both rows parked is never swept: the start settles it with its row.
  for (const char* name : {".kavro-9-u-1.parked", ".kavro-10-u-1.parked"}) {
    folder.write(name, "parked");
  }
  {
    // The row's undo runs again in this process: its copy is a live one.
    const util::CopyTie again("9-u");
    util::sweep_before_copy(AT_FDCWD, folder.path("target.pdf"));
  }
  EXPECT_EQ(folder.list(), (std::vector<std::string>{".kavro-10-u-1.parked", ".kavro-9-u-0.tmp",
                                                     ".kavro-9-u-1.parked"}));
  util::forget_swept_folders_for_tests();
}

TEST_F(RecoveryTest, TheStartRemovesOnlyTheCopiesOfItsOwnUnfinishedMoves) {
  util::forget_swept_folders_for_tests();
  const pid_t dead = dead_pid();
  RunningKavro other_kavro;
  RunningStranger stranger;
  // Give the stranger time to become "sleep".
  for (int i = 0; i < 200 && util::is_running_kavro(stranger.pid); ++i) ::usleep(5000);
  for (const char* sub : {"watched", "dest", "src", "live"}) files.make_folder(sub);
  ASSERT_TRUE(db::add_watched_folder(files.path("watched"), "silent"));
  files.write("watched/a.pdf", "a");
  const int64_t move = marked_move(files.path("watched/a.pdf"), files.path("dest/a.pdf"),
                                   file_identity(files.path("watched/a.pdf")), token_of(dead));
  files.write("dest/b.pdf", "b");
  const int64_t undo = marked_undo(files.path("src/b.pdf"), files.path("dest/b.pdf"),
                                   file_identity(files.path("dest/b.pdf")));
  // A move of a Kavro that still runs: its copy may be in progress.
  files.write("watched/c.pdf", "c");
  const int64_t live =
      marked_move(files.path("watched/c.pdf"), files.path("live/c.pdf"),
                  file_identity(files.path("watched/c.pdf")), token_of(other_kavro.pid));
  // A move of a process that runs but is no Kavro (its process id was given out again).
  files.write("watched/d.pdf", "d");
  const int64_t reused =
      marked_move(files.path("watched/d.pdf"), files.path("dest/d.pdf"),
                  file_identity(files.path("watched/d.pdf")), token_of(stranger.pid));
  const std::string move_copy =
      "dest/" + tied_name(std::to_string(move) + "-m" + std::to_string(token_of(dead)));
  const std::string reused_copy =
      "dest/" + tied_name(std::to_string(reused) + "-m" + std::to_string(token_of(stranger.pid)));
  const std::string undo_copy = "src/" + tied_name(std::to_string(undo) + "-u");
  const std::string live_copy =
      "live/" + tied_name(std::to_string(live) + "-m" + std::to_string(token_of(other_kavro.pid)));
  // Files of the user's that only look like copies: of a dead process, of another row, of a
  // move of another pass.
  const std::vector<std::string> kept = {
      "watched/" + copy_name(dead),
      "dest/" + copy_name(dead, 1),
      "dest/" + tied_name(std::to_string(move + 100) + "-m" + std::to_string(token_of(dead))),
      "dest/" + tied_name(std::to_string(move) + "-m" + std::to_string(token_of(dead) + 1)),
      "watched/" + tied_name(std::to_string(undo) + "-u"),
      live_copy,
  };
  for (const auto& name : kept) files.write(name, "the user's");
  for (const auto& name : {move_copy, undo_copy, reused_copy}) files.write(name, "half a copy");

  const RecoveryReport report = recover_interrupted_work();
  EXPECT_EQ(report.temporary_copies, 3u);
  for (const auto& name : {move_copy, undo_copy, reused_copy}) EXPECT_FALSE(files.exists(name));
  for (const auto& name : kept) EXPECT_EQ(files.read(name), "the user's") << name;
  EXPECT_EQ(report.count(false, Settled::kNotMade), 3u);
  EXPECT_EQ(report.count(true, Settled::kNotMade), 1u);
}

TEST_F(RecoveryTest, AParkedEntryThatNoUnfinishedMoveTiesStays) {
  RunningKavro other_kavro;
  files.make_folder("in");
  files.make_folder("out");
  // A move of a Kavro that still runs has its source parked: it may be checking it right now.
  const std::string source = files.path("in/f.pdf");
  const std::string destination = files.path("out/f.pdf");
  const auto file = recorded_file(source);
  write_file(destination, "mine");
  const int64_t token = token_of(other_kavro.pid);
  const int64_t live = marked_move(source, destination, file, token);
  const std::string live_parked =
      "in/.kavro-" + std::to_string(live) + "-m" + std::to_string(token) + "-0.parked";
  park(source, files.path(live_parked));
  // Parked names of no unfinished move: of a row not marked, of another pass, of a move without
  // a row (the process id only), and of an undo whose row is not marked.
  const std::vector<std::string> strangers = {
      "in/.kavro-" + std::to_string(live + 1) + "-m" + std::to_string(token) + "-0.parked",
      "in/.kavro-" + std::to_string(live) + "-m" + std::to_string(token + 1) + "-0.parked",
      "in/.kavro-" + std::to_string(dead_pid()) + "-0.parked",
      "out/.kavro-" + std::to_string(live) + "-u-0.parked",
  };
  for (const auto& name : strangers) files.write(name, "the user's");

  (void)recover_interrupted_work();
  EXPECT_EQ(files.read(live_parked), "mine");
  for (const auto& name : strangers) EXPECT_EQ(files.read(name), "the user's") << name;
}

TEST_F(LoggedMoveTest, ACopyClearsTheUnfinishedCopiesTheStartCouldNotReach) {
  util::forget_swept_folders_for_tests();
  add_rules({make_rule("Far", 1, {"pdf"}, "Far")});
  const pid_t dead = dead_pid();
  // A move into a folder that is not there at the start (its disk not plugged in).
  files.write("left.pdf", "left");
  db::ActionLog log;
  log.source_path = files.path("left.pdf");
  log.destination_path = files.path("Far/left.pdf");
  log.action = "move";
  log.file_name = "left.pdf";
  log.file_type = "Far";
  const int64_t token = token_of(dead);
  const int64_t id =
      db::log_intended_move(log, token, file_identity(files.path("left.pdf"))).value();
  (void)recover_interrupted_work();

  // Then the folder is back, with the copy of that move and files of the user's.
  const std::string unfinished = tied_name(std::to_string(id) + "-m" + std::to_string(token), 7);
  const std::vector<std::string> kept = {
      copy_name(dead, 7), tied_name(std::to_string(id + 1) + "-m" + std::to_string(token))};
  files.write("Far/" + unfinished, "left by a killed run");
  for (const auto& name : kept) files.write("Far/" + name, "the user's");
  files.write("a.pdf", "a");
  g_source = files.path("a.pdf");
  g_source_error = EXDEV;
  auto moved = process_file(files.path("a.pdf"));
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  std::vector<std::string> expected = {"a.pdf"};
  expected.insert(expected.end(), kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files.list("Far"), expected);
  util::forget_swept_folders_for_tests();
}

}  // namespace
}  // namespace kavro::rules
