// The program's start: first-run defaults, the popup once, start at login, watching the
// download folder; a later start adds nothing.
#include <gtest/gtest.h>

#include "app/run.hpp"
#include "app_support.hpp"

namespace kavro::testing {
namespace {

// A failed read counts as an empty list, so it shows up as 0 rules and fails the comparison with 7
// instead of throwing.
size_t rule_count(const UserHome& user) {
  return user.read_database([] { return db::get_rules().value_or(std::vector<db::Rule>{}); })
      .size();
}

std::vector<db::WatchedFolder> folders_of(const UserHome& user) {
  return user.read_database(
      [] { return db::get_watched_folders().value_or(std::vector<db::WatchedFolder>{}); });
}

TEST(Startup, FirstRunCreatesTheDatabaseWatchesDownloadsAndShowsThePopupOnce) {
  UserHome user;
  std::filesystem::create_directories(user.downloads());
  // A previous run's empty database with a zero grace period, so a dropped file moves at once.
  user.prepare_database([] {
    // Just the grace period changes here; first_run keeps its stored value, so the launch below
    // still goes through the steps of a first run.
    auto settings = db::get_settings().value();
    settings.grace_period_seconds = 0;
    ASSERT_TRUE(db::update_settings(settings).has_value());
  });
  Launch first(user);
  ASSERT_TRUE(first.started());
  // The autostart entry serves as the sign that the start has got far enough. Testing ended() as
  // well stops the wait as soon as the program dies, and the next assertion then prints its
  // output.
  ASSERT_TRUE(wait_for([&] {
    return std::filesystem::exists(user.autostart_entry()) || first.ended();
  })) << first.output();
  ASSERT_FALSE(first.ended()) << first.output();
  EXPECT_TRUE(std::filesystem::exists(user.database()));
  EXPECT_TRUE(wait_for(popup_exists)) << window_tree();
  EXPECT_EQ(rule_count(user), 7u);
  auto folders = folders_of(user);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, user.downloads());
  EXPECT_EQ(folders[0].mode, "silent");
  EXPECT_FALSE(
      user.read_database([] { return db::get_settings().value_or(db::AppSettings{}); }).first_run);
  EXPECT_NE(slurp(user.autostart_entry()).find("--autostart"), std::string::npos);

  // The file arrives after the start, so its move into Documents shows that the running program
  // watches the folder.
  put_file(user.downloads() + "/report.pdf", "pdf");
  EXPECT_TRUE(wait_for([&] {
    return std::filesystem::exists(user.downloads() + "/Documents/report.pdf");
  })) << first.output();

  ::kill(first.pid(), SIGTERM);
  // The first process must be gone before its entry is removed; otherwise an entry found later
  // could not be credited to the second start.
  ASSERT_TRUE(first.wait_end());

