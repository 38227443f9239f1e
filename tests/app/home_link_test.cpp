// The download folder made a symbolic link to the home folder never makes the program sweep
// the home folder: neither when the link replaces the folder while the program runs (the
// awaited folder's hand-over), nor when it was swapped while the program was stopped (the next
// start). It says why in one line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "app_support.hpp"

namespace kavro::testing {
namespace {

// The user's own files, lying directly in the home folder.
void put_home_files(const UserHome& user) {
  put_file(user.home() + "/thesis.pdf", "years of work");
  put_file(user.home() + "/photo.png", "a picture");
}

void expect_home_untouched(const UserHome& user) {
  EXPECT_EQ(slurp(user.home() + "/thesis.pdf"), "years of work");
  EXPECT_EQ(slurp(user.home() + "/photo.png"), "a picture");
  EXPECT_FALSE(std::filesystem::exists(user.home() + "/Documents"));
  EXPECT_FALSE(std::filesystem::exists(user.home() + "/Images"));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string refusal_line(const UserHome& user) {
  return "[watcher] Refusing to organize " + user.downloads() +
         ": through a symbolic link it is the home folder (" + user.home() + ")\n";
}

void replace_downloads_by_link_home(const UserHome& user) {
  std::filesystem::rename(user.downloads(), user.root() + "/Downloads-before");
  ASSERT_EQ(::symlink(user.home().c_str(), user.downloads().c_str()), 0);
}

bool started(const UserHome& user, Launch& run) {
  return wait_for([&] { return std::filesystem::exists(user.autostart_entry()) || run.ended(); }) &&
         !run.ended();
}

void stop(Launch& run) {
  ::kill(run.pid(), SIGTERM);
  ASSERT_TRUE(run.wait_end());
}

TEST(HomeLink, DownloadsMadeALinkHomeWhileRunningIsRefusedThenAndAtTheNextStart) {
  UserHome user;
  prepare_watched_downloads(user);  // no grace period: a file moves within the next pass
  put_home_files(user);
  Launch run(user);
  ASSERT_TRUE(started(user, run)) << run.output();
  // It organizes Downloads as usual.
  put_file(user.downloads() + "/report.pdf", "pdf");
  ASSERT_TRUE(wait_for([&] {
    return std::filesystem::exists(user.downloads() + "/Documents/report.pdf");
  })) << run.output();

  replace_downloads_by_link_home(user);
  EXPECT_TRUE(
      wait_for([&] { return run.output().find(refusal_line(user)) != std::string::npos; }, 20s))
      << run.output();
  // Several passes later nothing of the home folder has moved.
  std::this_thread::sleep_for(2s);
  expect_home_untouched(user);
  EXPECT_EQ(count_of(run.output(), refusal_line(user)), 1u) << run.output();
  stop(run);

  std::filesystem::remove(user.autostart_entry());
  Launch next(user);
  ASSERT_TRUE(started(user, next)) << next.output();
  EXPECT_TRUE(
      wait_for([&] { return next.output().find(refusal_line(user)) != std::string::npos; }, 20s))
      << next.output();
  std::this_thread::sleep_for(2s);
  expect_home_untouched(user);
  EXPECT_EQ(next.output().find("Skipping missing folder"), std::string::npos) << next.output();
  stop(next);
}

TEST(HomeLink, DownloadsSwappedForALinkHomeWhileStoppedIsRefusedAtTheStart) {
  UserHome user;
  prepare_watched_downloads(user);
  Launch first(user);
  ASSERT_TRUE(started(user, first)) << first.output();
  stop(first);

  replace_downloads_by_link_home(user);
  put_home_files(user);
  std::filesystem::remove(user.autostart_entry());
  Launch second(user);
  ASSERT_TRUE(started(user, second)) << second.output();
  EXPECT_TRUE(
      wait_for([&] { return second.output().find(refusal_line(user)) != std::string::npos; }, 20s))
      << second.output();
  std::this_thread::sleep_for(2s);
  expect_home_untouched(user);
  // Once Downloads is a folder of its own again, it is watched and organized.
  std::filesystem::remove(user.downloads());
  std::filesystem::create_directory(user.downloads());
  put_file(user.downloads() + "/later.pdf", "pdf");
  EXPECT_TRUE(wait_for([&] {
    return std::filesystem::exists(user.downloads() + "/Documents/later.pdf");
  })) << second.output();
  expect_home_untouched(user);
  EXPECT_EQ(count_of(second.output(), refusal_line(user)), 1u) << second.output();
  stop(second);
}

}  // namespace
}  // namespace kavro::testing
