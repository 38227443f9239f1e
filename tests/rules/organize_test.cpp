/*
 * Runs files through the whole path from rule to move and checks the result on disk, in the
 * returned value and in the action log. resolve_destination() is tested alone with a fixed time;
 * the other tests store rules in the fixture's database, write files into its folder, and call
 * process_file() or manual_scan_folder(). A result of process_file() has three states that the
 * tests keep apart: an error, a success without a value when the file is left alone, and a success
 * with the rule and destination of the move. Rules and log rows belong to the fixture, so a test
 * that loops over rules has to clear them itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ignore/ignore.hpp"
#include "rules/rules.hpp"
#include "rules/rules_support.hpp"

namespace kavro::rules {
namespace {

using kavro::testing::DatabaseTest;
using kavro::testing::make_rule;
using Names = std::vector<std::string>;

// Whole seconds, rounded down, so that a value taken before and one taken after a move enclose the
// seconds written into its collision name.
int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ResolveDestination, PlaceholdersUseTheUtcDate) {
  using namespace std::chrono;
  const FileInfo file{"/d/Report.PDF", "Report.PDF", "pdf", 1};
  // One minute before midnight UTC: east of Greenwich the local date is already 5 July, so a
  // conversion to local time would show up as "2026-07-05".
  const auto late_evening = sys_days{2026y / 7 / 4} + 23h + 59min;
  // Month and day are padded to two digits. Placeholders are case-sensitive, and an unknown one
  // stays in the text as it is instead of failing or vanishing.
  const std::pair<std::string, std::string> cases[] = {
      {"Documents/{year}/{month}", "Documents/2026/07"},
      {"{year}-{month}-{day}", "2026-07-04"},
      {"/data/{extension}", "/data/pdf"},
      {"{filename}/{filename}", "Report.PDF/Report.PDF"},
      {"{unknown}/{YEAR}", "{unknown}/{YEAR}"},
      {"", ""},
  };
  for (const auto& [pattern, expected] : cases) {
    EXPECT_EQ(resolve_destination(pattern, file, late_evening), expected) << pattern;
  }
  // A file name holding a placeholder is not expanded again.
  const FileInfo tricky{"/d/{year}.txt", "{year}.txt", "txt", 1};
  // A second pass over the result would turn "{year}.txt" into "2026.txt".
  EXPECT_EQ(resolve_destination("{filename}", tricky, late_evening), "{year}.txt");
}

class OrganizeTest : public DatabaseTest {};

TEST_F(OrganizeTest, MovesIntoTheResolvedFolderAndLogsIt) {
  // The first destination is relative and is resolved against the folder that holds the file; the
  // second is absolute and is used as it stands.
  add_rules({make_rule("Documents", 2, {"pdf"}, "Documents/{year}"),
             make_rule("Absolute", 3, {"txt"}, files.path("abs/{extension}"))});
  files.write("a.pdf", "pdf");
  files.write("b.txt", "txt");
  // The expected year comes from the same function, with its default time, so the test does not
  // depend on the year in which it runs.
  const std::string year = resolve_destination("{year}", FileInfo{});

  auto moved = process_file(files.path("a.pdf"));
  ASSERT_TRUE(moved.has_value()) << moved.error();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->rule.name, "Documents");
  EXPECT_EQ((*moved)->destination, files.path("Documents/" + year + "/a.pdf"));
  EXPECT_EQ(files.read("Documents/" + year + "/a.pdf"), "pdf");

  auto absolute = process_file(files.path("b.txt"));
  ASSERT_TRUE(absolute.has_value() && absolute->has_value());
  EXPECT_EQ((*absolute)->destination, files.path("abs/txt/b.txt"));

  const auto written = logs();
  ASSERT_EQ(written.size(), 2u);
  // The rows are told apart by file name, so the test does not rely on the order in which logs()
  // returns them.
  const auto& log = written.back().file_name == "a.pdf" ? written.back() : written.front();
  EXPECT_EQ(log.source_path, files.path("a.pdf"));
  EXPECT_EQ(log.destination_path, files.path("Documents/" + year + "/a.pdf"));
  EXPECT_EQ(log.action, "move");
  EXPECT_EQ(log.file_name, "a.pdf");
  // The type is the name of the rule, neither the extension "pdf" nor the resolved folder with its
  // year.
  EXPECT_EQ(log.file_type, "Documents");
  EXPECT_FALSE(log.undone);
}

TEST_F(OrganizeTest, TakenNamesGetTheCollisionNameAndNothingIsReplaced) {
  add_rules({make_rule("All", 1, {"*"}, "out")});
  struct Case {
    std::string name;
    std::string prefix;
    std::string suffix;
  };
  // The seconds go between stem and extension, and the extension is written in lower case:
  // "photo.JPG" taken at second 1700000000 becomes "photo_1700000000.jpg". Just the last extension
  // is split off, and a name without one still gets the final dot, as in "README_1700000000.".
  const Case cases[] = {
      {"report.pdf", "report_", ".pdf"},
      {"photo.JPG", "photo_", ".jpg"},
      {"archive.tar.gz", "archive.tar_", ".gz"},
      {"README", "README_", "."},
  };
  for (const auto& c : cases) {
    files.write("out/" + c.name, "old");
    files.write(c.name, "new");
    const int64_t before = unix_seconds();
    auto moved = process_file(files.path(c.name));
    const int64_t after = unix_seconds();
    ASSERT_TRUE(moved.has_value() && moved->has_value()) << c.name;
    const std::string destination = (*moved)->destination;
    bool in_window = false;
    // The clock may tick while the file is moved, so a name made from any second between the two
    // readings is accepted.
    for (int64_t s = before; s <= after; ++s) {
      in_window |= destination == files.path("out/" + c.prefix + std::to_string(s) + c.suffix);
    }
    EXPECT_TRUE(in_window) << destination;
    EXPECT_EQ(files.read("out/" + c.name), "old");
    EXPECT_EQ(kavro::testing::TestFolder::read_file(destination), "new");
  }
}

TEST_F(OrganizeTest, TakenCollisionNameTriesNumberedNames) {
  add_rules({make_rule("All", 1, {"*"}, "out")});
  files.write("out/a.txt", "first");
  // The first of these takes the plain collision name. The next ones, if they arrive within the
  // same second, find that name taken as well and need yet another.
  Names contents = {"second", "third", "fourth"};
  for (const auto& content : contents) {
    files.write("a.txt", content);
    auto moved = process_file(files.path("a.txt"));
    ASSERT_TRUE(moved.has_value() && moved->has_value()) << moved.error();
  }
  // Same second or not: four distinct files, none lost.
  std::multiset<std::string> found;
  // Contents are compared instead of names, because the names depend on how many moves fell into
  // one second. A replaced file would be missing from the set.
  for (const auto& name : files.list("out")) found.insert(files.read("out/" + name));
  EXPECT_EQ(found, (std::multiset<std::string>{"first", "second", "third", "fourth"}));
}

TEST_F(OrganizeTest, DanglingLinkAtTheTargetCountsAsTaken) {
  add_rules({make_rule("All", 1, {"*"}, "out")});
  files.make_folder("out");
  // A check that follows links would report this name as free, since the link's target does not
  // exist, and a plain rename would then replace the link.
  ASSERT_EQ(::symlink("/nonexistent", files.path("out/a.txt").c_str()), 0);
  files.write("a.txt", "x");
  auto moved = process_file(files.path("a.txt"));
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  EXPECT_NE((*moved)->destination, files.path("out/a.txt"));
  struct stat status {};
  // lstat() looks at the link itself; stat() would fail here for want of a target.
  ASSERT_EQ(::lstat(files.path("out/a.txt").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
}

TEST_F(OrganizeTest, DestinationInTheFilesOwnFolderLeavesItAlone) {
  struct Case {
    std::string destination;
    std::string file;
  };
  // Five spellings of the file's own folder. "{extension}" becomes empty for README, which has no
  // extension, and so means the same as "". Taken as a normal move, the file would collide with
  // itself and be renamed.
  const Case cases[] = {
      {"", "a.txt"},
      {".", "a.txt"},
      {"{extension}", "README"},
      {files.path(), "a.txt"},
      {files.path() + "/", "a.txt"},
  };
  for (const auto& c : cases) {
    // Every rule here matches all names with the same priority, so one left from an earlier round
    // could be applied in place of the one under test.
    ASSERT_TRUE(db::delete_all_rules().has_value());
    add_rules({make_rule("Here", 1, {"*"}, c.destination)});
    files.write(c.file, "stay");
    auto result = process_file(files.path(c.file));
    ASSERT_TRUE(result.has_value()) << c.destination;
    EXPECT_FALSE(result->has_value()) << c.destination;
    EXPECT_EQ(files.read(c.file), "stay");
    std::filesystem::remove(files.path(c.file));
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(OrganizeTest, OutcomesWithoutAMove) {
  files.write("keep.me", "x");
  ASSERT_TRUE(ignore::save_kavroignore(files.path(), {"keep.me"}).has_value());
  files.write("plain.txt", "x");

  // No rule is stored yet, so even a readable file ends in an error. That differs from a file
  // skipped on purpose, which is a success without a value.
  EXPECT_EQ(process_file(files.path("plain.txt")).error(), "No matching rule");
  // The write test runs before the metadata is read and quietly skips a missing file. With it
  // switched off, the same path gets as far as the metadata and reports the error.
  set_lock_check(false);
  EXPECT_EQ(process_file(files.path("gone.txt")).error(), "Cannot read file metadata");
  set_lock_check(true);
  EXPECT_FALSE(process_file(files.path("gone.txt"))->has_value());  // the write test skips it

  // "keep.me" would be moved by the "*" rule, so its staying shows that the ignore list has its
  // effect. An "ignore" rule ends the search as well: "plain.txt" does not go on to the "*" rule.
  add_rules({make_rule("Skip", 1, {"txt"}, "skip", "ignore"),
             make_rule("Copy", 2, {"bin"}, "copies", "copy"), make_rule("All", 3, {"*"}, "out")});
  EXPECT_FALSE(process_file(files.path("plain.txt"))->has_value());
  EXPECT_FALSE(process_file(files.path("keep.me"))->has_value());
  files.write("data.bin", "x");
  EXPECT_EQ(process_file(files.path("data.bin")).error(), "Unknown action: copy");
  // Neither the unknown action nor the "ignore" action may leave a destination folder behind.
  EXPECT_FALSE(files.exists("copies"));
  EXPECT_FALSE(files.exists("skip"));
  EXPECT_TRUE(logs().empty());
  // The length argument keeps the NUL byte in the path. System calls would stop at it and see the
  // path of "a", so such a path must end in an error, not in a skip.
  EXPECT_FALSE(process_file(files.path("a") + std::string("\0b", 2)).has_value());
}

// The move is tried before the destination folder is made: a folder that cannot be made must
// still fail with the folder's error, and a missing one must still be made.
TEST_F(OrganizeTest, DestinationFolderIsMadeOrItsErrorReported) {
  add_rules({make_rule("Text", 1, {"txt"}, "sorted/{extension}"),
             make_rule("All", 2, {"*"}, "blocked/x")});
  files.write("blocked", "a file where a folder should be");
  files.write("a.txt", "text");
  files.write("b.bin", "data");
  auto made = process_file(files.path("a.txt"));
  ASSERT_TRUE(made.has_value() && made->has_value()) << made.error();
  EXPECT_EQ(files.read("sorted/txt/a.txt"), "text");
  // "blocked" is a regular file, so "blocked/x" cannot be created below it. The message is the
  // system's text for ENOTDIR, and both files keep their content.
  auto refused = process_file(files.path("b.bin"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not a directory");
  EXPECT_EQ(files.read("b.bin"), "data");
  EXPECT_EQ(files.read("blocked"), "a file where a folder should be");
  // The one row belongs to "a.txt"; the refused move leaves none.
  EXPECT_EQ(logs().size(), 1u);
}

TEST_F(OrganizeTest, HostileNamesMoveOrFailClearly) {
  add_rules({make_rule("All", 1, {"*"}, "out")});
  const std::string longest = std::string(251, 'n') + ".txt";  // 255 bytes
  // Both names are legal on Linux, where a name may hold a newline and be up to 255 bytes long on
  // common file systems. With the destination free they must arrive unchanged.
  for (const std::string& name : {std::string("line\nbreak.txt"), longest}) {
    files.write(name, "first");
    auto moved = process_file(files.path(name));
    ASSERT_TRUE(moved.has_value() && moved->has_value()) << moved.error();
    EXPECT_EQ((*moved)->destination, files.path("out/" + name));
  }
  // The collision name of a 255-byte name is made to fit by shortening the stem: nothing lost.
  files.write(longest, "second");
  auto moved = process_file(files.path(longest));
  ASSERT_TRUE(moved.has_value() && moved->has_value()) << moved.error();
  const std::string name = std::filesystem::path((*moved)->destination).filename().string();
  EXPECT_EQ(name.size(), 255u) << name;
  // The ending takes 15 bytes: the underscore, ten digits of seconds and ".txt". That leaves 240
  // of the 251 letters, and 240 + 15 uses the limit of 255 in full.
  EXPECT_TRUE(name.starts_with(std::string(255 - 15, 'n') + "_")) << name;  // "_S.txt"
  EXPECT_EQ(kavro::testing::TestFolder::read_file((*moved)->destination), "second");
  EXPECT_EQ(files.read("out/" + longest), "first");
}

TEST_F(OrganizeTest, WriteTestSkipsWhatCannotBeOpenedWithoutBlocking) {
  add_rules({make_rule("All", 1, {"*"}, "out")});
  // No reader on the FIFO: a blocking open for writing would hang here for ever.
  ASSERT_EQ(::mkfifo(files.path("pipe").c_str(), 0600), 0);
  // The "*" rule matches the pipe too, so it stays because of the write test and not for lack of a
  // rule. The skip is a success without a value, not an error.
  EXPECT_FALSE(process_file(files.path("pipe"))->has_value());
  EXPECT_TRUE(files.exists("pipe"));
}

TEST_F(OrganizeTest, NameThatIsNotValidUtf8StaysWithAMessage) {
  add_rules({make_rule("All", 1, {"*"}, "out")});
  // The byte 0xFF cannot occur in valid UTF-8. Linux accepts it in a file name all the same, so
  // such files do turn up.
  files.write("bad\xff.txt", "x");
  ::testing::internal::CaptureStderr();
  auto result = process_file(files.path("bad\xff.txt"));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(files.exists("bad\xff.txt"));
  EXPECT_NE(printed.find("[rules] leaving a file whose name is not valid UTF-8: "),
            std::string::npos)
      << printed;
  // The message shows U+FFFD in place of the bad byte, so what is printed is itself valid UTF-8.
  EXPECT_NE(printed.find("bad\xef\xbf\xbd.txt"), std::string::npos);
}

TEST_F(OrganizeTest, AMoveWhoseRowCannotBeWrittenDoesNotHappen) {
  add_rules({make_rule("All", 1, {"*"}, "out")});
  // The table is dropped after the rule is stored: the rule is still found and the move gets under
  // way, but its row cannot be inserted.
  ASSERT_TRUE(db::with_connection([](db::Connection& c) -> Result<int64_t> {
                return c.execute("DROP TABLE action_logs");
              }).has_value());
  files.write("a.txt", "x");
  auto moved = process_file(files.path("a.txt"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_NE(moved.error().find("Cannot record the move in the action log: "), std::string::npos)
      << moved.error();
  // The database's own message, which names the table, must be passed on behind the general text.
  EXPECT_NE(moved.error().find("action_logs"), std::string::npos) << moved.error();
  // With no row there would be no record of where the file went, so it has to be at its source and
  // nowhere else once the call returns.
  EXPECT_TRUE(files.exists("a.txt"));
  EXPECT_FALSE(files.exists("out/a.txt"));
}

TEST_F(OrganizeTest, MovesAcrossFileSystemsLogLikeARename) {
  struct stat shm {};
  struct stat here {};
  ASSERT_EQ(::stat(files.path().c_str(), &here), 0);
  // Different device numbers prove that a rename between the two folders fails with EXDEV, which
  // is what forces a copy. access() returns 0 when writing is allowed, so any other value skips
  // the test.
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK)) {
    GTEST_SKIP() << "/dev/shm is not a separate writable file system";
  }
  kavro::testing::TestFolder other("/dev/shm");
  add_rules({make_rule("Far", 1, {"*"}, other.path("{extension}"))});
  files.write("a.pdf", "far away");
  auto moved = process_file(files.path("a.pdf"));
  ASSERT_TRUE(moved.has_value() && moved->has_value()) << moved.error();
  // The caller sees no difference from a rename: the folder is made, the source is gone, and there
  // is one row with the final path, not that of a temporary copy.
  EXPECT_EQ((*moved)->destination, other.path("pdf/a.pdf"));
  EXPECT_EQ(other.read("pdf/a.pdf"), "far away");
  EXPECT_FALSE(files.exists("a.pdf"));
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs().front().destination_path, other.path("pdf/a.pdf"));
}

class ScanTest : public DatabaseTest {};

TEST_F(ScanTest, SkipsFoldersFiltersHiddenFilesAndReportsMoves) {
  add_rules({make_rule("Documents", 1, {"pdf"}, "Documents"),
             make_rule("Skip", 2, {"skip"}, "x", "ignore")});
  files.make_folder("sub");
  files.write(".hidden", "h");
  files.write("movie.part", "p");
  files.write("a.pdf", "a");
  files.write("b.pdf", "b");
  files.write("c.skip", "c");
  files.write("d.odd", "d");
  files.write("e.pdf", "e");
  // Saving the list creates ".kavroignore" in the scanned folder, which is why that file is among
  // the hidden ones reported below.
  ASSERT_TRUE(ignore::save_kavroignore(files.path(), {"e.pdf"}).has_value());
  ASSERT_EQ(::symlink(files.path("b.pdf").c_str(), files.path("link.pdf").c_str()), 0);

  ::testing::internal::CaptureStderr();
  auto scanned = manual_scan_folder(files.path());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned.has_value()) << scanned.error();

  std::set<std::string> moved_names;
  for (const auto& [name, rule, destination] : *scanned) {
    moved_names.insert(name);
    EXPECT_EQ(rule, "Documents");
    EXPECT_EQ(destination, files.path("Documents/" + name));
  }
  // The set is not compared as a whole because of "link.pdf": it dangles as soon as "b.pdf" has
  // been moved, so its fate depends on the order in which the folder is listed.
  EXPECT_TRUE(moved_names.count("a.pdf") && moved_names.count("b.pdf"));
  // Each line is searched for separately, since the listing order is not fixed. The error for
  // "d.odd" is printed and the scan still succeeds, so one file without a rule does not stop the
  // others.
  const Names lines = {
      "[manual_scan] ignoring system/hidden/temp file: .hidden\n",
      "[manual_scan] ignoring system/hidden/temp file: movie.part\n",
      "[manual_scan] ignoring system/hidden/temp file: .kavroignore\n",
      "[manual_scan] ignoring due to .kavroignore: e.pdf\n",
      "[manual_scan] no matching rule or skipped: c.skip\n",
      "[manual_scan] error processing d.odd: No matching rule\n",
      "[manual_scan] organized: a.pdf -> " + files.path("Documents/a.pdf") + " (Documents)\n",
  };
  for (const auto& line : lines) EXPECT_NE(printed.find(line), std::string::npos) << line;
  // Subfolders are passed over without any message, and their content is not scanned.
  EXPECT_EQ(printed.find("sub"), std::string::npos);
  EXPECT_TRUE(files.exists("sub"));
  EXPECT_TRUE(files.exists("e.pdf"));
}

TEST_F(ScanTest, FolderThatCannotBeListedFails) {
  auto scanned = manual_scan_folder(files.path("missing"));
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error(), "No such file or directory");
  files.write("plain", "x");
  // A regular file is refused with the text for ENOTDIR, not treated as a folder without entries.
  EXPECT_EQ(manual_scan_folder(files.path("plain")).error(), "Not a directory");
}

TEST_F(ScanTest, TwoThreadsOrganizingSameNamedFilesLoseNothing) {
  add_rules({make_rule("All", 1, {"*"}, files.path("dest"))});
  constexpr int kFiles = 150;
  const Names sources = {"one", "two"};
  std::multiset<std::string> expected;
  for (const auto& source : sources) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string content = source + "-" + std::to_string(i);
      // For i = 37 the name is "f7-3.txt". The 150 names of one source are distinct and the other
      // source has the same ones, so each name in "dest" is wanted twice, while the contents, such
      // as "one-37", stay unique.
      files.write(source + "/f" + std::to_string(i % 10) + "-" + std::to_string(i / 10) + ".txt",
                  content);
      expected.insert(content);
    }
  }
  // Both threads also race for the same ten short names inside "dest".
  std::vector<std::thread> threads;
  // Both threads add to this counter, hence the atomic.
  std::atomic<size_t> reported{0};
  ::testing::internal::CaptureStderr();
  // The capture redirects stderr for the whole process, so it is started once before the threads
  // and ended after they are joined, not inside each of them.
  for (const auto& source : sources) {
    threads.emplace_back([&, source] {
      auto scanned = manual_scan_folder(files.path(source));
      if (scanned) reported += scanned->size();
    });
  }
  // The folder and the log are complete only after both threads have ended, and the lambdas use
  // local variables by reference until then.
  for (auto& thread : threads) thread.join();
  (void)::testing::internal::GetCapturedStderr();
  std::multiset<std::string> found;
  for (const auto& name : files.list("dest")) found.insert(files.read("dest/" + name));
  EXPECT_EQ(found, expected);
  // Moves reported, files found and rows logged must all come to 300. A replaced file would lower
  // the second number, and a move without its row the third.
  EXPECT_EQ(reported.load(), expected.size());
  EXPECT_EQ(logs().size(), expected.size());
}

}  // namespace
}  // namespace kavro::rules
