// A watched folder that a symbolic link leads into the home folder is never watched or listed,
// however the link comes about: made while the folder is watched, found at the set-up, arriving
// where a missing folder was awaited, or reached through a parent that only the periodic check
// sees replaced. It is tried again, and watched once it is a folder of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "watcher/engine_fixture.hpp"
#include "watcher/folder_watcher.hpp"

namespace kavro::watcher {
namespace {

using testing::EngineFixture;
using testing::eventually;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class RefusedFolder : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    watcher_ = FolderWatcher::create(make_recent_moves(), make_pending_open_folder());
    watcher_->set_missing_folder_check_period(std::chrono::milliseconds(50));
    add_rule("Text", {"txt"}, "Sorted");
  }
  void TearDown() override {
    watcher_.reset();
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    EngineFixture::TearDown();
  }

  bool queued_under(const std::string& folder) const {
    for (const auto& file : watcher_->pending_files()) {
      if (file.path.starts_with(folder + "/")) return true;
    }
    return false;
  }
  bool queued(const std::string& path) const {
    for (const auto& file : watcher_->pending_files()) {
      if (file.path == path) return true;
    }
    return false;
  }

  std::string home_;
  std::optional<std::string> old_home_;
  std::unique_ptr<FolderWatcher> watcher_;
};

TEST_F(RefusedFolder, ALinkIntoTheHomeFolderIsRefusedHoweverItAppearsAndTriedAgain) {
  write_file(home_ + "/thesis.txt", "mine");
  write_file(home_ + "/photo.txt", "mine too");
  struct Case {
    const char* what;
    std::string stored;
    std::function<void(const std::string&)> before;  // before the set-up
    std::function<void(const std::string&)> link;    // after it
    // Where the link is replaced by a real folder again.
    std::function<std::string(const std::string&)> real;
  };
  auto make_link = [&](const std::string& at) {
    ASSERT_EQ(::symlink(home_.c_str(), at.c_str()), 0) << at;
  };
  auto itself = [](const std::string& folder) { return folder; };
  const Case cases[] = {
      {"made a link while it is watched", home_ + "/Downloads",
       [](const std::string& f) {
         std::filesystem::create_directory(f);
         write_file(f + "/early.txt");
       },
       [&](const std::string& f) {
         std::filesystem::rename(f, f + "-old");
         make_link(f);
       },
       itself},
      {"a link already at the set-up", home_ + "/Stopped",
       [&](const std::string& f) { make_link(f); }, [](const std::string&) {}, itself},
      {"an awaited folder arriving as a link", home_ + "/Later", [](const std::string&) {},
       [&](const std::string& f) { make_link(f); }, itself},
      {"its parent replaced by a link", root_ + "/box/Inbox",
       [](const std::string& f) { std::filesystem::create_directories(f); },
       [&](const std::string&) {
         std::filesystem::rename(root_ + "/box", root_ + "/box-old");
         std::filesystem::create_directory(root_ + "/box2");
         make_link(root_ + "/box2/Inbox");
         std::filesystem::create_directory_symlink(root_ + "/box2", root_ + "/box");
       },
       [&](const std::string&) { return root_ + "/box2/Inbox"; }},
  };
  for (const auto& c : cases) {
    c.before(c.stored);
    ASSERT_TRUE(db::add_watched_folder(c.stored, "silent"));
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(watcher_->watch_folders(app_));
  EXPECT_TRUE(queued(home_ + "/Downloads/early.txt"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.link(c.stored);
    EXPECT_TRUE(eventually([&] { return contains(watcher_->refused_folders(), c.stored); }));
    // What the folder had queued is dropped; nothing of the home folder is queued.
    EXPECT_FALSE(queued_under(c.stored));
  }
  // A few periodic checks later the refusal stands and none of the home folder is queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& c : cases) EXPECT_FALSE(queued_under(c.stored)) << c.what;

  // Made a folder of its own again, it is watched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string real = c.real(c.stored);
    std::filesystem::remove(real);
    std::filesystem::create_directory(real);
    EXPECT_TRUE(eventually([&] { return contains(watcher_->watched_folders(), c.stored); }));
    write_file(c.stored + "/new.txt");
    EXPECT_TRUE(eventually([&] { return queued(c.stored + "/new.txt"); }));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    EXPECT_EQ(
        count_of(log, "[watcher] Refusing to organize " + c.stored +
                          ": through a symbolic link it is the home folder (" + home_ + ")\n"),
        1u)
        << c.what << "\n"
        << log;
  }
  EXPECT_EQ(count_of(log, "Skipping missing folder: " + home_ + "/Stopped"), 0u) << log;
}

TEST_F(RefusedFolder, AFolderTheUserAddedAsItselfIsWatchedWhateverItIs) {
  // The home folder stored as itself, and a link to a folder of the user's own.
  std::filesystem::create_directories(root_ + "/elsewhere");
  std::filesystem::create_directory_symlink(root_ + "/elsewhere", home_ + "/Linked");
  ASSERT_TRUE(db::add_watched_folder(home_, "silent"));
  ASSERT_TRUE(db::add_watched_folder(home_ + "/Linked", "silent"));
  write_file(home_ + "/chosen.txt");
  ASSERT_TRUE(watcher_->watch_folders(app_));
  EXPECT_EQ(watcher_->watched_folders(), (std::vector<std::string>{home_, home_ + "/Linked"}));
  EXPECT_TRUE(watcher_->refused_folders().empty());
  EXPECT_TRUE(queued(home_ + "/chosen.txt"));
}

}  // namespace
}  // namespace kavro::watcher
