// Schedule, language, download folder, the desktop opener, windows, notifications, defaults.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/command_fixture.hpp"
#include "commands/commands.hpp"

namespace kavro::testing {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before any change, because setenv and unsetenv may
    // overwrite or free the storage that getenv points to. A variable that was not set leaves old_
    // empty, which is different from one set to empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value asks for the variable to be absent, not empty; tests use this to hide what the
    // machine running them has set.
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Guards on one variable may be nested: locals are destroyed in reverse order, so the inner
  // guard puts back the outer guard's value before the outer one puts back the original.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

using SystemCommandsTest = CommandTest;

// The schedule write pulls the count into 1 to 4, so 0 and -5 are stored as 1 and 7 as 4. The
// general settings write has no such limit.
TEST_F(SystemCommandsTest, ScheduleTimesPerDayIsBoundedOnlyByTheScheduleWrite) {
  struct Case {
    int64_t written;
    int64_t stored;
  };
  for (const auto& c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{3, 3}, Case{4, 4}, Case{7, 4}}) {
    // The second time is left empty while the third is set. The checks below expect the gap to
    // survive: later times are not moved up into an empty slot.
    db::ScheduleSettings schedule{true, c.written, "08:00", std::nullopt, "12:30", std::nullopt};
    ASSERT_TRUE(commands::update_schedule_cmd(schedule).has_value());
    auto stored = commands::get_schedule_cmd();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->schedule_times_per_day, c.stored) << c.written;
    EXPECT_EQ(stored->schedule_time_1, "08:00");
    EXPECT_EQ(stored->schedule_time_2, std::nullopt);
    EXPECT_EQ(stored->schedule_time_3, "12:30");
  }
  // Storing 9 through the settings and reading 9 back through the schedule shows that the read
  // does not clamp either.
  auto settings = commands::get_settings_cmd().value();
  settings.schedule_times_per_day = 9;
  ASSERT_TRUE(commands::update_settings_cmd(settings).has_value());
  EXPECT_EQ(commands::get_schedule_cmd()->schedule_times_per_day, 9);
}

// The schedule write sends no language or grace period, so it must leave the stored values of both
// alone rather than put defaults over them.
TEST_F(SystemCommandsTest, ScheduleWriteKeepsTheOtherSettings) {
  auto settings = commands::get_settings_cmd().value();
  settings.language = "de";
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
  // The language is what stands before the first separator, compared without regard to case:
  // "RU_ru" gives "ru" and "de-AT-x-private" gives "de". A tag whose language is not offered, such
  // as "pt-BR", and the plain "C", "POSIX" and empty locales fall back to "en".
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
  // LC_ALL and LC_MESSAGES take precedence over LANG, so both must be absent for the Italian value
  // to decide the answer.
  ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr), lang("LANG", "it_IT.UTF-8");
  EXPECT_EQ(commands::get_system_language(), "it");
  // This second guard on LC_ALL sits inside the first one and shows that LC_ALL wins while LANG
  // still says Italian.
  ScopedEnv override_all("LC_ALL", "fr_FR.UTF-8");
  EXPECT_EQ(commands::get_system_language(), "fr");
}

