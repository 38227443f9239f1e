// One instance per session: later launches hand over and end with status 0, the pending folder
// opens once, twenty launches at once leave one instance, and Quit in the tray menu ends it
// with status 0.
#include "app/single_instance.hpp"

#include <gtest/gtest.h>

#include "app_support.hpp"
#include "tray/tray_support.hpp"

namespace kavro::testing {
namespace {

// Runs the recording xdg-open with the argument "marker" in the user's world and waits for it.
void open_marker(const UserHome& user) {
  const std::string command = "KAVRO_XDG_OPEN_LOG='" + user.xdg_open_log() + "' xdg-open marker";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

bool ready(const UserHome& user, Launch& launch) {
  return wait_for(
             [&] { return std::filesystem::exists(user.autostart_entry()) || launch.ended(); }) &&
         !launch.ended();
}

TEST(SingleInstance, BusNameAndObjectPathComeFromTheIdentifier) {
  EXPECT_EQ(app::single_instance_bus_name("org.kavro.Kavro"), "org.kavro.Kavro.SingleInstance");
  EXPECT_EQ(app::single_instance_object_path("org.kavro.Kavro"), "/org/kavro/Kavro/SingleInstance");
}

TEST(SingleInstance, ASecondLaunchOpensThePendingFolderOnceAndEnds) {
  UserHome user;
  prepare_watched_downloads(user);
  Launch first(user);
  ASSERT_TRUE(ready(user, first)) << first.output();
  put_file(user.downloads() + "/report.pdf", "pdf");
  ASSERT_TRUE(wait_for([&] {
    return std::filesystem::exists(user.downloads() + "/Documents/report.pdf");
  })) << first.output();

  Launch second(user);
  ASSERT_TRUE(second.wait_end());
  EXPECT_EQ(second.exit_status(), 0) << second.output();
  EXPECT_TRUE(wait_for([&] { return !slurp(user.xdg_open_log()).empty(); }));
  Launch third(user);
  ASSERT_TRUE(third.wait_end());
  EXPECT_EQ(third.exit_status(), 0);
  // A marker opened after the third launch: a wrong second opening would come before it.
  open_marker(user);
  EXPECT_EQ(slurp(user.xdg_open_log()), user.downloads() + "/Documents\nmarker\n");
  EXPECT_FALSE(first.ended());
}

TEST(SingleInstance, ASecondLaunchEndsWithZeroEvenWhenTheFirstDoesNotAnswer) {
  UserHome user;
  prepare_watched_downloads(user);
  Launch first(user);
  ASSERT_TRUE(ready(user, first)) << first.output();
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  Launch second(user);
  const bool ended = second.wait_end(90s);
  ::kill(first.pid(), SIGCONT);
  ASSERT_TRUE(ended);
  EXPECT_EQ(second.exit_status(), 0) << second.output();
  EXPECT_FALSE(first.ended());
}

TEST(SingleInstance, TwentySimultaneousLaunchesLeaveExactlyOneInstance) {
  UserHome user;
  prepare_watched_downloads(user);
  std::vector<std::unique_ptr<Launch>> launches;
  for (int i = 0; i < 20; ++i) launches.push_back(std::make_unique<Launch>(user));
  auto running = [&] {
    int count = 0;
    for (auto& launch : launches) count += launch->ended() ? 0 : 1;
    return count;
  };
  ASSERT_TRUE(wait_for([&] { return running() <= 1; }, 120s)) << running() << " still running";
  ASSERT_EQ(running(), 1);
  for (auto& launch : launches) {
    if (launch->ended()) {
      EXPECT_EQ(launch->exit_status(), 0) << launch->output();
    }
  }
  // The one left is the real instance: it sets up and keeps running.
  Launch* survivor = nullptr;
  for (auto& launch : launches)
    if (!launch->ended()) survivor = launch.get();
  ASSERT_TRUE(ready(user, *survivor)) << survivor->output();
}

TEST(SingleInstance, QuitFromTheTrayMenuEndsWithStatusZero) {
  ASSERT_TRUE(shared_watcher().ready());
  UserHome user;
  prepare_watched_downloads(user);
  const std::string own = own_bus_name();
  const auto before = items_not_of(own).size();
  Launch first(user);
  ASSERT_TRUE(wait_for([&] { return items_not_of(own).size() > before || first.ended(); }))
      << first.output();
  ASSERT_FALSE(first.ended()) << first.output();
  const RegisteredItem item = items_not_of(own).back();
  GDBusConnection* connection = shared_watcher().connection();
  auto menu = menu_path(connection, item);
  ASSERT_TRUE(menu) << menu.error();
  auto layout = menu_layout(connection, item.bus_name, *menu);
  ASSERT_TRUE(layout) << layout.error();
  std::optional<int32_t> quit;
  for (const auto& entry : *layout)
    if (entry.label == "Quit") quit = entry.id;
  ASSERT_TRUE(quit.has_value());
  // The watcher and the scheduler threads are running; Quit must still end with 0.
  (void)click_menu_entry(connection, item.bus_name, *menu, *quit);
  ASSERT_TRUE(first.wait_end());
  EXPECT_EQ(first.exit_status(), 0) << first.output();
}

}  // namespace
}  // namespace kavro::testing
