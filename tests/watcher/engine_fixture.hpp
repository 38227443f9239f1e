/*
 * Gives each test its own root folder and database, and tears both down afterwards. The db
 * functions take no handle, so the open database is state shared by the whole process: SetUp
 * resets it before opening a new one, and TearDown resets it before deleting the files. Helpers
 * change settings, folders and rules through the db layer, and fail the running test when a call
 * fails. Derived fixtures have to call the base SetUp before they use these helpers.
 */
#pragma once
// A fresh database in a temporary folder, with helpers to add folders, rules and files, and a
// condition wait for the tests that run real threads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "db/db.hpp"
#include "support/fake_app_handle.hpp"

namespace kavro::testing {

// Polls `condition` until it holds or the deadline passes; the deadline is generous because
// the sanitizer builds run slowly.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("KAVRO_TEST_ROOT");
    std::string pattern = std::string(base ? base : "/tmp") + "/engine.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and root_ can be
    // set only after it.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    db::reset_db_for_tests();
    ASSERT_TRUE(db::create_data_dir(root_ + "/data"));
    auto opened = db::init_db(root_ + "/data");
    ASSERT_TRUE(opened) << opened.error();
    // With 300 seconds a queued file stays in the queue while a test looks at it. Tests that want
    // files moved set 0 or run a pass at a later instant.
    set_grace(300);
    set_lock_check(true);
  }

  void TearDown() override {
    db::reset_db_for_tests();
    // With an error code, a failed removal doesn't throw out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Reads the current settings, changes them and writes them back, so fields that `change` leaves
  // alone keep their values.
  void update_settings(const std::function<void(db::AppSettings&)>& change) {
    auto settings = db::get_settings();
    ASSERT_TRUE(settings) << settings.error();
    change(*settings);
    ASSERT_TRUE(db::update_settings(*settings));
  }
  void set_grace(int64_t seconds) {
    update_settings([&](db::AppSettings& s) { s.grace_period_seconds = seconds; });
  }
  void set_lock_check(bool on) {
    update_settings([&](db::AppSettings& s) { s.lock_check_enabled = on; });
  }

  // A folder under the temporary root, created, and stored in `watched_folders` as `stored`
  // (the created path when empty).
  std::string add_folder(const std::string& name, const std::string& mode = "silent",
                         std::string stored = "") {
    // The created path is returned even when `stored` differs; the helpers below look folders up
    // by the stored text.
    std::string path = root_ + "/" + name;
    std::filesystem::create_directories(path);
    if (stored.empty()) stored = path;
    auto id = db::add_watched_folder(stored, mode);
    // ASSERT_TRUE can't be used here, because it returns without a value.
    EXPECT_TRUE(id) << id.error();
    return path;
  }
  // Runs its own UPDATE, matching the row by the exact stored path. Each failing step returns its
  // error through the lambda, so the assertion can print it.
  void set_folder_enabled(const std::string& stored, bool enabled) {
    auto done = db::with_connection([&](db::Connection& c) -> Result<int64_t> {
      auto statement = c.prepare("UPDATE watched_folders SET enabled=?1 WHERE path=?2");
      if (!statement) return fail(statement.error());
      if (auto b = statement->bind(1, int64_t{enabled ? 1 : 0}); !b) return fail(b.error());
      if (auto b = statement->bind(2, std::string_view(stored)); !b) return fail(b.error());
      return statement->run();
    });
    ASSERT_TRUE(done) << done.error();
  }
  // The db call removes by id, so the id is first looked up by stored path. A path that isn't
  // stored changes nothing.
  void remove_folder(const std::string& stored) {
    auto folders = db::get_watched_folders();
    ASSERT_TRUE(folders);
    for (const auto& folder : *folders) {
      if (folder.path == stored) {
        ASSERT_TRUE(db::remove_watched_folder(*folder.id));
      }
    }
  }
  void set_folder_mode(const std::string& stored, const std::string& mode) {
    auto folders = db::get_watched_folders();
    ASSERT_TRUE(folders);
    for (const auto& folder : *folders) {
      if (folder.path == stored) {
        ASSERT_TRUE(db::update_folder_mode(*folder.id, mode));
      }
    }
  }

  // A rule moving files with these extensions into the subfolder `destination`.
  void add_rule(const std::string& name, std::vector<std::string> extensions,
                const std::string& destination, const std::string& action = "move") {
    db::Rule rule;
    rule.name = name;
    // The priority is the same for all rules added here, so this helper can't rank one rule above
    // another.
    rule.priority = 1;
    rule.extensions = std::move(extensions);
    rule.destination = destination;
    rule.action = action;
    auto id = db::add_rule(rule);
    ASSERT_TRUE(id) << id.error();
  }

 public:
  static void write_file(const std::string& path, const std::string& content = "x") {
    // Creates the file or appends to it, so a second call makes the file grow. The stream closes
    // on return.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << content;
  }
  static bool exists(const std::string& path) {
    // A lookup error counts as "not there" instead of throwing.
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
  }

 protected:
  std::string root_;
  FakeAppHandle app_;
};

}  // namespace kavro::testing
