// A staging folder is marked unfinished until its extraction ends, and the start-up removes
// the unfinished ones that no running import owns; a finished import's folder always stays.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.hpp"
#include "archive/archive_builder.hpp"
#include "rules/test_folder.hpp"

namespace kavro::archive {
namespace {

using kavro::testing::ArchiveFormat;
using kavro::testing::TestFolder;
using Names = std::vector<std::string>;

// Sorted because readdir promises no order and the tests compare whole lists. A folder that cannot
// be opened gives an empty list.
Names list_of(const std::string& path) {
  Names names;
  if (DIR* directory = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The child is waited for before its id is returned; until then it would remain as a zombie and
// its id would still name a process.
pid_t dead_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited from
  // the test program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A child of this test program, which counts as a running Kavro by its command name.
class RunningChild {
 public:
  // The child sleeps in pause, so its id stays in use until the destructor kills and reaps it.
  RunningChild() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~RunningChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same process a second time.
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// These tests work in the real staging root, which may already hold other folders. SetUp records
// the names found there, and `added` and TearDown deal only with names that are not in that
// record.
class UnfinishedImports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.ok());
    auto root = staging_root();
    ASSERT_TRUE(root.has_value()) << root.error();
    root_ = *root;
    before_ = list_of(root_);
  }
  void TearDown() override {
    for (const auto& name : list_of(root_)) {
      if (std::find(before_.begin(), before_.end(), name) != before_.end()) continue;
      std::error_code ignored;
      // remove takes a link, a file or an empty folder; it fails on a folder with contents, which
      // remove_all then takes. Errors are ignored so that one stubborn name does not keep the rest
      // from being cleared.
      std::filesystem::remove(root_ + "/" + name, ignored);
      std::filesystem::remove_all(root_ + "/" + name, ignored);
    }
  }
  // Builds a path without creating anything, such as "import-4242-1700000000000-0.unfinished"
  // under the root. `n` keeps the paths of one process id apart.
  std::string staging(pid_t pid, int n, bool unfinished) const {
    return root_ + "/import-" + std::to_string(pid) + "-1700000000000-" + std::to_string(n) +
           (unfinished ? ".unfinished" : "");
  }
  Names added() const {
    Names names;
    for (const auto& name : list_of(root_)) {
      if (std::find(before_.begin(), before_.end(), name) == before_.end()) names.push_back(name);
    }
    return names;
  }

  TestFolder folder;
  std::string root_;
  Names before_;
};

TEST_F(UnfinishedImports, OnlyUnfinishedFoldersThatNoRunningImportOwnsAreRemoved) {
  const pid_t dead = dead_pid();
  // Has to outlive the call to remove_unfinished_imports, since its destructor ends the process
  // that owns one of the folders.
  RunningChild running;
  folder.write("outside/keep.txt", "the user's");
  folder.make_folder("outside/folder");
  struct Case {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> make;
    bool removed;
  };
  auto staged = [&](const std::string& path) {
    std::filesystem::create_directories(path + "/sub");
    std::ofstream(path + "/half.bin") << std::string(4096, 'x');
    std::ofstream(path + "/sub/inner.txt") << "y";
    // A link inside is removed as a link: what it leads to stays.
    std::filesystem::create_symlink(folder.path("outside/keep.txt"), path + "/link");
    std::filesystem::create_directory_symlink(folder.path("outside/folder"), path + "/dir-link");
  };
  auto empty = [](const std::string& path) { std::filesystem::create_directory(path); };
  // The first three cases are the ones to be removed, which is the count expected below. This
  // process's own id is among them although the process is alive, so a live id alone does not keep
  // a folder.
  const Case cases[] = {
      {"left by a killed import", staging(dead, 0, true), staged, true},
      {"left by an earlier run with this process's id", staging(::getpid(), 1, true), staged, true},
      {"empty", staging(dead, 2, true), empty, true},
      {"a finished import", staging(dead, 3, false), staged, false},
      {"an import of a running Kavro", staging(running.pid(), 4, true), staged, false},
      {"a link of that name", staging(dead, 5, true),
       [&](const std::string& path) {
         std::filesystem::create_directory_symlink(folder.path("outside/folder"), path);
       },
       false},
      {"a file of that name", staging(dead, 6, true),
       [](const std::string& path) { std::ofstream(path) << "not a folder"; }, false},
      {"another name", root_ + "/import-x-1-0.unfinished", empty, false},
      {"another suffix", root_ + "/notes.unfinished", empty, false},
  };
  // Everything exists before the single removal call, so folders to remove and to keep stand side
  // by side.
  for (const auto& c : cases) c.make(c.path);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(remove_unfinished_imports(), 3u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat status {};
    // lstat looks at the name itself; stat would follow the link case and report on the folder it
    // leads to.
    EXPECT_EQ(::lstat(c.path.c_str(), &status) != 0, c.removed);
    // The newline after the path makes the whole path match, not just the start of a longer one.
    // Kept entries must have no such line.
    EXPECT_EQ(
        log.find("[archive] removed an unfinished import: " + c.path + "\n") != std::string::npos,
        c.removed)
        << log;
  }
  EXPECT_EQ(folder.read("outside/keep.txt"), "the user's");
  EXPECT_TRUE(std::filesystem::is_directory(folder.path("outside/folder")));
  EXPECT_EQ(TestFolder::read_file(staging(dead, 3, false) + "/half.bin"), std::string(4096, 'x'));
}

TEST_F(UnfinishedImports, AnImportKilledMidwayIsRemovedAndAFinishedOneKeepsItsName) {
  std::vector<kavro::testing::Entry> entries;
  // 24 << 20 is 25165824 bytes for each part, which gives the parent time to catch the child while
  // it is still writing.
  for (int i = 0; i < 4; ++i)
    entries.push_back(kavro::testing::zeros("part" + std::to_string(i), 24 << 20));
  const std::string path = folder.path("big.tar.gz");
  ASSERT_TRUE(kavro::testing::write_archive(path, ArchiveFormat::kTarGz, entries));

  // Killed as soon as its first file has bytes (tried again when it was quicker than that).
  bool killed_midway = false;
  for (int attempt = 0; attempt < 5 && !killed_midway; ++attempt) {
    const pid_t child = ::fork();
    // The child must leave here, or it would go on to run the rest of the test as a second copy.
    if (child == 0) ::_exit(extract_archive(path).has_value() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !killed_midway) {
      for (const auto& name : added()) {
        // A folder that already has its finished name does not count, even though its part0 has
        // bytes.
        if (!name.ends_with(".unfinished")) continue;
        struct stat status {};
        if (::stat((root_ + "/" + name + "/part0").c_str(), &status) == 0 && status.st_size > 0) {
          ::kill(child, SIGKILL);
          // Also ends the polling and skips the WNOHANG wait below, so the killed child is left
          // for the blocking wait after the loop.
          killed_midway = true;
        }
      }
      int status = 0;
      // The child ended before it could be caught, so this attempt is over.
      if (!killed_midway && ::waitpid(child, &status, WNOHANG) == child) break;
    }
    if (killed_midway) {
      ::waitpid(child, nullptr, 0);
    } else {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      // Clears what the missed attempt left, so that the next one starts from nothing and exactly
      // one folder remains to be counted after a kill.
      for (const auto& name : added()) std::filesystem::remove_all(root_ + "/" + name);
    }
  }
  ASSERT_TRUE(killed_midway);
  const Names left = added();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".unfinished")) << left[0];
  ::testing::internal::CaptureStderr();
  // The killed child has been reaped by now, so no running process owns its folder.
  EXPECT_EQ(remove_unfinished_imports(), 1u);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(added().empty());

  // Extracted to the end, it takes its finished name, which the next start leaves alone.
  auto extracted = extract_archive(path);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  // The substr drops the root and its slash. Comparing the whole list also shows that no
  // unfinished name is left beside the finished one.
  EXPECT_EQ(added(), Names{extracted->first.substr(root_.size() + 1)});
  EXPECT_FALSE(extracted->first.ends_with(".unfinished"));
  EXPECT_EQ(remove_unfinished_imports(), 0u);
  EXPECT_EQ(list_of(extracted->first).size(), 4u);
}

}  // namespace
}  // namespace kavro::archive
