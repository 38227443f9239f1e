// Writing a whole file the user points at: through links to their target, keeping the mode,
// refusing what is not a regular file, in place where the folder is closed to us.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/test_folder.hpp"
#include "support/unprivileged.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"

namespace kavro::util {
namespace {

using kavro::testing::TestFolder;
using Names = std::vector<std::string>;

// Sets the umask for one test, so the mode of a new file is known.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in the same call, so nothing else is needed to
  // save it. The mask belongs to the whole process, not to the thread.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Follows links, so it reports the mode of the target. The mask 07777 drops the file type and
// keeps the permission, setuid, setgid and sticky bits. A missing file gives 0, which matches none
// of the modes the successful rows expect.
mode_t mode_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

bool is_link(const std::string& path) {
  struct stat status {};
  // lstat examines the link itself, so a dangling link or a loop still counts as a link, where
  // stat would fail.
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Tells a file rewritten in place, which keeps its inode, from one replaced by a rename, which
// brings a new one. The value is 0 when the path cannot be examined.
ino_t inode_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class WholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder.ok()); }
  TestFolder folder;
  // With 022, a file created with 0666 ends up as 0644, the mode the tables expect of new files.
  ScopedUmask umask_{022};
};

TEST_F(WholeFileTest, WritesWhatThePathReallyNames) {
  // One row: prepare fills an empty folder, then path is written. For rows with an error, written
  // and mode are placeholders and are not checked.
  struct Case {
    const char* what;
    std::function<void(const TestFolder&)> prepare;
    std::string path;  // inside the test folder
    LinkAtPath link;
    std::optional<std::string> error;  // "{}" stands for the test folder
    std::string written;               // the file that must hold the new content
    mode_t mode;
    Names links;  // names that must still be symbolic links afterwards
  };
  // The strings are captured by value because the returned function runs long after the arguments
  // are gone. The target goes into the link exactly as given, so "../top.json" in sub/link means
  // top.json beside sub, not a path taken from the current folder.
  auto link = [](const std::string& to, const std::string& at) {
    return
        [to, at](const TestFolder& f) { ASSERT_EQ(::symlink(to.c_str(), f.path(at).c_str()), 0); };
  };
  // The order counts: first must create what second builds on, such as the folder "elsewhere"
  // before the file inside it.
  auto both = [](auto first, auto second) {
    return [first, second](const TestFolder& f) {
      first(f);
      second(f);
    };
  };
  auto file = [](const std::string& name, mode_t mode) {
    return [name, mode](const TestFolder& f) {
      f.write(name, "old");
      // The explicit chmod makes the mode exact. Bits such as the group write bit would be removed
      // by the umask if they were only asked for at creation.
      ASSERT_EQ(::chmod(f.path(name).c_str(), mode), 0);
    };
  };
  // Opening a FIFO for writing normally waits until a reader appears. No reader exists here, so
  // code that opened it in the plain way would hang the test instead of failing it.
  auto fifo = [](const std::string& name) {
    return [name](const TestFolder& f) { ASSERT_EQ(::mkfifo(f.path(name).c_str(), 0600), 0); };
  };
  const Case cases[] = {
      {"a new file takes the default mode less the umask",
       [](const TestFolder&) {},
       "new.json",
       LinkAtPath::kFollow,
       std::nullopt,
       "new.json",
       0644,
       {}},
      {"an existing 0600 file stays 0600",
       file("private.json", 0600),
       "private.json",
       LinkAtPath::kFollow,
       std::nullopt,
       "private.json",
       0600,
       {}},
      {"odd bits of an existing file are kept",
       file("odd.json", 0751),
       "odd.json",
       LinkAtPath::kFollow,
       std::nullopt,
       "odd.json",
       0751,
       {}},
      {"a relative link writes its target and stays",
       both([](const TestFolder& f) { f.make_folder("elsewhere"); },
            both(file("elsewhere/real.json", 0640), link("elsewhere/real.json", "link.json"))),
       "link.json",
       LinkAtPath::kFollow,
       std::nullopt,
       "elsewhere/real.json",
       0640,
       {"link.json"}},
      {"a chain of links ends at its file",
       both(file("end.json", 0600), both(link("end.json", "one"), link("one", "two"))),
       "two",
       LinkAtPath::kFollow,
       std::nullopt,
       "end.json",
       0600,
       {"one", "two"}},
      {"a link into another folder is resolved from the link's own folder",
       both([](const TestFolder& f) { f.make_folder("sub"); },
            both(file("top.json", 0600), link("../top.json", "sub/link"))),
       "sub/link",
       LinkAtPath::kFollow,
       std::nullopt,
       "top.json",
       0600,
       {"sub/link"}},
      {"a dangling link creates its target",
       link("created.json", "dangling"),
       "dangling",
       LinkAtPath::kFollow,
       std::nullopt,
       "created.json",
       0644,
       {"dangling"}},
      {"a FIFO is refused by name without blocking",
       fifo("pipe"),
       "pipe",
       LinkAtPath::kFollow,
       "Not a regular file: {}/pipe",
       "",
       0,
       {}},
      {"a link to a FIFO names the FIFO",
       both(fifo("pipe"), link("pipe", "to-pipe")),
       "to-pipe",
       LinkAtPath::kFollow,
       "Not a regular file: {}/pipe",
       "",
       0,
       {"to-pipe"}},
      {"a folder is refused",
       [](const TestFolder& f) { f.make_folder("dir"); },
       "dir",
       LinkAtPath::kFollow,
       "Not a regular file: {}/dir",
       "",
       0,
       {}},
      {"a link is refused where links are not followed",
       both(file("target", 0600), link("target", "planted")),
       "planted",
       LinkAtPath::kRefuse,
       "Not writing through a symbolic link: {}/planted",
       "",
       0,
       {"planted"}},
      {"a regular file is written where links are not followed",
       file("plain", 0600),
       "plain",
       LinkAtPath::kRefuse,
       std::nullopt,
       "plain",
       0600,
       {}},
      {"a missing folder answers the system's text",
       [](const TestFolder&) {},
       "none/file",
       LinkAtPath::kFollow,
       "No such file or directory",
       "",
       0,
       {}},
      {"a loop of links answers the system's text",
       both(link("b", "a"), link("a", "b")),
       "a",
       LinkAtPath::kFollow,
       "Too many levels of symbolic links",
       "",
       0,
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each row, so files and links of one row cannot satisfy or disturb the next.
    TestFolder scratch;
    c.prepare(scratch);
    auto written = write_whole_file(scratch.path(c.path), "new content", {.link = c.link});
    if (c.error) {
      std::string expected = *c.error;
      // The folder's name is known only at run time, so "Not a regular file: {}/pipe" is completed
      // here. The system's own texts hold no "{}" and are compared unchanged.
      if (auto at = expected.find("{}"); at != std::string::npos)
        expected.replace(at, 2, scratch.path());
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), expected);
      // The one row that expects a refusal under kRefuse plants a link to "target"; the file
      // behind the link must still hold its old content.
      if (c.link == LinkAtPath::kRefuse) {
        EXPECT_EQ(scratch.read("target"), "old");
      }
    } else {
      ASSERT_TRUE(written.has_value()) << written.error();
      EXPECT_EQ(scratch.read(c.written), "new content");
      EXPECT_EQ(mode_of(scratch.path(c.written)), c.mode);
    }
    // Renaming a new file onto the link's own path would replace the link with a regular file.
    // That would pass the content check if the target were not looked at, so the links are checked
    // by themselves.
    for (const auto& name : c.links) EXPECT_TRUE(is_link(scratch.path(name))) << name;
    // No temporary file is left anywhere.
    for (const auto& sub : {std::string(), std::string("elsewhere"), std::string("sub")}) {
      for (const auto& name : scratch.list(sub))
        EXPECT_EQ(name.find(".kavro-"), std::string::npos) << name;
    }
  }
}

