#include "ignore/ignore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rules/rules.hpp"
#include "rules/test_folder.hpp"

namespace kavro::ignore {
namespace {

using kavro::testing::TestFolder;
using Patterns = std::vector<std::string>;

struct MatchCase {
  Patterns patterns;
  std::string name;
  bool ignored;
};

TEST(IsIgnored, ThreeKindsOfPattern) {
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
    EXPECT_EQ(is_ignored(c.name, c.patterns), c.ignored)
        << c.name << " against " << (c.patterns.empty() ? "<none>" : c.patterns.front());
  }
}

// The last piece of a pattern that does not end in "*" may occur earlier in the name too; the
// name is still ignored when it ends with it, as the user meant.
TEST(IsIgnored, LastPieceMatchesAtTheEndOfTheName) {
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
  void SetUp() override { ASSERT_TRUE(folder.ok()); }
  TestFolder folder;
};

TEST_F(IgnoreFileTest, LoadingDropsCommentsBlanksAndLineEnds) {
  struct Case {
    const char* what;
    std::string content;
    Patterns expected;
  };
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
  std::filesystem::remove(folder.path(".kavroignore"));
  // A FIFO must neither block the reader nor count as patterns.
  ASSERT_EQ(::mkfifo(folder.path(".kavroignore").c_str(), 0600), 0);
  EXPECT_TRUE(load_kavroignore(folder.path()).empty());
}

TEST_F(IgnoreFileTest, SavingWritesTheHeaderAndOneLinePerPattern) {
  ASSERT_TRUE(save_kavroignore(folder.path(), {"a", "b"}).has_value());
  EXPECT_EQ(folder.read(".kavroignore"), std::string(kHeader) + "a\nb\n");
  EXPECT_EQ(load_kavroignore(folder.path()), (Patterns{"a", "b"}));

  ASSERT_TRUE(save_kavroignore(folder.path(), {}).has_value());
  EXPECT_EQ(folder.read(".kavroignore"), std::string(kHeader));
  EXPECT_EQ(std::string(kHeader).substr(0, 21), "# Kavro ignore rules\n");

  ASSERT_TRUE(save_kavroignore(folder.path(), {"", "x\ny"}).has_value());
  EXPECT_EQ(folder.read(".kavroignore"), std::string(kHeader) + "\nx\ny\n");
  EXPECT_EQ(folder.list(), Patterns{".kavroignore"});  // no temporary file left

  ASSERT_EQ(::chmod(folder.path(".kavroignore").c_str(), 0600), 0);
  ASSERT_TRUE(save_kavroignore(folder.path(), {"c"}).has_value());
  struct stat status {};
  ASSERT_EQ(::stat(folder.path(".kavroignore").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(IgnoreFileTest, ReadersNeverSeeAPartialSave) {
  const Patterns small = {"a"};
  Patterns large;
  for (int i = 0; i < 2000; ++i) large.push_back("pattern-" + std::to_string(i) + ".txt");
  ASSERT_TRUE(save_kavroignore(folder.path(), small).has_value());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) (void)save_kavroignore(folder.path(), i % 2 ? small : large);
    done = true;
  });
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
    EXPECT_FALSE(scratch.exists("nowhere"));
    EXPECT_EQ(scratch.list(), (Patterns{".kavroignore", "victim"}));
  }
}

TEST_F(IgnoreFileTest, SavingIntoAMissingFolderFailsWithTheSystemText) {
  auto saved = save_kavroignore(folder.path("nope"), {"a"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "No such file or directory");
  EXPECT_FALSE(save_kavroignore(folder.path() + std::string("\0x", 2), {"a"}).has_value());
}

TEST_F(IgnoreFileTest, FileIsJudgedByItsOwnFoldersIgnoreFile) {
  folder.write(".kavroignore", "*.log\n");
  folder.write("sub/.kavroignore", "keep.txt\n");
  folder.write("a.log", "");
  folder.write("sub/a.log", "");
  folder.write("sub/keep.txt", "");
  EXPECT_TRUE(rules::is_file_ignored_by_kavroignore(folder.path("a.log")));
  EXPECT_FALSE(rules::is_file_ignored_by_kavroignore(folder.path("sub/a.log")));
  EXPECT_TRUE(rules::is_file_ignored_by_kavroignore(folder.path("sub/keep.txt")));
  EXPECT_FALSE(rules::is_file_ignored_by_kavroignore(folder.path("other.txt")));
  EXPECT_FALSE(rules::is_file_ignored_by_kavroignore("/"));
  folder.write(".kavroignore", "*\n");
  EXPECT_FALSE(rules::is_file_ignored_by_kavroignore(folder.path("\xff.log")));
}

}  // namespace
}  // namespace kavro::ignore
