// Folders below a watched folder are opened without following any symbolic link, whether the
// kernel resolves the whole path at once (openat2) or it is walked one component at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "rules/test_folder.hpp"
#include "util/fs.hpp"

namespace kavro::util {
namespace {

using kavro::testing::TestFolder;
using Names = std::vector<std::string>;

// The seam takes a plain function, which cannot capture anything, so the error to report reaches
// refused_openat2 through this global. Set it before each round.
std::atomic<int> g_openat2_errno{0};

// Fails the way the system call wrapper does, with -1 and errno, and opens nothing.
long refused_openat2(int, const char*, const struct open_how*, size_t) {
  errno = g_openat2_errno.load();
  return -1;
}

struct Resolution {
  const char* name;
  int openat2_errno;  // 0: the real call
};
// ENOSYS and EPERM both have to lead to the walk by components. Every test repeats its cases for
// all three entries and expects the same folders and the same error texts.
constexpr Resolution kResolutions[] = {
    {"openat2", 0},
    {"kernel without openat2", ENOSYS},
    {"sandbox refusing openat2", EPERM},
};

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base.ok() && outside.ok());
    auto opened = open_folder(base.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    base_dir = std::move(*opened);
  }

  // The opened folder is the one at `path` (same inode).
  static bool is_folder(const Dir& dir, const std::string& path) {
    // Inode numbers are unique only within one file system, so the device is compared too. fstat
    // looks at the folder that was really opened, whatever its path leads to now.
    struct stat opened {};
    struct stat expected {};
    return ::fstat(dir.fd(), &opened) == 0 && ::stat(path.c_str(), &expected) == 0 &&
           opened.st_dev == expected.st_dev && opened.st_ino == expected.st_ino;
  }

  // The target is stored as given and need not exist, which allows dangling links. A failed ASSERT
  // leaves only this helper.
  void link(const std::string& target, const std::string& name) const {
    ASSERT_EQ(::symlink(target.c_str(), base.path(name).c_str()), 0) << name;
  }

  TestFolder base;
  TestFolder outside;
  Dir base_dir;
  ScopedFsCalls seam;
};

TEST_F(BeneathTest, OpensAndMakesFoldersBelowTheBase) {
  struct Case {
    const char* relative;
    MissingFolders missing;
    const char* expected;  // below the base
  };
  // Empty and "." both mean the base itself, and "./a//b/" is the same folder as "a/b". With
  // kCreate the last two cases make three new levels and one new level below existing folders.
  const Case cases[] = {
      {"a/b", MissingFolders::kFail, "a/b"},
      {"./a//b/", MissingFolders::kFail, "a/b"},
      {"", MissingFolders::kFail, ""},
      {".", MissingFolders::kCreate, ""},
      {"new/deeper/still", MissingFolders::kCreate, "new/deeper/still"},
      {"a/b/c", MissingFolders::kCreate, "a/b/c"},
  };
  for (const auto& resolution : kResolutions) {
    g_openat2_errno = resolution.openat2_errno;
    // Set in both directions each round, because the replacement stays in place until it is
    // assigned again.
    seam.calls().openat2 =
        resolution.openat2_errno == 0 ? real_fs_calls().openat2 : refused_openat2;
    for (const auto& c : cases) {
      // Removed before every case, so "new/deeper/still" and "a/b/c" really have to be made each
      // time instead of being found from an earlier resolution.
      std::filesystem::remove_all(base.path("new"));
      std::filesystem::remove_all(base.path("a"));
      base.make_folder("a/b");
      auto opened = open_folder_beneath(base_dir, base.path(), c.relative, c.missing);
      ASSERT_TRUE(opened.has_value())
          << resolution.name << ": " << c.relative << ": " << opened.error().text;
      const std::string expected =
          std::string(c.expected).empty() ? base.path() : base.path(c.expected);
      EXPECT_TRUE(is_folder(*opened, expected)) << resolution.name << ": " << c.relative;
    }
  }
}

