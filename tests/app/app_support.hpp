#pragma once
// Launching the real program in a home of its own: every test gets fresh HOME and XDG_*
// folders, the recording xdg-open of the suite's wrapper, and helpers to wait on what the
// program leaves behind (its database, its autostart entry, its windows, its exit status).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"

extern char** environ;

namespace kavro::testing {

using namespace std::chrono_literals;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds deadline = 60s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

inline std::string kavro_binary() {
  const char* dir = std::getenv("KAVRO_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/kavro";
}

// One user's world: home, data, config and cache folders and the xdg-open log.
class UserHome {
 public:
  UserHome() {
    const char* root = std::getenv("KAVRO_TEST_ROOT");
    std::string pattern = std::string(root ? root : "/tmp") + "/user-XXXXXX";
    root_ = mkdtemp(pattern.data()) ? pattern : "";
    for (const char* sub : {"home", "data", "config", "cache", "state"})
      std::filesystem::create_directories(root_ + "/" + sub);
  }
  ~UserHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  UserHome(const UserHome&) = delete;
  UserHome& operator=(const UserHome&) = delete;

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string downloads() const { return home() + "/Downloads"; }
  std::string data_dir() const { return root_ + "/data/kavro"; }
  std::string database() const { return data_dir() + "/kavro.db"; }
  std::string autostart_entry() const { return root_ + "/config/autostart/Kavro.desktop"; }
  std::string xdg_open_log() const { return root_ + "/xdg-open.log"; }

  std::vector<std::string> environment() const {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    values["HOME"] = home();
    values["XDG_DATA_HOME"] = root_ + "/data";
    values["XDG_CONFIG_HOME"] = root_ + "/config";
    values["XDG_CACHE_HOME"] = root_ + "/cache";
    values["XDG_STATE_HOME"] = root_ + "/state";
    values["KAVRO_XDG_OPEN_LOG"] = xdg_open_log();
    values["LC_ALL"] = "C.UTF-8";
    std::vector<std::string> list;
    for (const auto& [name, value] : values) list.push_back(name + "=" + value);
    return list;
  }

  // Creates the database as a previous run would have left it, and closes it again.
  void prepare_database(const std::function<void()>& edit) const {
    std::filesystem::create_directories(data_dir());
    db::reset_db_for_tests();
    ASSERT_TRUE(db::init_db(data_dir()).has_value());
    edit();
    db::reset_db_for_tests();
  }

  // Reads the program's database through a connection of our own.
  template <typename Read>
  auto read_database(Read read) const {
    db::reset_db_for_tests();
    auto opened = db::init_db(data_dir());
    auto value = read();
    db::reset_db_for_tests();
    return opened ? value : decltype(value){};
  }

 private:
  std::string root_;
};

// A first instance with no popup (not a first run), watching Downloads with no grace period.
inline void prepare_watched_downloads(const UserHome& user) {
  std::filesystem::create_directories(user.downloads());
  const std::string downloads = user.downloads();
  user.prepare_database([&] {
    ASSERT_TRUE(db::insert_default_rules().has_value());
    ASSERT_TRUE(db::add_watched_folder(downloads, "silent").has_value());
    auto settings = db::get_settings().value();
    settings.first_run = false;
    settings.grace_period_seconds = 0;
    ASSERT_TRUE(db::update_settings(settings).has_value());
  });
}

// The program running in a user's world; killed by the destructor when it still runs.
class Launch {
 public:
  // `overrides` ("NAME=value") replace or add to the user's environment.
  explicit Launch(const UserHome& user, const std::vector<std::string>& overrides = {})
      : output_(user.root() + "/run-" + std::to_string(++count_) + ".log") {
    auto environment = user.environment();
    for (const auto& entry : overrides) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
      environment.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = kavro_binary();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, user.home().c_str());
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Launch() {
    if (pid_ > 0 && !ended()) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool ended() {
    if (status_) return true;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  bool wait_end(std::chrono::milliseconds deadline = 60s) {
    return wait_for([&] { return ended(); }, deadline);
  }
  // The exit status, or -1 when it did not exit normally.
  int exit_status() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }
  std::string output() const { return slurp(output_); }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
};

// The X server's window tree as xwininfo prints it.
inline std::string window_tree() {
  std::string text;
  if (FILE* pipe = ::popen("xwininfo -root -tree 2>/dev/null", "r")) {
    std::array<char, 4096> buffer;
    while (size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
      text.append(buffer.data(), got);
    ::pclose(pipe);
  }
  return text;
}

// The popup: the product's title at the popup's size.
inline bool popup_exists() {
  const std::string tree = window_tree();
  for (size_t at = 0; (at = tree.find("\"Kavro\"", at)) != std::string::npos; ++at) {
    const size_t end = tree.find('\n', at);
    if (tree.substr(at, end - at).find("300x420") != std::string::npos) return true;
  }
  return false;
}

}  // namespace kavro::testing
