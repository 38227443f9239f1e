/*
 * Gives each command test a database, an application state and a handle of its own, together with
 * small file helpers. SetUp creates the folder, opens the database in it and only then builds the
 * state; TearDown goes the opposite way. The database is shared by the whole process, so it is
 * reset on both sides of a test.
 */
#pragma once
// A fresh database in a private folder, a recording application handle and an AppState, for
// every command test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "db/db.hpp"
#include "support/fake_app_handle.hpp"

namespace kavro::testing {

// mkdtemp replaces the six X characters inside the string itself, so the pattern becomes the path
// that is returned. On failure the result is empty, which SetUp asserts against.
inline std::string make_temp_dir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

inline std::string test_root() {
  const char* root = std::getenv("KAVRO_TEST_ROOT");
  return root ? root : "/tmp";
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The link itself is examined and not its target, so a dangling symlink counts as existing. An
// error is not thrown.
inline bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// Waits for a condition with a generous deadline; never a bare sleep as the assertion.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  // A steady clock keeps the deadline unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition that became true during the final sleep.
  return condition();
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir(test_root(), "cmd-");
    ASSERT_FALSE(dir_.empty());
    db::reset_db_for_tests();
    std::filesystem::create_directories(dir_ + "/data");
    auto opened = db::init_db(dir_ + "/data");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    state_ = app::make_app_state();
  }

  void TearDown() override {
    // The state goes first because its watcher threads may still use the database and the folder
    // that are removed next.
    state_.reset();
    db::reset_db_for_tests();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string folder(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }

  // Adds only the log row and moves no file, so a test that needs the file at its destination has
  // to put it there. The answer is the row's id, or -1 after a recorded failure.
  int64_t log_move(const std::string& source, const std::string& destination,
                   const std::string& rule = "Documents") {
    db::ActionLog log;
    log.timestamp =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    log.source_path = source;
    log.destination_path = destination;
    log.action = "move";
    log.file_name = std::filesystem::path(source).filename().string();
    log.file_type = rule;
    auto id = db::log_action(log);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
    return id.value_or(-1);
  }

  // The handle is declared first so that it outlives the watcher's threads.
  FakeAppHandle handle_;
  std::string dir_;
  std::unique_ptr<app::AppState> state_;
};

}  // namespace kavro::testing