TEST_F(SystemCommandsTest, DownloadFolderFromUserDirs) {
  struct Case {
    const char* text;
    std::optional<std::string> folder;
  };
  // The text is parsed with /home/u in place of $HOME, and a trailing slash is dropped, so
  // "/data/dl/" becomes "/data/dl". Entries that name the home folder itself or a relative path
  // give no folder. $HOMEX must not be read as $HOME followed by an X.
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

// Each spelling of the home folder written to user-dirs.dirs must lead back to the default, home
// plus "/Downloads". The test never creates that folder, so the answer does not depend on its
// existence.
TEST_F(SystemCommandsTest, DownloadsFolderIsNeverTheHomeFolderItself) {
  const std::string home = folder("home");
  const std::string config = folder("config");
  ScopedEnv home_env("HOME", home.c_str()), config_env("XDG_CONFIG_HOME", config.c_str());
  EXPECT_EQ(commands::get_downloads_folder(), home + "/Downloads");
  write_file(config + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  EXPECT_EQ(commands::get_downloads_folder(), home + "/Downloads");
  // This entry is absolute and ends in "/.", so comparing its text with the home path would not
  // match; the path has to be normalized first.
  write_file(config + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + home + "/.\"\n");
  EXPECT_EQ(commands::get_downloads_folder(), home + "/Downloads");
  write_file(config + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  EXPECT_EQ(commands::get_downloads_folder(), home + "/Téléchargements");
}

TEST_F(SystemCommandsTest, OnlyARealFolderOfItsOwnIsASafeDownloadFolder) {
  const std::string home = folder("home");
  // With TMPDIR unset, the temporary folder is the usual /tmp, which the cases below expect to be
  // refused with and without a trailing slash.
  ScopedEnv home_env("HOME", home.c_str()), temp("TMPDIR", nullptr);
  const std::string downloads = folder("home/Downloads");
  write_file(dir_ + "/file", "x");
  struct Case {
    std::string folder;
    bool safe;
  };
  const Case cases[] = {
      {downloads, true},   {home, false},    {home + "/", false},        {"/", false},
      {"/tmp", false},     {"/tmp/", false}, {dir_ + "/missing", false}, {dir_ + "/file", false},
      {"relative", false}, {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commands::is_safe_download_folder(c.folder), c.safe) << c.folder;
}

// The second call has to find what the first one stored and add nothing: one folder in silent mode
// and seven rules, not two and fourteen. It also leaves first_run set, so loading the defaults
// does not end the first run.
TEST_F(SystemCommandsTest, InitializeDefaultsTwiceAddsOneFolderAndOneSetOfRules) {
  const std::string home = folder("home");
  ScopedEnv home_env("HOME", home.c_str());
  const std::string downloads = folder("home/Downloads");
  ASSERT_TRUE(commands::initialize_defaults_cmd().has_value());
  ASSERT_TRUE(commands::initialize_defaults_cmd().has_value());
  auto folders = db::get_watched_folders().value();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, downloads);
  EXPECT_EQ(folders[0].mode, "silent");
  EXPECT_EQ(db::get_rules()->size(), 7u);
  EXPECT_TRUE(db::get_settings()->first_run);
}

TEST_F(SystemCommandsTest, OpenFolderOpensFoldersAndWebAddressesOnly) {
  // The test needs a stand-alone opener script that records its arguments in this log, one per
  // line; without it the test is skipped rather than opening real windows.
  const char* log = std::getenv("KAVRO_XDG_OPEN_LOG");
  if (log == nullptr) GTEST_SKIP() << "needs the recording xdg-open";
  const std::string target = folder("open me");
  struct Case {
    std::string path;
    bool opens;
  };
  write_file(dir_ + "/doc.sh", "#!/bin/sh\n");
  // The script file exists but is not a folder, so it is refused. "--help" would reach the opener
  // as an option, and the address with a line break is refused although its start looks valid. The
  // upper-case scheme shows that the scheme is matched without regard to case.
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
  // The opener runs as its own process and may write its line after the command has returned, so
  // the log is polled until it is long enough.
  EXPECT_TRUE(eventually([&] { return read_file(log).size() >= expected.size(); }));
  std::string logged = read_file(log);
  for (const auto& c : cases) {
    if (c.opens) {
      EXPECT_NE(logged.find(c.path + "\n"), std::string::npos) << c.path;
    }
  }
  // Each accepted path was found above, in whatever order the lines arrived. Equal sizes then
  // prove that no refused path added a line, which requires the log to be empty when the test
  // starts.
  EXPECT_EQ(logged.size(), expected.size());
  EXPECT_EQ(commands::open_folder_cmd("").error(), "Path is empty");
}

TEST_F(SystemCommandsTest, OpenFolderWithoutXdgOpenAnswersTheSystemError) {
  // The only folder in PATH does not exist, so the program lookup fails. The path given is a real
  // folder, so the error can only come from starting the opener.
  ScopedEnv path("PATH", "/nonexistent-kavro");
  auto opened = commands::open_folder_cmd(dir_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "No such file or directory");
}

// Closing a window that does not exist must leave no recorded call. Once both exist, the popup is
// only hidden while the settings window is really closed.
TEST_F(SystemCommandsTest, WindowCommandsActOnlyOnExistingWindows) {
  commands::close_popup(handle_);
  commands::close_settings(handle_);
  EXPECT_TRUE(handle_.window_calls().empty());
  handle_.add_window("popup");
  handle_.add_window("settings");
  commands::close_popup(handle_);
  commands::close_settings(handle_);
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
  EXPECT_TRUE(db::get_settings()->autostart);  // the stored choice is the front end's to write
}

TEST_F(SystemCommandsTest, IgnoreFileRoundTrip) {
  const std::string path = folder("ignored");
  // A folder without an ignore file reads as an empty list and not as an error, whereas saving
  // into a missing folder fails instead of creating it.
  EXPECT_TRUE(commands::load_kavroignore_cmd(path).empty());
  ASSERT_TRUE(commands::save_kavroignore_cmd(path, {"*.tmp", "keep.pdf"}).has_value());
  EXPECT_EQ(commands::load_kavroignore_cmd(path), (std::vector<std::string>{"*.tmp", "keep.pdf"}));
  EXPECT_FALSE(commands::save_kavroignore_cmd(dir_ + "/missing", {"x"}).has_value());
}

}  // namespace
}  // namespace kavro::testing