TEST_F(WholeFileTest, NulInThePathIsRefused) {
  // The length 4 keeps the NUL inside the string. Passed on as a C string, the path would end at
  // "/a" and a different file would be written.
  auto written = write_whole_file(folder.path() + std::string("/a\0b", 4), "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), kNulInPath);
}

// Seam state for the failure table.
std::atomic<int> temporary_open_errno{0};
// Zero lets the real call through; another value is the errno the replaced call reports. The
// replacements are plain functions without captures, so their settings have to live at namespace
// scope.
std::atomic<int> write_errno{0};
std::atomic<int> fsync_errno{0};
std::atomic<int> rename_errno{0};

// Recognizes a temporary file by a part of its name. The whole path is searched, so a folder with
// that part in its name would match as well.
bool is_temporary(const char* path) {
  return std::string_view(path).find(".kavro-") != std::string_view::npos;
}

int open_failing_temporary(const char* path, int flags, mode_t mode) {
  // Only opening the temporary file fails. The same function must still open the existing file, or
  // the in-place rewrite could not be tested.
  if (is_temporary(path) && temporary_open_errno != 0) {
    errno = temporary_open_errno;
    return -1;
  }
  return ::open(path, flags, mode);
}

// Writes half of what it is given once, then fails: a disk that fills up midway.
ssize_t write_failing_midway(int fd, const void* data, size_t size) {
  // The counter runs on from row to row. Even calls write half and odd calls fail, so a request
  // for 100000 bytes writes 50000 and the next call gets the error. It advances only while
  // write_errno is set, so the other rows do not shift the pattern.
  static std::atomic<int> calls{0};
  if (write_errno == 0) return ::write(fd, data, size);
  if (calls++ % 2 == 0 && size > 1) return ::write(fd, data, size / 2);
  errno = write_errno;
  return -1;
}

int fsync_failing(int fd) {
  if (fsync_errno != 0) {
    errno = fsync_errno;
    return -1;
  }
  return ::fsync(fd);
}

// Fails before anything is renamed, at a point where the new content has been written and flushed
// but the old file still holds the name.
int rename_failing(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                   unsigned flags) {
  if (rename_errno != 0) {
    errno = rename_errno;
    return -1;
  }
  return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

TEST_F(WholeFileTest, FailuresLeaveTheOldFileOrSayWhatHappened) {
  // The four numbers are the errno each replaced call reports, 0 meaning that it works. They stand
  // in the order in which a save meets them.
  struct Case {
    const char* what;
    bool existing;
    int temporary_open, write, fsync, rename;
    std::optional<std::string> error;
    std::string content_after;  // "" when no file may exist afterwards
    bool same_inode;            // rewritten in place rather than replaced
  };
  // Long enough that a half-finished write differs plainly from both the old and the complete new
  // content.
  const std::string content(100000, 'n');
  // EACCES and EPERM on the temporary file lead to an in-place rewrite, which needs an existing
  // file; EROFS does not and is reported. In the rows where the temporary file could be opened, a
  // failure at any later step must leave "old". In-place writing gives no such promise, so the
  // last row expects only the error.
  const Case cases[] = {
      {"a folder closed to us rewrites the existing file in place", true, EACCES, 0, 0, 0,
       std::nullopt, content, true},
      {"EPERM on the folder is taken the same way", true, EPERM, 0, 0, 0, std::nullopt, content,
       true},
      {"a folder closed to us and no file: nothing to rewrite", false, EACCES, 0, 0, 0,
       "Permission denied", "", false},
      {"another failure to create the temporary file is answered", true, EROFS, 0, 0, 0,
       "Read-only file system", "old", false},
      {"a disk filling up midway keeps the old file", true, 0, ENOSPC, 0, 0,
       "No space left on device", "old", false},
      {"a failed flush keeps the old file", true, 0, 0, EIO, 0, "Input/output error", "old", false},
      {"a failed rename keeps the old file", true, 0, 0, 0, EXDEV, "Invalid cross-device link",
       "old", false},
      {"a disk filling up during an in-place rewrite is answered", true, EACCES, ENOSPC, 0, 0,
       "No space left on device", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder scratch;
    const std::string path = scratch.path("rules.json");
    if (c.existing) {
      scratch.write("rules.json", "old");
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }
    const ino_t before = inode_of(path);
    temporary_open_errno = c.temporary_open;
    write_errno = c.write;
    fsync_errno = c.fsync;
    rename_errno = c.rename;
    Result<void> written;
    {
      // The replacements are in force only within this block. The result is declared outside it,
      // so the checks below can read it when the replacements are gone.
      ScopedFsCalls seam;
      seam.calls().open = open_failing_temporary;
      seam.calls().write = write_failing_midway;
      seam.calls().fsync = fsync_failing;
      seam.calls().renameat2 = rename_failing;
      written = write_whole_file(path, content);
    }
    if (c.error) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), *c.error);
    } else {
      ASSERT_TRUE(written.has_value()) << written.error();
    }
    // An empty value skips the comparison. It stands for a file that must not exist, checked next,
    // and for the in-place rewrite that stopped midway, whose content is not fixed.
    if (!c.content_after.empty()) {
      EXPECT_EQ(scratch.read("rules.json"), c.content_after);
    }
    if (!c.existing) {
      EXPECT_EQ(scratch.list(), Names{});
    }
    if (c.existing) {
      // 0640 is not what the umask gives a new file, so a replacement passes only if it took over
      // the old file's mode.
      EXPECT_EQ(mode_of(path), 0640u);
      // The inode may change only when a replacement succeeded. With a failed flush, same_inode is
      // false but the error is set, so the comparison is between true and true: the old file must
      // still be there.
      EXPECT_EQ(inode_of(path) == before, c.same_inode || c.error.has_value());
    }
    // Holds for failures too: a temporary file left by a failed write, flush or rename would show
    // up here.
    for (const auto& name : scratch.list()) EXPECT_EQ(name, "rules.json");
  }
}