TEST_F(BeneathTest, LinksAnywhereOnTheWayAreRefusedByName) {
  struct Case {
    const char* what;
    const char* relative;
    const char* link;  // the link the error names, below the base
  };
  // "Docs/2026/07" exists behind its link, so following the link would succeed and be noticed.
  // "Alias" stays inside the base and is refused all the same.
  const Case cases[] = {
      {"the folder itself", "Others", "Others"},
      {"a parent of the folder", "Docs/2026/07", "Docs"},
      {"a link deeper down", "real/Inner/x", "real/Inner"},
      {"a link to a folder inside the base", "Alias/x", "Alias"},
      {"a dangling link", "Gone/x", "Gone"},
  };
  for (const auto& resolution : kResolutions) {
    g_openat2_errno = resolution.openat2_errno;
    seam.calls().openat2 =
        resolution.openat2_errno == 0 ? real_fs_calls().openat2 : refused_openat2;
    for (const auto missing : {MissingFolders::kCreate, MissingFolders::kFail}) {
      // Removes the links but not what they point to, so the outside folder survives.
      std::filesystem::remove_all(base.path());
      std::filesystem::create_directories(base.path("real"));
      std::filesystem::create_directories(outside.path("2026/07"));
      // The base was deleted and made anew, so the old descriptor refers to a folder that no
      // longer has a name; it has to be opened again before the cases use it.
      base_dir = std::move(*open_folder(base.path()));
      link(outside.path(), "Others");
      link(outside.path(), "Docs");
      link(outside.path(), "real/Inner");
      link(base.path("real"), "Alias");
      link(outside.path("never-made"), "Gone");
      for (const auto& c : cases) {
        auto opened = open_folder_beneath(base_dir, base.path(), c.relative, missing);
        ASSERT_FALSE(opened.has_value()) << resolution.name << ": " << c.what;
        // The error names the link itself and not the requested folder: for "real/Inner/x" it is
        // "real/Inner".
        EXPECT_EQ(opened.error().text, link_refused_text(base.path(c.link)))
            << resolution.name << ": " << c.what;
        EXPECT_NE(opened.error().text.find("an absolute destination follows links"),
                  std::string::npos);
      }
      // With kCreate, a followed link would leave traces here: an "x" beside "2026", or
      // "never-made" created through the dangling link. The check of "real" below does the same
      // for "Alias".
      EXPECT_EQ(outside.list(), Names{"2026"}) << resolution.name;
      EXPECT_TRUE(outside.list("2026/07").empty()) << resolution.name;
      EXPECT_EQ(base.list("real"), Names{"Inner"}) << resolution.name;
    }
  }
}

TEST_F(BeneathTest, ClimbingOutAndOtherFailuresAreRefusedWithTheirOwnText) {
  base.write("blocked", "a file where a folder should be");
  struct Case {
    const char* relative;
    MissingFolders missing;
    std::string expected;
  };
  // A path with ".." is refused with the path as it was given, while the other failures carry the
  // plain system text: ENOTDIR for a file in the way, even when folders may be made, and ENOENT
  // for a missing one.
  const Case cases[] = {
      {"..", MissingFolders::kCreate, updir_refused_text("..")},
      {"a/../../escape", MissingFolders::kCreate, updir_refused_text("a/../../escape")},
      {"blocked/x", MissingFolders::kCreate, os_error_text(ENOTDIR)},
      {"missing/x", MissingFolders::kFail, os_error_text(ENOENT)},
  };
  for (const auto& resolution : kResolutions) {
    g_openat2_errno = resolution.openat2_errno;
    seam.calls().openat2 =
        resolution.openat2_errno == 0 ? real_fs_calls().openat2 : refused_openat2;
    for (const auto& c : cases) {
      auto opened = open_folder_beneath(base_dir, base.path(), c.relative, c.missing);
      ASSERT_FALSE(opened.has_value()) << resolution.name << ": " << c.relative;
      EXPECT_EQ(opened.error().text, c.expected) << resolution.name << ": " << c.relative;
    }
    // Only "blocked" may remain: "a/../../escape" has to be refused before its first component "a"
    // is made, although kCreate would allow making it.
    EXPECT_EQ(base.list(), Names{"blocked"}) << resolution.name;
  }
  EXPECT_TRUE(outside.list().empty());
}

}  // namespace
}  // namespace kavro::util
