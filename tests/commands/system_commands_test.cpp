// Schedule, language, download folder, the desktop opener, windows, notifications, defaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "commands/command_fixture.hpp"
#include "commands/commands.hpp"

namespace kavro::testing {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Keeps the pointer to the name, not a copy, so the name must outlive the object; the tests pass
  // literals. The old value is copied first, because setenv may invalidate what getenv returned. A
  // null value removes the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Objects in one scope are destroyed in reverse order, so two of them may set the same variable:
  // the later one puts back the earlier one's value, and the earlier one then the original.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set, which differs from a variable set to the empty string.
  std::optional<std::string> old_;
};

using SystemCommandsTest = CommandTest;

TEST_F(SystemCommandsTest, ScheduleTimesPerDayIsBoundedOnlyByTheScheduleWrite) {
  struct Case {
    int64_t written;
    int64_t stored;
  };
  // The schedule write brings the number into the range 1 to 4: 0 and -5 become 1, 7 becomes 4,
  // and 3 stays 3.
  for (const auto& c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{3, 3}, Case{4, 4}, Case{7, 4}}) {
    // The second and fourth times are left out, to show that a gap is stored as a gap and later
    // times do not move up.
    db::ScheduleSettings schedule{true, c.written, "08:00", std::nullopt, "12:30", std::nullopt};
    ASSERT_TRUE(commands::update_schedule_cmd(schedule).has_value());
    auto stored = commands::get_schedule_cmd();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->schedule_times_per_day, c.stored) << c.written;
    EXPECT_EQ(stored->schedule_time_1, "08:00");
    EXPECT_EQ(stored->schedule_time_2, std::nullopt);
    EXPECT_EQ(stored->schedule_time_3, "12:30");
  }
  auto settings = commands::get_settings_cmd().value();
  // The general settings write applies no such limit: 9 is stored and read back as 9.
  settings.schedule_times_per_day = 9;
  ASSERT_TRUE(commands::update_settings_cmd(settings).has_value());
  EXPECT_EQ(commands::get_schedule_cmd()->schedule_times_per_day, 9);
}

TEST_F(SystemCommandsTest, ScheduleWriteKeepsTheOtherSettings) {
  auto settings = commands::get_settings_cmd().value();
  settings.language = "de";
  // Neither this value nor the language is part of the schedule, so a schedule write that replaced
  // the whole settings would lose both.
  settings.grace_period_seconds = 42;
  ASSERT_TRUE(commands::update_settings_cmd(settings).has_value());
  ASSERT_TRUE(commands::update_schedule_cmd({true, 2, "07:00", "19:00", {}, {}}).has_value());
  auto after = commands::get_settings_cmd().value();
  EXPECT_EQ(after.language, "de");
  EXPECT_EQ(after.grace_period_seconds, 42);
  EXPECT_TRUE(after.schedule_enabled);
}

TEST_F(SystemCommandsTest, LanguageComesFromTheLocaleTag) {
  struct Case {
    const char* locale;
    const char* language;
  };
  // The language part ends at an underscore, dot, hyphen or at sign, and its case does not matter:
  // "RU_ru" gives "ru". Languages the program does not offer, here pt and vi, fall back to "en",
  // as do the empty string, "C" and "POSIX".
  const Case cases[] = {
      {"de_DE.UTF-8", "de"}, {"pt-BR", "en"},
      {"vi_VN.UTF-8", "en"}, {"ES", "es"},
      {"fr", "fr"},          {"ja_JP.eucJP", "ja"},
      {"pl_PL@euro", "pl"},  {"C", "en"},
      {"POSIX", "en"},       {"", "en"},
      {"it-IT", "it"},       {"RU_ru", "ru"},
      {"english", "en"},     {"de-AT-x-private", "de"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::language_from_locale(c.locale), c.language);
  // LC_ALL and LC_MESSAGES come before LANG in the locale rules, so both are removed to let LANG
  // decide.
  ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr), lang("LANG", "it_IT.UTF-8");
  EXPECT_EQ(commands::get_system_language(), "it");
  // A second object for LC_ALL, which now outranks LANG. It is destroyed before the first one, so
  // the original value returns at the end.
  ScopedEnv override_all("LC_ALL", "fr_FR.UTF-8");
  EXPECT_EQ(commands::get_system_language(), "fr");
}

