// The program's start at its edges: a first run whose download folder is already watched, and
// a start without any home folder at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_support.hpp"
#include "tray/tray_support.hpp"

namespace kavro::testing {
namespace {

TEST(StartupEdge, FirstRunWithTheDownloadFolderAlreadyWatchedAddsNoSecondRow) {
  struct Case {
    const char* what;
    bool custom_rule;
    size_t rules_after;
  };
  const Case cases[] = {
      {"empty rules table", false, 7},
      {"one rule of the user's", true, 1},
  };
  for (const auto& c : cases) {
    UserHome user;
    std::filesystem::create_directories(user.downloads());
    user.prepare_database([&] {
      ASSERT_TRUE(db::add_watched_folder(user.downloads(), "manual").has_value());
      if (c.custom_rule) {
        db::Rule rule;
        rule.name = "Mine";
        rule.extensions = {"xyz"};
        rule.destination = "Mine";
        ASSERT_TRUE(db::add_rule(rule).has_value());
      }
      ASSERT_TRUE(db::get_settings().value().first_run);
    });
    Launch first(user);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_for([&] {
      return std::filesystem::exists(user.autostart_entry()) || first.ended();
    })) << c.what;
    ASSERT_FALSE(first.ended()) << c.what << ": " << first.output();
    ::kill(first.pid(), SIGTERM);
    ASSERT_TRUE(first.wait_end()) << c.what;

    auto folders = user.read_database(
        [] { return db::get_watched_folders().value_or(std::vector<db::WatchedFolder>{}); });
    ASSERT_EQ(folders.size(), 1u) << c.what;
    EXPECT_EQ(folders[0].path, user.downloads()) << c.what;
    EXPECT_EQ(folders[0].mode, "manual") << c.what;  // the stored row stays as it was
    auto rules =
        user.read_database([] { return db::get_rules().value_or(std::vector<db::Rule>{}); });
    EXPECT_EQ(rules.size(), c.rules_after) << c.what;
    EXPECT_FALSE(
        user.read_database([] { return db::get_settings().value_or(db::AppSettings{}); }).first_run)
        << c.what;
  }
}

// The program started with HOME unset, in a mount namespace of its own where the password
// database has no entry for anybody; killed by the destructor.
class HomelessLaunch {
 public:
  static constexpr int kNoNamespace = 77;

  explicit HomelessLaunch(const UserHome& user) : output_(user.root() + "/homeless.log") {
    const std::string empty = user.root() + "/empty-passwd";
    const std::string nsswitch = user.root() + "/nsswitch.conf";
    put_file(empty, "");
    put_file(nsswitch, "passwd: files\ngroup: files\n");
    std::vector<std::string> environment;
    for (auto& entry : user.environment())
      if (!entry.starts_with("HOME=")) environment.push_back(entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = kavro_binary();
    char* argv[] = {program.data(), nullptr};
    const std::string dir = user.root();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent has other threads.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(empty.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(kNoNamespace);
      }
      const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~HomelessLaunch() {
    if (pid_ > 0 && !ended()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HomelessLaunch(const HomelessLaunch&) = delete;
  HomelessLaunch& operator=(const HomelessLaunch&) = delete;

  bool started() const { return pid_ > 0; }
  bool ended() {
    int status = 0;
    if (!status_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  int exit_status() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }
  std::string output() const { return slurp(output_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
};

TEST(StartupEdge, WithoutAnyHomeItRunsInEnglishAndStoresNothing) {
  ASSERT_TRUE(shared_watcher().ready());
  UserHome user;
  const std::string own = own_bus_name();
  const auto before = items_not_of(own).size();
  HomelessLaunch homeless(user);
  ASSERT_TRUE(homeless.started());
  ASSERT_TRUE(wait_for([&] { return items_not_of(own).size() > before || homeless.ended(); }))
      << homeless.output();
  if (homeless.ended() && homeless.exit_status() == HomelessLaunch::kNoNamespace) {
    GTEST_SKIP() << "no mount namespace here to hide the password database";
  }
  ASSERT_FALSE(homeless.ended()) << homeless.output();

  // The tray is up, in English, the language used when the settings cannot be read.
  const RegisteredItem item = items_not_of(own).back();
  auto menu = exported_menu(shared_watcher().connection(), item);
  ASSERT_TRUE(menu) << menu.error();
  std::vector<std::string> labels;
  for (const auto& entry : menu->entries)
    if (entry.type != "separator") labels.push_back(entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Clean Now", "Settings", "Quit"}));

  // No data folder even though XDG_DATA_HOME is set, so no database and no first run; the
  // start-at-login choice cannot be read, so no autostart entry is written either.
  bool database_found = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(user.root()))
    database_found = database_found || entry.path().filename() == "kavro.db";
  EXPECT_FALSE(database_found);
  EXPECT_FALSE(std::filesystem::exists(user.data_dir()));
  EXPECT_FALSE(std::filesystem::exists(user.autostart_entry()));
  EXPECT_FALSE(homeless.ended()) << homeless.output();
}

}  // namespace
}  // namespace kavro::testing
