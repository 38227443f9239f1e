// The start removes the staging folders of archive imports that a killed run left half
// extracted, and keeps every finished import's folder for the user to look into.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "app_support.hpp"

namespace kavro::testing {
namespace {

TEST(UnfinishedImport, TheStartRemovesHalfExtractedStagingFoldersOnly) {
  UserHome user;
  prepare_watched_downloads(user);
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string root = user.root() + "/cache/kavro/archive-imports";
  const std::string name = "import-" + std::to_string(dead) + "-1700000000000-0";
  std::filesystem::create_directories(root + "/" + name + ".unfinished");
  put_file(root + "/" + name + ".unfinished/bomb.bin", std::string(1 << 20, '\0'));
  std::filesystem::create_directories(root + "/" + name);
  put_file(root + "/" + name + "/kept.pdf", "the user looks at it later");

  Launch run(user);
  ASSERT_TRUE(
      wait_for([&] { return std::filesystem::exists(user.autostart_entry()) || run.ended(); }));
  ASSERT_FALSE(run.ended()) << run.output();
  ::kill(run.pid(), SIGTERM);
  ASSERT_TRUE(run.wait_end());

  EXPECT_FALSE(std::filesystem::exists(root + "/" + name + ".unfinished"));
  EXPECT_EQ(slurp(root + "/" + name + "/kept.pdf"), "the user looks at it later");
  EXPECT_NE(run.output().find("[archive] removed an unfinished import: " + root + "/" + name +
                              ".unfinished\n"),
            std::string::npos)
      << run.output();
}

}  // namespace
}  // namespace kavro::testing