  // The next start re-creates a removed autostart entry and repeats none of the first run.
  std::filesystem::remove(user.autostart_entry());
  Launch second(user);
  ASSERT_TRUE(
      wait_for([&] { return std::filesystem::exists(user.autostart_entry()) || second.ended(); }));
  ASSERT_FALSE(second.ended()) << second.output();
  // The same counts as after the first start: defaults added a second time would raise the 7 rules
  // or the 1 folder.
  EXPECT_EQ(rule_count(user), 7u);
  EXPECT_EQ(folders_of(user).size(), 1u);
  EXPECT_FALSE(popup_exists());
}

// The first run watches the download folder also before it exists, and never a folder whose
// files belong to the user or to other programs.
TEST(Startup, FirstRunWatchesADownloadFolderNotCreatedYetButNoUnsafeOne) {
  struct Case {
    const char* what;
    // The value for XDG_DOWNLOAD_DIR; std::nullopt writes no user-dirs.dirs at all.
    std::optional<std::string> user_dirs;
    bool downloads_links_home;
    bool watched;  // whether $HOME/Downloads (or nothing) ends up watched
  };
  // Naming the home folder itself falls back to $HOME/Downloads. The temporary folder, a link to
  // home and a path that resolves to home once Later exists leave nothing watched instead.
  const Case cases[] = {
      {"Downloads not created yet", std::nullopt, false, true},
      {"the home folder named as download folder", "$HOME/", false, true},
      {"Downloads a link to the home folder", std::nullopt, true, false},
      {"the temporary folder named as download folder", "/tmp", false, false},
      {"a download folder leading home once created", "$HOME/Later/..", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserHome user;
    if (c.user_dirs) {
      put_file(user.root() + "/config/user-dirs.dirs",
               "XDG_DOWNLOAD_DIR=\"" + *c.user_dirs + "\"\n");
    }
    if (c.downloads_links_home) {
      ASSERT_EQ(::symlink(user.home().c_str(), user.downloads().c_str()), 0);
    }
    // A pdf lying directly in the home folder, a type the rules move elsewhere; it must still be
    // in place at the end of each case.
    put_file(user.home() + "/thesis.pdf", "mine");
    Launch first(user);
    // Folders and rules are read right after this wait, so the program must store them before the
    // autostart entry appears.
    ASSERT_TRUE(
        wait_for([&] { return std::filesystem::exists(user.autostart_entry()) || first.ended(); }));
    ASSERT_FALSE(first.ended()) << first.output();
    const auto folders = folders_of(user);
    if (c.watched) {
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_EQ(folders[0].path, user.downloads());
      EXPECT_EQ(folders[0].mode, "silent");
      EXPECT_FALSE(std::filesystem::exists(user.downloads()));  // added, not created
    } else {
      EXPECT_TRUE(folders.empty());
    }
    // Refusing a folder does not cut the first run short: the default rules are there in the
    // unwatched cases too.
    EXPECT_EQ(rule_count(user), 7u);
    EXPECT_TRUE(std::filesystem::exists(user.home() + "/thesis.pdf"));
  }
}

TEST(Startup, ADownloadFolderMadeAfterTheFirstStartIsWatchedWhenItAppears) {
  UserHome user;
  user.prepare_database([] {
    auto settings = db::get_settings().value();
    settings.grace_period_seconds = 0;
    ASSERT_TRUE(db::update_settings(settings).has_value());
  });
  Launch first(user);
  ASSERT_TRUE(
      wait_for([&] { return std::filesystem::exists(user.autostart_entry()) || first.ended(); }));
  ASSERT_FALSE(first.ended()) << first.output();
  ASSERT_EQ(folders_of(user).size(), 1u);
  // The folder is watched once it exists; a file in it is organized without a restart.
  std::filesystem::create_directories(user.downloads());
  // Written directly after the folder is made, so the file may be there before the program notices
  // the folder; it must be organized either way.
  put_file(user.downloads() + "/report.pdf", "pdf");
  EXPECT_TRUE(wait_for([&] {
    return std::filesystem::exists(user.downloads() + "/Documents/report.pdf");
  })) << first.output();
  ::kill(first.pid(), SIGTERM);
  ASSERT_TRUE(first.wait_end());
}

TEST(Startup, AutostartOffIsReappliedAtStart) {
  UserHome user;
  user.prepare_database([] {
    auto settings = db::get_settings().value();
    settings.autostart = false;
    // With first_run off, this is an ordinary later start, which has to follow the stored
    // autostart choice.
    settings.first_run = false;
    ASSERT_TRUE(db::update_settings(settings).has_value());
  });
  std::filesystem::create_directories(user.root() + "/config/autostart");
  // The entry must exist before the launch, because its disappearance is what the test waits for.
  put_file(user.autostart_entry(), "[Desktop Entry]\n");
  Launch first(user);
  EXPECT_TRUE(
      wait_for([&] { return !std::filesystem::exists(user.autostart_entry()) || first.ended(); }));
  EXPECT_FALSE(first.ended()) << first.output();
}

TEST(Startup, AnUnusableDatabaseEndsTheStartWithItsMessage) {
  UserHome user;
  std::filesystem::create_directories(user.data_dir());
  // The bytes lack the header SQLite expects, so the file exists but cannot be used as a database.
  put_file(user.database(), std::string(4096, 'x'));  // not an SQLite file
  Launch first(user);
  ASSERT_TRUE(first.wait_end());
  EXPECT_NE(first.exit_status(), 0);
  EXPECT_NE(first.output().find("Failed to initialize database"), std::string::npos)
      << first.output();
}

TEST(RendererSetting, IsSetOnlyWhenAbsentOrNotText) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  // A set but empty value counts as a choice and stays, as does "0"; bytes that are not valid
  // UTF-8 are replaced by "1".
  const Case cases[] = {
      {std::nullopt, "1"}, {"0", "0"}, {"", ""}, {"1", "1"}, {std::string("\xff\xfe"), "1"},
  };
  for (const auto& c : cases) {
    if (c.before) {
      setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.before->c_str(), 1);
    } else {
      unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    }
    app::apply_renderer_default();
    const char* value = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value, c.after);
  }
}

}  // namespace
}  // namespace kavro::testing
