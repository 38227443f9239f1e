/*
 * Gives rule tests a database in a temporary folder, with helpers that fill it, switch the lock
 * check and read back its log. The db functions take no handle, so the fixture resets that shared
 * state before opening the database and again after the test.
 */
#pragma once
// A fresh database per test, filled with the rules a test names; emptied again afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "rules/test_folder.hpp"

namespace kavro::testing {

inline db::Rule make_rule(std::string name, int32_t priority, std::vector<std::string> extensions,
                          std::string destination, std::string action = "move",
                          std::optional<std::string> pattern = std::nullopt) {
  db::Rule rule;
  rule.name = std::move(name);
  rule.priority = priority;
  rule.extensions = std::move(extensions);
  rule.destination = std::move(destination);
  rule.action = std::move(action);
  rule.pattern = std::move(pattern);
  return rule;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder that could not be made has an empty path, which must not reach init_db.
    ASSERT_TRUE(data.ok() && files.ok());
    db::reset_db_for_tests();
    auto opened = db::init_db(data.path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }
  // Runs before the members are destroyed, so the reset happens while the data folder still
  // exists.
  void TearDown() override { db::reset_db_for_tests(); }

  void add_rules(const std::vector<db::Rule>& rules) {
    for (const auto& rule : rules) ASSERT_TRUE(db::add_rule(rule).has_value());
  }
  void set_lock_check(bool enabled) {
    // Changes one field of the stored record and writes it back whole, which keeps the other
    // settings.
    auto settings = db::get_settings();
    ASSERT_TRUE(settings.has_value());
    settings->lock_check_enabled = enabled;
    ASSERT_TRUE(db::update_settings(*settings).has_value());
  }
  std::vector<db::ActionLog> logs() {
    // A failed read comes back as an empty list.
    auto read = db::get_recent_logs(-1);
    return read ? *read : std::vector<db::ActionLog>{};
  }

  TestFolder data;
  TestFolder files;
};

}  // namespace kavro::testing
