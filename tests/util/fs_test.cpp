#include "util/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rules/test_folder.hpp"
#include "util/path.hpp"

namespace kavro::util {
namespace {

using kavro::testing::TestFolder;

// Seam state: which call fails and how. Reset by every test through the fixture.
std::atomic<int> rename_errno{0};
// Reported by write_then_fail from the second write on; the first write is real.
std::atomic<int> write_errno_after_first{0};
std::atomic<int> writes_seen{0};
// Zero after a move shows that no file was opened through the seam, and so that no copy was begun.
std::atomic<int> opens_seen{0};
// The value matters to the outcome: after EINVAL the copy goes ahead under a size and time check,
// after EACCES the file is not copied at all.
std::atomic<int> lease_errno{0};
std::atomic<int> link_errno{EPERM};
// Zero lets the unflagged renames in no_noreplace_rename happen for real; any other value makes
// them fail with it.
std::atomic<int> plain_rename_errno{0};
std::atomic<bool> user_files_far{false};
// Full path of the claimed target; empty switches the takeover off. It must equal the string
// handed to fstatat, so tests build it with the same folder.path call as the move.
std::string claim_to_take_over;
std::string source_to_grow;
std::string source_to_replace;  // a newer file is renamed over it once it is linked

// Names only the program uses: its temporary copies and the sources it parks before removing.
bool is_ours(std::string_view path) { return path.find(".kavro-") != std::string_view::npos; }

// Fails the rename of the user's file to its target; the renames to and from names of ours (the
// temporary copy beside the target, the parking name beside the source) stay on one file system
// and still happen for real.
int failing_rename(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                   unsigned flags) {
  // One side is enough: parking has our name only as the new path, putting the copy in place has
  // it only as the old path. The flags are passed on, so RENAME_NOREPLACE still protects the
  // target here.
  if (is_ours(oldpath) || is_ours(newpath)) {
    return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
  }
  errno = rename_errno.load();
  return -1;
}

ssize_t write_then_fail(int fd, const void* data, size_t size) {
  // The old count is compared: the first call sees 0 and writes, the second sees 1 and fails. The
  // content must therefore need more than one write for the failure to occur.
  if (writes_seen++ > 0) {
    errno = write_errno_after_first.load();
    return -1;
  }
  return ::write(fd, data, size);
}

int counting_open(int dirfd, const char* path, int flags, mode_t mode) {
  ++opens_seen;
  return ::openat(dirfd, path, flags, mode);
}

int refusing_lease(int fd, int command, int argument) {
  // Only taking a lease is refused. Releasing one and all other fcntl commands go to the kernel.
  if (command == F_SETLEASE && argument != F_UNLCK) {
    errno = lease_errno.load();
    return -1;
  }
  return ::fcntl(fd, command, argument);
}

// A file system without RENAME_NOREPLACE (EINVAL) and without hard links (link fails with
// `link_errno`), as vboxsf and many FUSE mounts are. With `user_files_far`, the user's files
// sit on another file system (EXDEV) while our temporary copies do not.
int no_noreplace_rename(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                        unsigned flags) {
  const bool ours = is_ours(oldpath) || is_ours(newpath);
  // This check comes before the file system check, so a flagged rename reports EINVAL even when
  // the files are far apart. EXDEV then shows up only from the link or from a rename without the
  // flag.
  if ((flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (!ours && user_files_far) {
    errno = EXDEV;
    return -1;
  }
  // Unlike the EXDEV case above, this also hits renames of our own names.
  if (plain_rename_errno != 0) {
    errno = plain_rename_errno.load();
    return -1;
  }
  // RENAME_NOREPLACE is not set at this point, so the kernel replaces an existing file at the new
  // path. That is why the caller has to be sure the target is still its own claim.
  return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

// Never creates a link. With `user_files_far`, a link between two user names gives EXDEV, while
// one involving a name of ours still gives `link_errno`, as on a single file system without links.
int no_hard_links(int, const char* oldpath, int, const char* newpath, int) {
  const bool ours = is_ours(oldpath) || is_ours(newpath);
  errno = !ours && user_files_far ? EXDEV : link_errno.load();
  return -1;
}

// Replaces our claim on the target with a file of "someone else" the first time the target is
// looked at.
int taking_over_claim(int dirfd, const char* path, struct stat* status, int flags) {
  // Compares the text of the path, not the file it leads to.
  if (!claim_to_take_over.empty() && path == claim_to_take_over) {
    ::unlink(path);
    // The old name is unlinked first, so O_EXCL succeeds and makes a separate file rather than
    // writing into the claim.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    (void)!::write(fd, "theirs", 6);
    ::close(fd);
    // Cleared so that the takeover happens once; later looks find the other file undisturbed.
    claim_to_take_over.clear();
  }
  // The status is read after the swap, so the caller already gets the other file's data.
  return ::fstatat(dirfd, path, status, flags);
}

// The source grows while its first block is being copied.
ssize_t read_and_grow(int fd, void* buffer, size_t size) {
  // The real read comes first, so the buffer holds only bytes from before the growth. End of file
  // and errors do not trigger it.
  const ssize_t got = ::read(fd, buffer, size);
  if (got > 0 && !source_to_grow.empty()) {
    const int append = ::open(source_to_grow.c_str(), O_WRONLY | O_APPEND);
    (void)!::write(append, "more", 4);
    ::close(append);
    // Growing once lets a second move in the same test find a source that holds still.
    source_to_grow.clear();
  }
  return got;
}

// Gives each test its own folder and call table, and puts the shared variables back to their
// starting values.
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no move runs without a folder.
    ASSERT_TRUE(folder.ok());
    rename_errno = 0;
    writes_seen = 0;
    opens_seen = 0;
    plain_rename_errno = 0;
    // A default that means "no hard links here", so tests using no_hard_links reach the claim
    // unless they choose another error.
    link_errno = EPERM;
    user_files_far = false;
    claim_to_take_over.clear();
    source_to_grow.clear();
    source_to_replace.clear();
  }

  // Files whose names mark them as our temporary copies.
  std::vector<std::string> leftovers() const {
    // Goes by the same marker as is_ours. An empty result means that neither a temporary copy nor
    // a parked source was left in the listing.
    std::vector<std::string> found;
    for (const auto& name : folder.list()) {
      if (name.find(".kavro-") != std::string::npos) found.push_back(name);
    }
    return found;
  }

  TestFolder folder;
  // Tests assign single entries of calls() before they start the move.
  ScopedFsCalls seam;
};

// The plain case: no entry of the call table is replaced.
TEST_F(MoveTest, MovesWithinOneFileSystem) {
  folder.write("a.txt", "alpha");
  ASSERT_TRUE(move_no_replace(folder.path("a.txt"), folder.path("b.txt")).has_value());
  EXPECT_FALSE(folder.exists("a.txt"));
  EXPECT_EQ(folder.read("b.txt"), "alpha");
}

TEST_F(MoveTest, NeverReplacesWhatIsAtTheTarget) {
  struct Case {
    const char* what;
    void (*make)(const TestFolder&);
  };
  const Case cases[] = {
      {"file", [](const TestFolder& f) { f.write("target", "keep me"); }},
      {"folder", [](const TestFolder& f) { f.make_folder("target"); }},
      {"dangling link",
       [](const TestFolder& f) {
         // A check that follows links would find nothing at the target and take the name for free.
         // This case demands that the link itself counts.
         ASSERT_EQ(::symlink("/nonexistent", f.path("target").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    // Clears the target of the previous round; remove_all deletes a link itself rather than what
    // it points to, and a missing path is no error.
    std::filesystem::remove_all(folder.path("target"));
    c.make(folder);
    folder.write("source", "new");
    auto moved = try_move_no_replace(folder.path("source"), folder.path("target"));
    ASSERT_FALSE(moved.has_value()) << c.what;
    EXPECT_EQ(moved.error().error_number, EEXIST) << c.what;
    EXPECT_EQ(folder.read("source"), "new") << c.what;
    EXPECT_TRUE(path_taken(folder.path("target"))) << c.what;
  }
  EXPECT_EQ(folder.read("target"), "");  // the dangling link is still a link
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(MoveTest, FallsBackToLinkWhenTheFlagIsUnsupported) {
  rename_errno = EINVAL;
  seam.calls().renameat2 = failing_rename;
  folder.write("a", "one");
  folder.write("taken", "two");
  ASSERT_TRUE(move_no_replace(folder.path("a"), folder.path("b")).has_value());
  EXPECT_EQ(folder.read("b"), "one");
  EXPECT_FALSE(folder.exists("a"));
  // The flagged rename fails with EINVAL again, so the refusal has to come from the link, which
  // fails with EEXIST on a taken name and never overwrites it.
  auto refused = try_move_no_replace(folder.path("b"), folder.path("taken"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_number, EEXIST);
  EXPECT_EQ(folder.read("taken"), "two");
  EXPECT_EQ(folder.read("b"), "one");
}

// Where RENAME_NOREPLACE is missing the file is linked to its target first; a newer file renamed
// over the source before the old name is removed stays, and only the linked file has moved.
TEST_F(MoveTest, TheLinkFallbackRemovesOnlyTheFileItLinked) {
  rename_errno = EINVAL;
  seam.calls().renameat2 = failing_rename;
  // Links for real, then swaps the source before the move can remove the old name. The lambda
  // captures nothing because the table holds plain functions; the path comes in through
  // `source_to_replace`.
  seam.calls().linkat = [](int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                           int flags) {
    const int linked = ::linkat(olddirfd, oldpath, newdirfd, newpath, flags);
    if (linked == 0 && !source_to_replace.empty()) {
      const std::string newer = source_to_replace + ".newer";
      // The unnamed stream is destroyed at the end of this statement, so the text is written out
      // and the file closed before the rename.
      std::ofstream(newer) << "newer";
      ::rename(newer.c_str(), source_to_replace.c_str());
      source_to_replace.clear();
    }
    return linked;
  };
  folder.write("a", "one");
  source_to_replace = folder.path("a");
  ASSERT_TRUE(move_no_replace(folder.path("a"), folder.path("b")).has_value());
  // Both names must exist and nothing else: "b" is the file that was linked, "a" the newer one,
  // and no parked name remains.
  EXPECT_EQ(folder.list(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(folder.read("b"), "one");
  EXPECT_EQ(folder.read("a"), "newer");
}

TEST_F(MoveTest, WithoutHardLinksTheTargetNameIsClaimedExclusively) {
  seam.calls().renameat2 = no_noreplace_rename;
  seam.calls().linkat = no_hard_links;
  // Both errors have to lead to the claim: the flagged rename gives EINVAL, the link gives this
  // error, then the name is created exclusively and replaced by a plain rename.
  for (const int error : {EPERM, EOPNOTSUPP}) {
    link_errno = error;
    folder.write("a", "one");
    ASSERT_TRUE(move_no_replace(folder.path("a"), folder.path("b")).has_value()) << error;
    EXPECT_EQ(folder.list(), std::vector<std::string>{"b"}) << error;
    EXPECT_EQ(folder.read("b"), "one") << error;
    // Frees the name, since the next round moves to "b" again.
    std::filesystem::remove(folder.path("b"));
  }
  struct Case {
    const char* what;
    void (*make)(const TestFolder&);
  };
  const Case taken[] = {
      {"file", [](const TestFolder& f) { f.write("target", "keep me"); }},
      {"folder", [](const TestFolder& f) { f.make_folder("target"); }},
      {"dangling link",
       [](const TestFolder& f) {
         ASSERT_EQ(::symlink("/nonexistent", f.path("target").c_str()), 0);
       }},
  };
  for (const auto& c : taken) {
    std::filesystem::remove_all(folder.path("target"));
    c.make(folder);
    folder.write("source", "new");
    auto moved = try_move_no_replace(folder.path("source"), folder.path("target"));
    ASSERT_FALSE(moved.has_value()) << c.what;
    EXPECT_EQ(moved.error().error_number, EEXIST) << c.what;
    EXPECT_EQ(folder.read("source"), "new") << c.what;
  }
  EXPECT_EQ(folder.read("target"), "");  // the dangling link is still a link
}

TEST_F(MoveTest, AClaimThatIsNoLongerOursIsNeverReplaced) {
  seam.calls().renameat2 = no_noreplace_rename;
  seam.calls().linkat = no_hard_links;
  seam.calls().fstatat = taking_over_claim;
  folder.write("a", "mine");
  claim_to_take_over = folder.path("b");
  auto moved = try_move_no_replace(folder.path("a"), folder.path("b"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().error_number, EEXIST);
  EXPECT_EQ(folder.read("a"), "mine");
  EXPECT_EQ(folder.read("b"), "theirs");
}

TEST_F(MoveTest, AFailedRenameOntoTheClaimRemovesTheClaim) {
  seam.calls().renameat2 = no_noreplace_rename;
  seam.calls().linkat = no_hard_links;
  // Takes effect only after the claim, because the flagged rename fails earlier with EINVAL. The
  // listing below then shows that the empty claim at "b" was removed again.
  plain_rename_errno = EACCES;
  folder.write("a", "mine");
  auto moved = try_move_no_replace(folder.path("a"), folder.path("b"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text, os_error_text(EACCES));
  EXPECT_EQ(folder.list(), std::vector<std::string>{"a"});
  // Other link errors are the move's own error: no claim is tried.
  plain_rename_errno = 0;
  // With the plain rename working again, EACCES can only come from the link.
  link_errno = EACCES;
  moved = try_move_no_replace(folder.path("a"), folder.path("b"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text, os_error_text(EACCES));
  EXPECT_EQ(folder.list(), std::vector<std::string>{"a"});
}

TEST_F(MoveTest, ACopyIsPutInPlaceThroughAClaimToo) {
  seam.calls().renameat2 = no_noreplace_rename;
  seam.calls().linkat = no_hard_links;
  // The link from "a.bin" to "b.bin" now gives EXDEV, which leads to a copy. Putting the copy in
  // place involves a name of ours, so its link gives EPERM and the claim route follows, ending in
  // a real rename.
  user_files_far = true;
  const std::string content(200000, 'c');
  folder.write("a.bin", content);
  folder.write("taken.bin", "old");
  ASSERT_TRUE(move_no_replace(folder.path("a.bin"), folder.path("b.bin")).has_value());
  EXPECT_EQ(folder.read("b.bin"), content);
  EXPECT_FALSE(folder.exists("a.bin"));
  folder.write("a.bin", "again");
  // The same route with a taken target: the old file must survive, the source must stay and the
  // temporary copy must go.
  auto refused = try_move_no_replace(folder.path("a.bin"), folder.path("taken.bin"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_number, EEXIST);
  EXPECT_EQ(folder.read("taken.bin"), "old");
  EXPECT_EQ(folder.read("a.bin"), "again");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(MoveTest, OtherRenameErrorsAreReturnedWithoutACopy) {
  rename_errno = EACCES;
  seam.calls().renameat2 = failing_rename;
  seam.calls().openat = counting_open;
  folder.write("a", "one");
  auto moved = try_move_no_replace(folder.path("a"), folder.path("b"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text, os_error_text(EACCES));
  // Sets an error passed straight through apart from one that comes back after an attempted copy.
  EXPECT_EQ(opens_seen, 0);
  EXPECT_FALSE(folder.exists("b"));
}

TEST_F(MoveTest, CopiesAcrossFileSystemsKeepingPermissions) {
  rename_errno = EXDEV;
  seam.calls().renameat2 = failing_rename;
  const std::string content(300000, 'x');
  folder.write("a.bin", content);
  // chmod is not subject to the umask, so the source has exactly this mode whatever the
  // environment.
  ASSERT_EQ(::chmod(folder.path("a.bin").c_str(), 0640), 0);
  ASSERT_TRUE(move_no_replace(folder.path("a.bin"), folder.path("b.bin")).has_value());
  EXPECT_FALSE(folder.exists("a.bin"));
  EXPECT_EQ(folder.read("b.bin"), content);
  struct stat status {};
  ASSERT_EQ(::stat(folder.path("b.bin").c_str(), &status), 0);
  // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(MoveTest, CopiesNamesAtTheLengthLimit) {
  rename_errno = EXDEV;
  seam.calls().renameat2 = failing_rename;
  // With ".txt" the name has 255 bytes, the longest Linux file systems commonly allow. A temporary
  // name made by adding to the full name would be too long, so the copy needs a shorter one.
  const std::string longest(251, 'n');
  folder.write(longest + ".txt", "long");
  folder.make_folder("out");
  auto moved =
      move_no_replace(folder.path(longest + ".txt"), folder.path("out/" + longest + ".txt"));
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(folder.read("out/" + longest + ".txt"), "long");
  // One entry means that the temporary copy did not stay beside the target.
  EXPECT_TRUE(folder.list("out").size() == 1);
}

TEST_F(MoveTest, RefusedCrossDeviceModeDoesNotCopy) {
  rename_errno = EXDEV;
  seam.calls().renameat2 = failing_rename;
  folder.write("a", "one");
  // The copy would be possible here; the mode alone turns EXDEV into the final result.
  auto moved = move_no_replace(folder.path("a"), folder.path("b"), CrossDevice::kRefuse);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), os_error_text(EXDEV));
  EXPECT_EQ(folder.list(), std::vector<std::string>{"a"});
}

TEST_F(MoveTest, CopyFailingMidwayLeavesOnlyTheSource) {
  rename_errno = EXDEV;
  // The first block is written for real, so a partly filled temporary copy exists when the disk
  // seems full. The listing below proves that it is removed.
  write_errno_after_first = ENOSPC;
  seam.calls().renameat2 = failing_rename;
  seam.calls().write = write_then_fail;
  const std::string content(300000, 'y');
  folder.write("a.bin", content);
  auto moved = move_no_replace(folder.path("a.bin"), folder.path("b.bin"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), os_error_text(ENOSPC));
  EXPECT_EQ(folder.list(), std::vector<std::string>{"a.bin"});
  EXPECT_EQ(folder.read("a.bin"), content);
}

// The source cannot be taken out of reach (a folder that refuses the rename) or its parked
// entry cannot be removed: the copy goes again and the source is back at its own name.
TEST_F(MoveTest, SourceThatCannotBeRemovedLeavesNoCopy) {
  struct Case {
    const char* what;
    int (*rename)(int, const char*, int, const char*, unsigned);
    int (*unlink)(int, const char*, int);
  } cases[] = {
      {"parking refused",
       [](int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
         // Refuses only the step that parks the source. The copy still gets its name, so the move
         // has to take a finished copy away again.
         if (std::string_view(newpath).ends_with(".parked")) {
           errno = EACCES;
           return -1;
         }
         return failing_rename(olddirfd, oldpath, newdirfd, newpath, flags);
       },
       ::unlinkat},
      {"removal refused", failing_rename,
       [](int dirfd, const char* path, int flags) {
         // Refuses only the parked entry. Unlinking the copy must still work, or the clean-up
         // under test could not happen.
         if (std::string_view(path).ends_with(".parked")) {
           errno = EACCES;
           return -1;
         }
         return ::unlinkat(dirfd, path, flags);
       }},
  };
  rename_errno = EXDEV;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seam.calls().renameat2 = c.rename;
    seam.calls().unlinkat = c.unlink;
    folder.write("a", "one");
    auto moved = move_no_replace(folder.path("a"), folder.path("b"));
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), os_error_text(EACCES));
    // A single "a" rules out three leftovers at once: the copy at "b", a temporary name and the
    // parked source.
    EXPECT_EQ(folder.list(), std::vector<std::string>{"a"});
    EXPECT_EQ(folder.read("a"), "one");
  }
}

// Where the file system gives no lease (NFS or leases switched off: EINVAL), the size and time
// check still refuses a source that changed during the copy, and an unchanged one still moves.
TEST_F(MoveTest, WithoutALeaseTheSizeAndTimeCheckGuardsTheCopy) {
  rename_errno = EXDEV;
  seam.calls().renameat2 = failing_rename;
  seam.calls().fcntl = refusing_lease;
  seam.calls().read = read_and_grow;
  lease_errno = EINVAL;
  folder.write("a", std::string(1000, 'z'));
  // The source has 1000 bytes at the first read and 1004 right after it, so its size no longer
  // matches the one from before the copy.
  source_to_grow = folder.path("a");
  auto moved = try_move_no_replace(folder.path("a"), folder.path("b"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text, kChangedDuringCopy);
  EXPECT_FALSE(moved.error().in_use);
  EXPECT_EQ(folder.list(), std::vector<std::string>{"a"});
  EXPECT_EQ(folder.read("a").size(), 1004u);
  // The lease is still refused, but the growth was used up by the first attempt. The unchanged
  // file moves with all 1004 bytes.
  ASSERT_TRUE(move_no_replace(folder.path("a"), folder.path("b")).has_value());
  EXPECT_EQ(folder.read("b").size(), 1004u);
}

// A file of another user in the user's own folder gives no lease (EACCES): a writer that opened
// it before the copy could not be seen, so it is not copied to another file system at all. It
// stays, with one line per version of the file; a move within one file system is unchanged.
TEST_F(MoveTest, AFileWithoutALeaseStaysOffOtherFileSystems) {
  rename_errno = EXDEV;
  seam.calls().renameat2 = failing_rename;
  seam.calls().fcntl = refusing_lease;
  lease_errno = EACCES;
  folder.write("theirs.bin", "first version");
  // Makes one refused move and returns what it printed to stderr, so that the calls below can
  // compare the output of successive attempts.
  const auto attempt = [&] {
    ::testing::internal::CaptureStderr();
    auto moved = try_move_no_replace(folder.path("theirs.bin"), folder.path("far.bin"));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(moved.has_value());
    // The expectation above does not stop the lambda, so error() is read only when there is one.
    if (!moved) {
      EXPECT_EQ(moved.error().text, kNotCopiedWithoutLease);
      EXPECT_TRUE(moved.error().in_use);
      // Holds on the silent second attempt as well: the flag says that the refusal has been
      // reported, not that this call printed it.
      EXPECT_TRUE(moved.error().logged);
    }
    EXPECT_EQ(folder.list(), std::vector<std::string>{"theirs.bin"});
    return said;
  };
  const std::string line = "[move] leaving " + folder.path("theirs.bin") +
                           " where it is: " + std::string(kNotCopiedWithoutLease) + "\n";
  EXPECT_EQ(attempt(), line);
  EXPECT_EQ(attempt(), "");  // the same version again: nothing more to say
  // Changes the size from 13 to 22 bytes as well as the content, which makes it a new version that
  // earns its own line.
  folder.write("theirs.bin", "second version, longer");
  EXPECT_EQ(attempt(), line);
  EXPECT_EQ(folder.read("theirs.bin"), "second version, longer");

  // Only the rename becomes real again; the lease is still refused. Success therefore shows that a
  // move within one file system does not depend on a lease.
  seam.calls().renameat2 = real_fs_calls().renameat2;
  ASSERT_TRUE(move_no_replace(folder.path("theirs.bin"), folder.path("near.bin")).has_value());
  EXPECT_EQ(folder.read("near.bin"), "second version, longer");
}

TEST_F(MoveTest, CopyDoesNotReplaceATargetThatAppearedMeanwhile) {
  rename_errno = EXDEV;
  seam.calls().renameat2 = failing_rename;
  folder.write("a", "one");
  folder.write("b", "two");
  // The injected EXDEV hides the taken name from the first rename, so the refusal has to come from
  // the copy route.
  auto moved = try_move_no_replace(folder.path("a"), folder.path("b"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().error_number, EEXIST);
  EXPECT_EQ(folder.read("b"), "two");
  EXPECT_EQ(folder.read("a"), "one");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(MoveTest, PathsWithNulAreRefusedBeforeAnySystemCall) {
  seam.calls().openat = counting_open;
  folder.write("a", "one");
  // The explicit length is needed: without it the string would end at the NUL and nothing would be
  // appended. System calls stop there too and would see the valid path "b", so the listing below
  // checks that no such file appeared.
  const std::string bad = folder.path("b") + std::string("\0x", 2);
  auto moved = move_no_replace(folder.path("a"), bad);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), kNulInPath);
  EXPECT_EQ(folder.list(), std::vector<std::string>{"a"});
}

TEST_F(MoveTest, RealMoveAcrossFileSystemsThroughDevShm) {
  struct stat shm {};
  struct stat here {};
  if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/shm";
  }
  ASSERT_EQ(::stat(folder.path().c_str(), &here), 0);
  // Equal device numbers mean that a plain rename would succeed and the copy would go untested.
  if (shm.st_dev == here.st_dev) GTEST_SKIP() << "/dev/shm is on the test file system";
  TestFolder other("/dev/shm");
  ASSERT_TRUE(other.ok());
  folder.write("a.txt", "across");
  ASSERT_TRUE(move_no_replace(folder.path("a.txt"), other.path("a.txt")).has_value());
  EXPECT_FALSE(folder.exists("a.txt"));
  EXPECT_EQ(other.read("a.txt"), "across");
  EXPECT_EQ(other.list(), std::vector<std::string>{"a.txt"});

  other.write("b.txt", "back");
  folder.write("b.txt", "stays");
  // Goes the other way onto a taken name: the real copy route must refuse it and keep both files.
  EXPECT_FALSE(move_no_replace(other.path("b.txt"), folder.path("b.txt")).has_value());
  EXPECT_EQ(folder.read("b.txt"), "stays");
  EXPECT_EQ(other.read("b.txt"), "back");
  // "c.txt" is free, so only the refusing mode can make this move fail.
  EXPECT_FALSE(
      move_no_replace(other.path("b.txt"), folder.path("c.txt"), CrossDevice::kRefuse).has_value());
}

TEST_F(MoveTest, RacingMovesToOneNameKeepEveryFile) {
  constexpr int kFiles = 64;
  for (int i = 0; i < kFiles; ++i) folder.write("src" + std::to_string(i), std::to_string(i));
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads start. Thread 1 takes
    // files 1, 5, 9 and so on, which gives each of the four threads 16 files of its own and leaves
    // the target as the only contested name.
    threads.emplace_back([&, t] {
      for (int i = t; i < kFiles; i += 4) {
        if (move_no_replace(folder.path("src" + std::to_string(i)), folder.path("target"))) {
          ++winners;
        }
      }
    });
  }
  // All threads must have ended before the folder is counted.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners, 1);
  // One winner leaves 63 sources plus the target, again 64 entries. A lost file would lower the
  // count and a leftover temporary name would raise it.
  EXPECT_EQ(folder.list().size(), static_cast<size_t>(kFiles));
}

}  // namespace
}  // namespace kavro::util
