/*
 * Checks how .kavroignore patterns match names, and how the file is loaded, saved and kept in
 * memory, using real files in a temporary folder. The matching tests call is_ignored over tables
 * of pattern lists and names and touch no disk. The fixture tests put a file, folder, FIFO or link
 * in place and then read it back through load_kavroignore, kept_kavroignore or the rules lookup.
 * Steps inside one test often share a single ignore file, so their order matters: each one starts
 * from what the step before left behind.
 */
#include "ignore/ignore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rules/rules.hpp"
#include "rules/test_folder.hpp"

namespace kavro::ignore {
namespace {

using kavro::testing::TestFolder;
using Patterns = std::vector<std::string>;

// One row of a matching table: ignored is the expected answer for name against the whole list,
// where a single matching pattern is enough.
struct MatchCase {
  Patterns patterns;
  std::string name;
  bool ignored;
};

TEST(IsIgnored, ThreeKindsOfPattern) {
  // One pattern of each kind. A plain name matches whatever its ASCII case ("thumbs.DB" matches
  // "Thumbs.db"), a star pattern is case-sensitive ("error.LOG" misses "*.log"), and a trailing
  // slash is dropped before a comparison that again ignores case ("BUILD" matches "build/").
  const Patterns mixed = {"Thumbs.db", "*.log", "build/"};
  const MatchCase cases[] = {
      {mixed, "thumbs.DB", true},
      {mixed, "error.log", true},
      {mixed, "error.LOG", false},
      {mixed, "BUILD", true},
      {mixed, "build.txt", false},
      {{"*"}, "anything at all", true},
      {{"**"}, "x", true},
      {{"report*"}, "report-final.pdf", true},
      {{"report*"}, "report", true},
      {{"report*"}, "Report.pdf", false},
      {{"report*"}, "my-report.pdf", false},
      {{"a*b"}, "ab", true},
      {{"a*b"}, "axxb", true},
      {{"a*b"}, "xab", false},
      {{"a*b"}, "abx", false},
      {{"*notes*"}, "notes", true},
      {{"*notes*"}, "my-notes-1.odt", true},
      {{"*notes*"}, "notes.txt", true},
      {{"*.txt"}, "a.txt", true},
      {{"*.txt"}, ".txt", true},
      {{"*.txt"}, "a.txt.bak", false},
      {{"a*b*c"}, "abc", true},
      {{"a*b*c"}, "a-b-c", true},
      {{"a*b*c"}, "acb", false},
      {{"ab*ab"}, "ab", false},
      {{"x*/"}, "X*", true},
      {{"x*/"}, "xyz", false},
      {{"Ä.txt"}, "ä.txt", false},
      {{""}, "", true},
      {{""}, "a", false},
      {{}, "a", false},
  };
  for (const auto& c : cases) {
    // The message shows just the first pattern of the list, and front() on an empty vector is
    // undefined, so the empty list gets its own text.
    EXPECT_EQ(is_ignored(c.name, c.patterns), c.ignored)
        << c.name << " against " << (c.patterns.empty() ? "<none>" : c.patterns.front());
  }
}

// The last piece of a pattern that does not end in "*" may occur earlier in the name too; the
// name is still ignored when it ends with it, as the user meant.
TEST(IsIgnored, LastPieceMatchesAtTheEndOfTheName) {
  // For "*.txt" against "a.txt.txt", a leftmost search finds ".txt" at index 1 and leaves four
  // characters over. The match has to use the one at index 5, which reaches the end of the name.
  const MatchCase cases[] = {
      {{"*.txt"}, "a.txt.txt", true},  {{"*.log"}, "app.log.1.log", true},
      {{"*e"}, "executable", true},    {{"*e"}, "exec", false},
      {{"a*.log"}, "a.log.log", true}, {{"a*b*c"}, "abcbc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ignored(c.name, c.patterns), c.ignored) << c.name;
  }
}

class IgnoreFileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a folder
  // that could not be made.
  void SetUp() override { ASSERT_TRUE(folder.ok()); }
  TestFolder folder;
};

TEST_F(IgnoreFileTest, LoadingDropsCommentsBlanksAndLineEnds) {
  struct Case {
    const char* what;
    std::string content;
    Patterns expected;
  };
  // All rows are written to the same file in turn, so each load must also notice that the content
  // has just changed. In the last row the valid line "a.txt" is lost too: one invalid byte
  // sequence rejects the whole file, not just its line.
  const Case cases[] = {
      {"blanks and comments", "  *.log \t\n\n# a comment\n   # indented comment\n", {"*.log"}},
      {"windows line ends", "# Kavro\r\na.txt\r\nb.txt\r\n", {"a.txt", "b.txt"}},
      {"no final line feed", "a\nb", {"a", "b"}},
      {"hash file name is a comment", "#notes.txt\n", {}},
      {"duplicates kept", "a\na\n", {"a", "a"}},
      {"unicode white space trimmed", "\u3000x.pdf\u00a0\n", {"x.pdf"}},
      {"invalid UTF-8 ignores nothing", "a.txt\n\xff\xfe\n", {}},
  };
  for (const auto& c : cases) {
    folder.write(".kavroignore", c.content);
    EXPECT_EQ(load_kavroignore(folder.path()), c.expected) << c.what;
  }
}

TEST_F(IgnoreFileTest, LoadingGivesNothingForMissingOrSpecialFiles) {
  EXPECT_TRUE(load_kavroignore(folder.path()).empty());
  EXPECT_TRUE(load_kavroignore(folder.path("missing-folder")).empty());
  folder.make_folder(".kavroignore");
  EXPECT_TRUE(load_kavroignore(folder.path()).empty());
  // The folder has to go first, because mkfifo fails when the name is already taken.
  std::filesystem::remove(folder.path(".kavroignore"));
  // A FIFO must neither block the reader nor count as patterns.
  ASSERT_EQ(::mkfifo(folder.path(".kavroignore").c_str(), 0600), 0);
  EXPECT_TRUE(load_kavroignore(folder.path()).empty());
}

TEST_F(IgnoreFileTest, SavingWritesTheHeaderAndOneLinePerPattern) {
  ASSERT_TRUE(save_kavroignore(folder.path(), {"a", "b"}).has_value());
  EXPECT_EQ(folder.read(".kavroignore"), std::string(kHeader) + "a\nb\n");
  EXPECT_EQ(load_kavroignore(folder.path()), (Patterns{"a", "b"}));

  // An empty list still writes the file, with the header alone, replacing the two patterns saved
  // before.
  ASSERT_TRUE(save_kavroignore(folder.path(), {}).has_value());
  EXPECT_EQ(folder.read(".kavroignore"), std::string(kHeader));
  EXPECT_EQ(std::string(kHeader).substr(0, 21), "# Kavro ignore rules\n");

  // Patterns are written as given: the empty one becomes a blank line and "x\ny" becomes two
  // lines. Loading this file would therefore not return the same list.
  ASSERT_TRUE(save_kavroignore(folder.path(), {"", "x\ny"}).has_value());
  EXPECT_EQ(folder.read(".kavroignore"), std::string(kHeader) + "\nx\ny\n");
  EXPECT_EQ(folder.list(), Patterns{".kavroignore"});  // no temporary file left

  // A save must keep the permission bits of the file it replaces. The mask 07777 below removes the
  // file type from st_mode, so 0600 can be compared directly.
  ASSERT_EQ(::chmod(folder.path(".kavroignore").c_str(), 0600), 0);
  ASSERT_TRUE(save_kavroignore(folder.path(), {"c"}).has_value());
  struct stat status {};
  ASSERT_EQ(::stat(folder.path(".kavroignore").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(IgnoreFileTest, ReadersNeverSeeAPartialSave) {
  const Patterns small = {"a"};
  Patterns large;
  // Two thousand lines make a save large enough for a partly written file to be seen. Such a
  // reading would equal neither list, and neither would an empty one.
  for (int i = 0; i < 2000; ++i) large.push_back("pattern-" + std::to_string(i) + ".txt");
  ASSERT_TRUE(save_kavroignore(folder.path(), small).has_value());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write the large list and odd rounds the small one, so each save changes the
    // content.
    for (int i = 0; i < 200; ++i) (void)save_kavroignore(folder.path(), i % 2 ? small : large);
    done = true;
  });
  // Mismatches are counted and checked after the join. Leaving the test early while the thread is
  // still joinable would end the process through std::terminate.
  int bad = 0;
  while (!done) {
    const Patterns seen = load_kavroignore(folder.path());
    if (seen != small && seen != large) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(folder.list(), Patterns{".kavroignore"});
}

// Anyone who may write to a folder can plant a link named .kavroignore there; saving must not
// follow it to overwrite a file elsewhere, nor block on a FIFO.
TEST_F(IgnoreFileTest, SavingRefusesALinkOrASpecialFileInThePlaceOfTheIgnoreFile) {
  struct Case {
    const char* what;
    std::string error_start;
    bool fifo;
    std::string link_to;  // inside the test folder; empty for no link
  };
  const Case cases[] = {
      {"a link to another file", "Not writing through a symbolic link: ", false, "victim"},
      {"a link to nothing", "Not writing through a symbolic link: ", false, "nowhere"},
      {"a FIFO", "Not a regular file: ", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, since all of them put something different under the same
    // name.
    TestFolder scratch;
    scratch.write("victim", "precious");
    const std::string ignore_file = scratch.path(".kavroignore");
    if (!c.link_to.empty()) {
      ASSERT_EQ(::symlink(scratch.path(c.link_to).c_str(), ignore_file.c_str()), 0);
    }
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(ignore_file.c_str(), 0600), 0);
    }
    auto saved = save_kavroignore(scratch.path(), {"*.log"});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.error_start + ignore_file);
    EXPECT_EQ(scratch.read("victim"), "precious");
    // Writing through the dangling link would have created its target, so the target must still be
    // missing.
    EXPECT_FALSE(scratch.exists("nowhere"));
    EXPECT_EQ(scratch.list(), (Patterns{".kavroignore", "victim"}));
  }
}

TEST_F(IgnoreFileTest, SavingIntoAMissingFolderFailsWithTheSystemText) {
  auto saved = save_kavroignore(folder.path("nope"), {"a"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "No such file or directory");
  // The two-argument string constructor keeps the zero byte inside the path. Cut at that byte, as
  // a C string, the path would name the existing test folder and the save would succeed there.
  EXPECT_FALSE(save_kavroignore(folder.path() + std::string("\0x", 2), {"a"}).has_value());
}

TEST_F(IgnoreFileTest, FileIsJudgedByItsOwnFoldersIgnoreFile) {
  folder.write(".kavroignore", "*.log\n");
  folder.write("sub/.kavroignore", "keep.txt\n");
  folder.write("a.log", "");
  folder.write("sub/a.log", "");
  folder.write("sub/keep.txt", "");
  EXPECT_TRUE(rules::is_file_ignored_by_kavroignore(folder.path("a.log")));
  // The parent's "*.log" does not reach into sub: only the ignore file beside a.log counts, and
  // that one lists just keep.txt.
  EXPECT_FALSE(rules::is_file_ignored_by_kavroignore(folder.path("sub/a.log")));
  EXPECT_TRUE(rules::is_file_ignored_by_kavroignore(folder.path("sub/keep.txt")));
  EXPECT_FALSE(rules::is_file_ignored_by_kavroignore(folder.path("other.txt")));
  EXPECT_FALSE(rules::is_file_ignored_by_kavroignore("/"));
  folder.write(".kavroignore", "*\n");
  // Even "*" does not ignore a name that is not valid UTF-8.
  EXPECT_FALSE(rules::is_file_ignored_by_kavroignore(folder.path("\xff.log")));
}

// Sets the file's modification time `seconds_ago` into the past, so that a reading made now is
// trusted to stand for it.
void age(const std::string& path, int seconds_ago) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Counts the lines of standard error that name `what`.
int lines_naming(const std::string& captured, const std::string& what) {
  int count = 0;
  // The search resumes one character after each hit, so this counts occurrences. That equals the
  // number of lines as long as no line holds the text twice.
  for (size_t at = captured.find(what); at != std::string::npos; at = captured.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(IgnoreFileTest, KeptReadingSeesEveryKindOfEdit) {
  const std::string file = folder.path(".kavroignore");
  // The rows run in order on one file and build on each other: the permissions row still expects
  // "d.txt" from the save before it. new_version tells whether the version must differ from the
  // one after the previous row.
  struct Case {
    const char* what;
    std::function<void()> edit;
    Patterns expected;
    bool new_version;
  } cases[] = {
      {"rewritten in place, same size",
       [&] { folder.write(".kavroignore", "b.txt\n"); },
       {"b.txt"},
       true},
      {"same size, modification time put back: the change time tells",
       [&] {
         // Both contents are 6 bytes long and the old times are restored, so size and modification
         // time look untouched. utimensat cannot set the change time, which is what gives the edit
         // away.
         struct stat before {};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         folder.write(".kavroignore", "c.txt\n");
         timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       {"c.txt"},
       true},
      {"replaced by a save",
       [&] { ASSERT_TRUE(save_kavroignore(folder.path(), {"d.txt"})); },
       {"d.txt"},
       true},
      {"permissions changed, same patterns",
       [&] { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); },
       {"d.txt"},
       false},
      {"removed", [&] { std::filesystem::remove(file); }, {}, true},
      {"made again", [&] { folder.write(".kavroignore", "e.txt\n"); }, {"e.txt"}, true},
  };
  folder.write(".kavroignore", "a.txt\n");
  age(file, 10);
  uint64_t version = kept_kavroignore(folder.path()).version;
  for (const auto& c : cases) {
    // The file is absent when the "made again" row starts, so there is nothing to age then.
    if (std::filesystem::exists(file)) age(file, 10);  // trusted before the edit
    // This call makes sure the state before the edit is the one being kept; without it the edit
    // could be picked up by a first reading and prove nothing.
    EXPECT_EQ(*kept_kavroignore(folder.path()).patterns, load_kavroignore(folder.path()));
    c.edit();
    const IgnoreFile now = kept_kavroignore(folder.path());
    EXPECT_EQ(*now.patterns, c.expected) << c.what;
    EXPECT_EQ(now.version != version, c.new_version) << c.what;
    version = now.version;
    EXPECT_EQ(kept_kavroignore(folder.path()).version, version) << c.what;  // stays
  }
}

TEST_F(IgnoreFileTest, FileOverOneMebibyteIsReadUpToItsLastWholeLine) {
  // Lines of 16 bytes; the one that crosses the 1 MiB mark is cut and left out with the rest.
  std::string content;
  int line = 0;
  // Going 8 bytes past the limit makes sure that whole 16-byte lines cover the mark.
  while (content.size() < kMaxReadBytes + 8) {
    char text[32];
    std::snprintf(text, sizeof text, "p%010d.txt\n", line++);
    content += text;
  }
  // With 2 bytes in front, 65535 of the lines end at byte 1048562, and the 1 MiB mark falls 14
  // bytes into the next one.
  content.insert(0, "x\n");  // moves every later line off the 16-byte grid
  content += std::string(3 * kMaxReadBytes, 'z') + "\n" + "late.txt\n";
  folder.write(".kavroignore", content);
  // The last line feed within the first kMaxReadBytes bytes ends the last pattern that may be
  // kept.
  const size_t last_line_end = content.rfind('\n', kMaxReadBytes - 1);

  ::testing::internal::CaptureStderr();
  const Patterns patterns = load_kavroignore(folder.path());
  (void)load_kavroignore(folder.path());
  (void)rules::is_file_ignored_by_kavroignore(folder.path("a.txt"));
  std::string captured = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(patterns.empty());
  EXPECT_EQ(patterns.front(), "x");
  const std::string last_whole = content.substr(0, last_line_end);
  EXPECT_EQ(patterns.back(), last_whole.substr(last_whole.rfind('\n') + 1));
  // No line in this range is blank or a comment, so the line feeds up to and including the last
  // kept one equal the number of patterns.
  EXPECT_EQ(patterns.size(), static_cast<size_t>(std::count(
                                 content.begin(), content.begin() + last_line_end + 1, '\n')));
  EXPECT_TRUE(rules::is_file_ignored_by_kavroignore(folder.path(patterns.back())));
  EXPECT_FALSE(rules::is_file_ignored_by_kavroignore(folder.path("late.txt")));
  EXPECT_EQ(lines_naming(captured, "larger than 1 MiB"), 1) << captured;
  EXPECT_EQ(lines_naming(captured, folder.path(".kavroignore")), 1) << captured;

  // A new version of the file gets its own line.
  ::testing::internal::CaptureStderr();
  folder.write(".kavroignore", "y\n" + content);
  (void)load_kavroignore(folder.path());
  (void)load_kavroignore(folder.path());
  captured = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_naming(captured, "larger than 1 MiB"), 1) << captured;

  // Exactly 1 MiB is read whole, without a line.
  ::testing::internal::CaptureStderr();
  // The line feed and "b.txt" take the 6 bytes left free, so the file ends exactly at the limit.
  // Its last line has no line feed and still counts, because nothing was cut.
  folder.write(".kavroignore", std::string(kMaxReadBytes - 6, 'a') + "\nb.txt");
  EXPECT_EQ(load_kavroignore(folder.path()).back(), "b.txt");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(IgnoreFileTest, SymbolicLinkIsRefusedWithOneLineNamingIt) {
  folder.write("elsewhere", "*\n");
  folder.write("a.txt", "");
  struct Case {
    const char* what;
    std::string target;
  } cases[] = {
      {"to a file of patterns", folder.path("elsewhere")},
      {"to a missing file", folder.path("missing")},
      {"to a folder", folder.path()},
  };
  for (const auto& c : cases) {
    // filesystem::remove deletes the link itself and leaves its target alone; in the first round
    // there is nothing to remove, which is no error.
    std::filesystem::remove(folder.path(".kavroignore"));
    ASSERT_EQ(::symlink(c.target.c_str(), folder.path(".kavroignore").c_str()), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(load_kavroignore(folder.path()).empty()) << c.what;
    // The first target holds "*", so following the link would make a.txt ignored.
    EXPECT_FALSE(rules::is_file_ignored_by_kavroignore(folder.path("a.txt"))) << c.what;
    EXPECT_TRUE(load_kavroignore(folder.path()).empty()) << c.what;
    const std::string captured = ::testing::internal::GetCapturedStderr();
    // Three lookups ran since the capture began, yet the link is named once. Each new link in the
    // table gets its own line.
    EXPECT_EQ(lines_naming(captured,
                           "refusing " + folder.path(".kavroignore") + ": it is a symbolic link"),
              1)
        << c.what << ": " << captured;
  }
  // The same file as a plain file is read as usual.
  std::filesystem::remove(folder.path(".kavroignore"));
  folder.write(".kavroignore", "*\n");
  EXPECT_TRUE(rules::is_file_ignored_by_kavroignore(folder.path("a.txt")));
}

}  // namespace
}  // namespace kavro::ignore
