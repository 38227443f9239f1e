// A grace period edited from outside the program (the sqlite3 tool, another connection) applies
// to the files whose events come right after the edit, not from the next pass on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include "app_support.hpp"

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;

TEST(GraceEdit, AnEditFromOutsideAppliesToTheFilesThatComeAtOnceAfterIt) {
  UserHome user;
  fs::create_directories(user.downloads());
  user.prepare_database([&] {
    ASSERT_TRUE(db::insert_default_rules().has_value());
    ASSERT_TRUE(db::add_watched_folder(user.downloads(), "silent").has_value());
    auto settings = db::get_settings().value();
    settings.first_run = false;  // the grace period stays at its five minutes
    ASSERT_TRUE(db::update_settings(settings).has_value());
  });
  Launch program(user);
  ASSERT_TRUE(wait_for([&] { return fs::exists(user.autostart_entry()) || program.ended(); }));
  ASSERT_FALSE(program.ended()) << program.output();

  sqlite3* tool = nullptr;
  ASSERT_EQ(sqlite3_open_v2(user.database().c_str(), &tool, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(tool, 5000);
  auto set_grace = [&](int seconds) {
    const std::string sql = "UPDATE settings SET grace_period_seconds=" + std::to_string(seconds);
    ASSERT_EQ(sqlite3_exec(tool, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  };
  const std::string documents = user.downloads() + "/Documents/";

  // Each edit is followed at once by a file: it waits as long as the edit says.
  set_grace(0);
  put_file(user.downloads() + "/first.pdf", "first");
  EXPECT_TRUE(wait_for([&] { return fs::exists(documents + "first.pdf"); }, 20s))
      << program.output();
  set_grace(300);
  put_file(user.downloads() + "/waits.pdf", "waits");
  // Its events are read long before the next edit: otherwise that edit would rightly be theirs.
  std::this_thread::sleep_for(3s);
  set_grace(0);
  put_file(user.downloads() + "/second.pdf", "second");
  EXPECT_TRUE(wait_for([&] { return fs::exists(documents + "second.pdf"); }, 20s))
      << program.output();
  // Written under the five minutes, organized after a file that came later: still waiting.
  EXPECT_TRUE(fs::exists(user.downloads() + "/waits.pdf"));
  sqlite3_close(tool);
  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait_end());
}

}  // namespace
}  // namespace kavro::testing