TEST_F(SystemCommandsTest, DownloadFolderFromUserDirs) {
  struct Case {
    const char* text;
    std::optional<std::string> folder;
  };
  // $HOME becomes the second argument and a final slash is cut: "/data/dl/" gives "/data/dl". A
  // value that is the home folder itself counts as no download folder, as do relative and unquoted
  // ones. "$HOMEX" must not be taken for $HOME followed by text.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", "/home/u/Fetched"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/data/dl/\"\n",
       "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=relative\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/y\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commands::download_dir_from_user_dirs(c.text, "/home/u"), c.folder) << c.text;
}

TEST_F(SystemCommandsTest, DownloadsFolderIsNeverTheHomeFolderItself) {
  const std::string home = folder("home");
  const std::string config = folder("config");
  // Both variables point into the test's own folder, so the result does not depend on the
  // user-dirs.dirs of whoever runs the tests.
  ScopedEnv home_env("HOME", home.c_str()), config_env("XDG_CONFIG_HOME", config.c_str());
  // Without a user-dirs.dirs the answer is Downloads in the home folder, although that folder does
  // not exist here.
  EXPECT_EQ(commands::get_downloads_folder(), home + "/Downloads");
  write_file(config + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  EXPECT_EQ(commands::get_downloads_folder(), home + "/Downloads");
  // The home folder again, this time as an absolute path ending in "/.", so comparing the plain
  // text with HOME would miss it.
  write_file(config + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + home + "/.\"\n");
  EXPECT_EQ(commands::get_downloads_folder(), home + "/Downloads");
  // A name in another language passes through unchanged, and the folder need not exist.
  write_file(config + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  EXPECT_EQ(commands::get_downloads_folder(), home + "/Téléchargements");
}

TEST_F(SystemCommandsTest, OnlyAFolderOfItsOwnIsASafeDownloadFolder) {
  const std::string home = folder("home");
  // With TMPDIR removed, the refusal of /tmp in the table cannot come from the environment.
  ScopedEnv home_env("HOME", home.c_str()), temp("TMPDIR", nullptr);
  const std::string downloads = folder("home/Downloads");
  write_file(dir_ + "/file", "x");
  // A link inside the home folder that leads back to it: the path looks like a subfolder, but the
  // folder behind it is home.
  ASSERT_EQ(::symlink(home.c_str(), (home + "/Linked").c_str()), 0);
  struct Case {
    std::string folder;
    bool safe;
  };
  // Paths that do not exist yet are accepted, even several levels deep. dir_ is refused because it
  // contains the home folder, and a regular file, a relative path and an empty one are refused
  // too.
  const Case cases[] = {
      {downloads, true},   {home + "/Not yet", true}, {home + "/a/b/c", true}, {home, false},
      {home + "/", false}, {home + "/Linked", false}, {dir_, false},           {"/", false},
      {"/tmp", false},     {"/tmp/", false},          {dir_ + "/file", false}, {"relative", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commands::is_safe_download_folder(c.folder), c.safe) << c.folder;
}

TEST_F(SystemCommandsTest, UnsafeFoldersAreKnownAlsoBeforeTheyExist) {
  const std::string home = folder("home");
  const std::string temp = folder("tmpdir");
  folder("home/real");
  ScopedEnv home_env("HOME", home.c_str()), temp_env("TMPDIR", temp.c_str());
  // These links cover an absolute target, a relative one read from the link's own folder, a
  // dangling one and one that leads to an ordinary subfolder. The last must not be refused merely
  // for being a link.
  ASSERT_EQ(::symlink(home.c_str(), (home + "/Downloads").c_str()), 0);
  ASSERT_EQ(::symlink("home", (dir_ + "/to-home").c_str()), 0);
  // "missing" does not exist, so the system cannot resolve this link. Its text has to be followed
  // by hand: dir_/home/missing/.. is dir_/home.
  ASSERT_EQ(::symlink("home/missing/..", (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("home/real", (dir_ + "/to-real").c_str()), 0);
  const std::string kHome = "the home folder";
  const std::string kAbove = "a folder that holds the home folder";
  const std::string kRoot = "the root folder";
  const std::string kTemp = "the temporary folder";
  struct Case {
    std::string folder;
    std::optional<std::string> reason;
  };
  // Only the listed folders themselves and those above home are refused, not what lies inside
  // them: temp is refused, temp/sub is not. The fixed temporary folders stay refused while TMPDIR
  // points elsewhere.
  const Case cases[] = {
      {home, kHome},
      {home + "/", kHome},
      {home + "/.", kHome},
      {home + "/Downloads", kHome},  // a link to the home folder
      {home + "/Missing/..", kHome},
      {home + "/Missing/deeper/../..", kHome},
      {dir_ + "/to-home", kHome},
      {dir_ + "/dangling", kHome},  // a link whose text leads home once its folder exists
      {dir_, kAbove},
      {dir_ + "/not-yet/..", kAbove},
      {"/", kRoot},
      {"/..", kRoot},
      {"/tmp", kTemp},
      {"/tmp/", kTemp},
      {"/var/tmp", kTemp},
      {"/dev/shm/", kTemp},
      {temp, kTemp},
      {temp + "/not-yet/..", kTemp},
      {home + "/real", std::nullopt},
      {home + "/Missing", std::nullopt},
      {home + "/a/b/c", std::nullopt},
      {dir_ + "/to-real", std::nullopt},
      {dir_ + "/sibling", std::nullopt},
      {temp + "/sub", std::nullopt},
  };
  for (const auto& c : cases) {
    auto refusal = commands::unsafe_folder_refusal(c.folder);
    if (c.reason) {
      // The message repeats the path as the caller spelled it, not the folder it resolves to.
      EXPECT_EQ(refusal, "Refusing to organize " + c.folder + ": it is " + *c.reason) << c.folder;
    } else {
      EXPECT_EQ(refusal, std::nullopt) << c.folder;
    }
  }

  // A relative path is judged from the working folder.
  const std::string previous = std::filesystem::current_path().string();
  // The working folder belongs to the whole process. The checks up to the way back are EXPECTs, so
  // a failing one does not return early and leave later tests in this folder.
  ASSERT_EQ(::chdir(home.c_str()), 0);
  EXPECT_EQ(commands::unsafe_folder_refusal("."), "Refusing to organize .: it is " + kHome);
  EXPECT_EQ(commands::unsafe_folder_refusal("real"), std::nullopt);
  ASSERT_EQ(::chdir(previous.c_str()), 0);

  // A home folder that does not exist yet is protected all the same.
  const std::string new_home = dir_ + "/new/home";
  // Neither this folder nor its parent exists, so the comparison cannot rely on looking them up on
  // disk. The parent is still recognized as a folder above home.
  ScopedEnv missing_home("HOME", new_home.c_str());
  EXPECT_EQ(commands::unsafe_folder_refusal(new_home + "/"),
            "Refusing to organize " + new_home + "/: it is " + kHome);
  EXPECT_EQ(commands::unsafe_folder_refusal(dir_ + "/new"),
            "Refusing to organize " + dir_ + "/new: it is " + kAbove);
  EXPECT_EQ(commands::unsafe_folder_refusal(new_home + "/Downloads"), std::nullopt);
}

// The popup's Clean Now falls back to the download folder when nothing is watched: that path
// must never sweep the home or the temporary folder, while a folder the user added is theirs.
TEST_F(SystemCommandsTest, ScanRefusesAnUnsafeFolderUnlessThatPathIsWatched) {
  // The accepted scans need rules that take a PDF and a PNG file.
  ASSERT_TRUE(db::insert_default_rules().has_value());
  struct Case {
    const char* what;
    std::string scanned;  // "~" stands for the home folder, "$T" for the temporary folder
    std::optional<std::string> watched;
    std::optional<std::string> refused_as;  // after "Refusing to organize {scanned}: "
  };
  // Adding a folder exempts only the path as stored: with "~" watched, a scan of "~" runs but "~/"
  // is refused. A watched path that is itself a link to home is refused too, with a message that
  // names the link and the target.
  const Case cases[] = {
      {"the home folder", "~", std::nullopt, "it is the home folder"},
      {"a Downloads link to the home folder", "~/Downloads", std::nullopt, "it is the home folder"},
      {"the temporary folder", "$T", std::nullopt, "it is the temporary folder"},
      {"the home folder added by the user", "~", "~", std::nullopt},
      {"the home folder added, asked with another spelling", "~/", "~", "it is the home folder"},
      {"the temporary folder added by the user", "$T", "$T", std::nullopt},
      {"a watched Downloads that a link now leads home", "~/Downloads", "~/Downloads",
       "through a symbolic link it is the home folder (~)"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own root with home and tmp side by side, so neither the Downloads link
    // nor files moved by an earlier case carry over.
    const std::string root = folder("case-" + std::to_string(++number));
    const std::string home = folder("case-" + std::to_string(number) + "/home");
    const std::string temp = folder("case-" + std::to_string(number) + "/tmp");
    ScopedEnv home_env("HOME", home.c_str()), temp_env("TMPDIR", temp.c_str());
    ASSERT_EQ(::symlink(home.c_str(), (home + "/Downloads").c_str()), 0);
    write_file(home + "/thesis.pdf", "mine");
    write_file(temp + "/photo.png", "another program's");
    // Replaces only a leading "~" or "$T", so "~/Downloads" becomes the case's home path plus
    // "/Downloads".
    auto expand = [&](std::string path) {
      if (path.starts_with("~")) path.replace(0, 1, home);
      if (path.starts_with("$T")) path.replace(0, 2, temp);
      return path;
    };
    // Replaces just the tilde between the brackets, at + 1 being its position, and leaves texts
    // without "(~)" unchanged.
    auto expand_all = [&](std::string text) {
      if (auto at = text.find("(~)"); at != std::string::npos) text.replace(at + 1, 1, home);
      return text;
    };
    const auto before = db::get_watched_folders().value();
    // All cases share one database, so a folder watched by an earlier case has to go before the
    // next one starts.
    for (const auto& existing : before)
      ASSERT_TRUE(db::remove_watched_folder(*existing.id).has_value());
    if (c.watched) {
      ASSERT_TRUE(db::add_watched_folder(expand(*c.watched), "silent").has_value());
    }
    const std::string scanned = expand(c.scanned);
    auto result = commands::scan_folder_cmd(scanned);
    if (c.refused_as) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(),
                "Refusing to organize " + scanned + ": " + expand_all(*c.refused_as));
      // A refused scan must fail before it moves anything, so both files are still there with
      // their contents.
      EXPECT_EQ(read_file(home + "/thesis.pdf"), "mine");
      EXPECT_EQ(read_file(temp + "/photo.png"), "another program's");
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      // Exactly one file lies in either folder, the thesis in home or the photo in tmp. The
      // Downloads link in home is not counted as a file.
      EXPECT_EQ(result->size(), 1u);
    }
  }
}

TEST_F(SystemCommandsTest, InitializeDefaultsAddsAMissingDownloadsButNoUnsafeOne) {
  struct Case {
    const char* what;
    std::optional<std::string> user_dirs;  // "$T" stands for the temporary folder
    bool downloads_links_home;
    std::optional<std::string> refused_as;
  };
  // The refused cases reach an unwanted folder in three ways: named directly in user-dirs.dirs,
  // through a link on disk, and through "..", which leads home although Later does not exist.
  const Case cases[] = {
      {"Downloads not created yet", std::nullopt, false, std::nullopt},
      {"the temporary folder named as download folder", "$T", false, "the temporary folder"},
      {"Downloads a link to the home folder", std::nullopt, true, "the home folder"},
      {"a download folder leading home once created", "$HOME/Later/..", false, "the home folder"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = folder("init-" + std::to_string(++number));
    const std::string home = folder("init-" + std::to_string(number) + "/home");
    const std::string temp = folder("init-" + std::to_string(number) + "/tmp");
    const std::string config = folder("init-" + std::to_string(number) + "/config");
    ScopedEnv home_env("HOME", home.c_str()), temp_env("TMPDIR", temp.c_str()),
        config_env("XDG_CONFIG_HOME", config.c_str());
    if (c.user_dirs) {
      std::string named = *c.user_dirs;
      // Only "$T" is replaced here. "$HOME" is written to the file as it is, so that the program's
      // own parser expands it.
      if (named == "$T") named = temp;
      write_file(config + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + named + "\"\n");
    }
    if (c.downloads_links_home) {
      ASSERT_EQ(::symlink(home.c_str(), (home + "/Downloads").c_str()), 0);
    }
    const auto before = db::get_watched_folders().value();
    for (const auto& existing : before)
      ASSERT_TRUE(db::remove_watched_folder(*existing.id).has_value());

    // Asked beforehand because the refusal must name this same path.
    const std::string downloads = commands::get_downloads_folder();
    auto initialized = commands::initialize_defaults_cmd();
    auto folders = db::get_watched_folders().value();
    if (c.refused_as) {
      ASSERT_FALSE(initialized.has_value());
      EXPECT_EQ(initialized.error(),
                "Refusing to organize " + downloads + ": it is " + *c.refused_as);
      // The refused folder must not leave a row behind.
      EXPECT_TRUE(folders.empty());
    } else {
      ASSERT_TRUE(initialized.has_value()) << initialized.error();
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_EQ(folders[0].path, home + "/Downloads");
      EXPECT_EQ(folders[0].mode, "silent");
      EXPECT_FALSE(exists(home + "/Downloads"));  // added, not created
    }
    // The default rules are present even when the folder was refused, and the count stays at 7
    // from case to case although the database is shared, so repeated calls add no duplicates.
    EXPECT_EQ(db::get_rules()->size(), 7u);
  }
}

TEST_F(SystemCommandsTest, InitializeDefaultsTwiceAddsOneFolderAndOneSetOfRules) {
  const std::string home = folder("home");
  ScopedEnv home_env("HOME", home.c_str());
  const std::string downloads = folder("home/Downloads");
  ASSERT_TRUE(commands::initialize_defaults_cmd().has_value());
  // The second call succeeds as well: finding the folder and the rules in place is not an error.
  ASSERT_TRUE(commands::initialize_defaults_cmd().has_value());
  auto folders = db::get_watched_folders().value();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, downloads);
  EXPECT_EQ(folders[0].mode, "silent");
  EXPECT_EQ(db::get_rules()->size(), 7u);
  // Adding the defaults does not end the first run; the flag is still set afterwards.
  EXPECT_TRUE(db::get_settings()->first_run);
}

TEST_F(SystemCommandsTest, OpenFolderOpensFoldersAndWebAddressesOnly) {
  // Names the file in which the recording xdg-open writes what it was asked to open. The size
  // check at the end counts every byte, so the log has to start empty.
  const char* log = std::getenv("KAVRO_XDG_OPEN_LOG");
  if (log == nullptr) GTEST_SKIP() << "needs the recording xdg-open";
  const std::string target = folder("open me");
  struct Case {
    std::string path;
    bool opens;
  };
  write_file(dir_ + "/doc.sh", "#!/bin/sh\n");
  // The scheme is matched without regard to case. A regular file is refused although it exists,
  // "--help" would reach xdg-open as an option, and an address with a line break is refused
  // although its start is valid.
  const Case cases[] = {
      {target, true},
      {"https://example.org/a?b=c", true},
      {"HTTP://example.org", true},
      {dir_ + "/doc.sh", false},
      {dir_ + "/missing", false},
      {"--help", false},
      {"file:///etc", false},
      {"javascript:alert(1)", false},
      {"https://example.org/\nsecond", false},
      {"relative", false},
  };
  std::string expected;
  for (const auto& c : cases) {
    auto opened = commands::open_folder_cmd(c.path);
    EXPECT_EQ(opened.has_value(), c.opens) << c.path;
    if (c.opens) expected += c.path + "\n";
  }
  // The opener is a separate process that may still be running when the command returns, so the
  // test waits until the log has the expected length.
  EXPECT_TRUE(eventually([&] { return read_file(log).size() >= expected.size(); }));
  std::string logged = read_file(log);
  // Each path is looked up on its own, because separate processes may write their lines in any
  // order.
  for (const auto& c : cases) {
    if (c.opens) {
      EXPECT_NE(logged.find(c.path + "\n"), std::string::npos) << c.path;
    }
  }
  // The equal length shows that no refused path was logged on top of the expected ones.
  EXPECT_EQ(logged.size(), expected.size());
  EXPECT_EQ(commands::open_folder_cmd("").error(), "Path is empty");
}

TEST_F(SystemCommandsTest, OpenFolderWithoutXdgOpenAnswersTheSystemError) {
  // No program can be found through this PATH, so starting xdg-open fails.
  ScopedEnv path("PATH", "/nonexistent-kavro");
  // dir_ exists, so the error below is about the missing program and not about the folder.
  auto opened = commands::open_folder_cmd(dir_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "No such file or directory");
}

TEST_F(SystemCommandsTest, WindowCommandsActOnlyOnExistingWindows) {
  commands::close_popup(handle_);
  commands::close_settings(handle_);
  // Without a window of that name both commands do nothing, and neither creates one.
  EXPECT_TRUE(handle_.window_calls().empty());
  handle_.add_window("popup");
  handle_.add_window("settings");
  commands::close_popup(handle_);
  commands::close_settings(handle_);
  // The popup is only hidden while the settings window is closed, so the two commands are not
  // interchangeable.
  EXPECT_EQ(handle_.window_calls(), (std::vector<std::string>{"hide popup", "close settings"}));
}

TEST_F(SystemCommandsTest, NotificationVersionAndGreeting) {
  commands::show_notification(handle_, "Kavro", "3 files organized");
  ASSERT_EQ(handle_.notifications().size(), 1u);
  EXPECT_EQ(handle_.notifications()[0].body, "3 files organized");
  EXPECT_EQ(commands::get_version_cmd(handle_),
            (std::pair<std::string, std::string>{"0.1.4", "2026-07-11"}));
  EXPECT_NE(commands::greet("Ada").find("C++"), std::string::npos);
}

TEST_F(SystemCommandsTest, AutostartCommandsUseTheStartAtLoginService) {
  ASSERT_TRUE(commands::enable_autostart_cmd(handle_).has_value());
  EXPECT_EQ(commands::is_autostart_enabled_cmd(handle_), true);
  ASSERT_TRUE(commands::disable_autostart_cmd(handle_).has_value());
  EXPECT_EQ(commands::is_autostart_enabled_cmd(handle_), false);
  // Still true after the disable above: the commands change the login service and leave the
  // settings alone.
  EXPECT_TRUE(db::get_settings()->autostart);  // the stored choice is the front end's to write
}

TEST_F(SystemCommandsTest, IgnoreFileRoundTrip) {
  const std::string path = folder("ignored");
  // A folder without an ignore file gives an empty list, not an error.
  EXPECT_TRUE(commands::load_kavroignore_cmd(path).empty());
  ASSERT_TRUE(commands::save_kavroignore_cmd(path, {"*.tmp", "keep.pdf"}).has_value());
  EXPECT_EQ(commands::load_kavroignore_cmd(path), (std::vector<std::string>{"*.tmp", "keep.pdf"}));
  // Saving does not create the folder, so a missing one is reported as a failure.
  EXPECT_FALSE(commands::save_kavroignore_cmd(dir_ + "/missing", {"x"}).has_value());
}

}  // namespace
}  // namespace kavro::testing