// Real permissions, as an ordinary user: a folder we may not write with a file we may, and a
// file its owner made read-only.
TEST_F(WholeFileTest, PermissionsAreThoseOfTheUserWhoSaves) {
  struct Case {
    const char* what;
    mode_t folder_mode, file_mode;
    std::string answer;
    std::string content_after;
    bool same_inode;
  };
  // The second row is the subtle one. The kernel lets a user rename a new file over a read-only
  // one, because that needs write permission on the folder alone. The save must therefore respect
  // the file's own 0444 and refuse, leaving content and inode as they were.
  const Case cases[] = {
      {"a closed folder with a writable file: rewritten in place", 0555, 0644, "ok", "new", true},
      {"a read-only file in an open folder is not replaced", 0755, 0444, "Permission denied", "old",
       true},
      {"an open folder and a writable file: replaced atomically", 0755, 0600, "ok", "new", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SharedScratch shared;
    ASSERT_FALSE(shared.path().empty());
    const std::string dir = shared.path("dir");
    const std::string path = dir + "/rules.json";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    { std::ofstream(path) << "old"; }
    ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    testing::hand_over({dir, path});
    // The folder's mode is set last: at 0555 an ordinary user could no longer create rules.json in
    // it.
    ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0);
    const ino_t before = inode_of(path);
    // The superuser is not held back by permission bits, so the save has to run as an ordinary
    // user for the modes to matter. Success and error text come back in one string.
    const std::string answer = testing::run_unprivileged([&]() -> std::string {
      auto written = write_whole_file(path, "new");
      return written ? "ok" : written.error();
    });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(TestFolder::read_file(path), c.content_after);
    EXPECT_EQ(mode_of(path), c.file_mode);
    // A new inode means a rename took place; the same inode means the file was rewritten or left
    // alone.
    EXPECT_EQ(inode_of(path) == before, c.same_inode);
    ::chmod(dir.c_str(), 0755);
  }
}

