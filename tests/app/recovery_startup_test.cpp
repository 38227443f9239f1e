// What the start does before anything is organized: it settles the moves a killed run left
// marked, removes that run's temporary copies, and repeats a first run whose default rules did
// not all go in.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app_support.hpp"

namespace kavro::testing {
namespace {

pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Starts the program and stops it once its setup step has run (the autostart entry appears).
void start_and_stop(const UserHome& user) {
  Launch run(user);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(
      wait_for([&] { return std::filesystem::exists(user.autostart_entry()) || run.ended(); }));
  ASSERT_FALSE(run.ended()) << run.output();
  ::kill(run.pid(), SIGTERM);
  ASSERT_TRUE(run.wait_end());
  std::filesystem::remove(user.autostart_entry());
}

db::ActionLog row_for(const std::string& source, const std::string& destination) {
  db::ActionLog log;
  log.source_path = source;
  log.destination_path = destination;
  log.action = "move";
  log.file_name = std::filesystem::path(source).filename().string();
  log.file_type = "Documents";
  return log;
}

TEST(StartupRecovery, MovesLeftUnderWayAreSettledAndStaleCopiesRemoved) {
  UserHome user;
  const std::string downloads = user.downloads();
  std::filesystem::create_directories(downloads + "/Documents");
  put_file(downloads + "/not-moved.pdf", "still in Downloads");
  put_file(downloads + "/Documents/moved.pdf", "organized");
  const std::string stale =
      downloads + "/Documents/.kavro-" + std::to_string(dead_pid()) + "-0.tmp";
  put_file(stale, "half a copy");
  user.prepare_database([&] {
    auto settings = db::get_settings().value();
    settings.first_run = false;
    ASSERT_TRUE(db::update_settings(settings).has_value());
    // Manual, so that the start itself organizes nothing.
    ASSERT_TRUE(db::add_watched_folder(downloads, "manual").has_value());
    ASSERT_TRUE(db::log_intended_move(
        row_for(downloads + "/not-moved.pdf", downloads + "/Documents/not-moved.pdf"), 9));
    ASSERT_TRUE(db::log_intended_move(
        row_for(downloads + "/moved.pdf", downloads + "/Documents/moved.pdf"), 9));
  });

  start_and_stop(user);

  auto rows = user.read_database([] {
    return std::make_pair(db::get_in_flight_logs().value_or(std::vector<db::InFlightLog>{1}),
                          db::get_undoable_logs().value_or(std::vector<db::UndoableLog>{}));
  });
  EXPECT_TRUE(rows.first.empty());
  ASSERT_EQ(rows.second.size(), 1u);
  EXPECT_EQ(std::get<1>(rows.second[0]), downloads + "/moved.pdf");
  EXPECT_EQ(slurp(downloads + "/not-moved.pdf"), "still in Downloads");
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST(StartupRecovery, AFirstRunWhoseRulesDidNotAllGoInIsRepeated) {
  UserHome user;
  std::filesystem::create_directories(user.downloads());
  user.prepare_database([] {
    auto refused = db::with_connection([](db::Connection& c) {
      return c.execute(
          "CREATE TRIGGER refuse BEFORE INSERT ON rules WHEN NEW.name = 'Music' BEGIN SELECT "
          "RAISE(ABORT, 'disk trouble'); END");
    });
    ASSERT_TRUE(refused.has_value()) << refused.error();
  });
  start_and_stop(user);
  const auto settings = [&] {
    return user.read_database([] { return db::get_settings().value_or(db::AppSettings{}); });
  };
  const auto rule_count = [&] {
    return user.read_database([] { return db::get_rules().value_or(std::vector<db::Rule>{}); })
        .size();
  };
  EXPECT_EQ(rule_count(), 0u);
  EXPECT_TRUE(settings().first_run);

  user.prepare_database([] {
    ASSERT_TRUE(db::with_connection([](db::Connection& c) {
                  return c.execute("DROP TRIGGER refuse");
                }).has_value());
  });
  start_and_stop(user);
  EXPECT_EQ(rule_count(), 7u);
  EXPECT_FALSE(settings().first_run);
}

}  // namespace
}  // namespace kavro::testing