TEST(ResolveExistingPart, ResolvesLinksAndAppliesTheRestAsText) {
  TestFolder folder;
  ASSERT_TRUE(folder.ok());
  folder.make_folder("real/inner");
  ASSERT_EQ(::symlink("real", folder.path("to-real").c_str()), 0);
  ASSERT_EQ(::symlink(folder.path("real/inner").c_str(), folder.path("absolute").c_str()), 0);
  // The system cannot open this link, because "missing" does not exist and ".." cannot be looked
  // up in it. The function under test applies the ".." as text and reaches real.
  ASSERT_EQ(::symlink("missing/../real", folder.path("dangling-dots").c_str()), 0);
  // A link to itself can never be resolved; the table expects its path back unchanged.
  ASSERT_EQ(::symlink("loop", folder.path("loop").c_str()), 0);
  folder.write("file", "x");
  // The expected values start with this text as it stands, so the test needs a folder whose own
  // path passes through no link.
  const std::string root = folder.path();
  struct Case {
    std::string path;
    std::string resolved;
  };
  // Existing parts are resolved link by link, so absolute/.. is the parent of real/inner, namely
  // real, and not the test folder. From the first missing name on, ".." only removes a name:
  // to-real/missing/../.. becomes real/missing, then real, then the test folder. Links met after
  // such a step back are followed again, as in missing/../to-real/inner.
  const Case cases[] = {
      {root + "/real", root + "/real"},
      {root + "/real/", root + "/real"},
      {root + "/./real//inner/.", root + "/real/inner"},
      {root + "/to-real/inner", root + "/real/inner"},
      {root + "/to-real/..", root},
      {root + "/absolute/..", root + "/real"},
      {root + "/missing", root + "/missing"},
      {root + "/missing/deeper/..", root + "/missing"},
      {root + "/missing/../real", root + "/real"},
      {root + "/to-real/missing/../..", root},
      {root + "/missing/../to-real/inner", root + "/real/inner"},
      {root + "/missing/../dangling-dots/inner", root + "/real/inner"},
      {root + "/dangling-dots", root + "/real"},
      {root + "/file/..", root},
      {root + "/loop", root + "/loop"},
      {"/", "/"},
      {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_existing_part(c.path), c.resolved) << c.path;
}

}  // namespace
}  // namespace kavro::util
