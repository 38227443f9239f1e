// One organizer per data folder: a second process on the same folder (no session bus, or
// another bus of the same user) runs beside the first but leaves the first one's moves under way
// alone; two started together on a fresh folder both come up, and the file holds one set of
// default rules and one settings row.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "app_support.hpp"
#include "rules/logged_move.hpp"

namespace kavro::testing {
namespace {

// A session bus that is not there: the process starts alone, as without any bus.
std::vector<std::string> without_bus(const UserHome& user) {
  return {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + user.root() + "/no-bus"};
}

// Its watch set-up ran (every watched folder here is missing, and says so): the start-up
// recovery, which comes before it, is over.
bool set_up(Launch& launch) {
  return wait_for([&] {
           return launch.ended() ||
                  launch.output().find("[watcher] Skipping missing folder") != std::string::npos;
         }) &&
         !launch.ended();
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

// The open flags of the program's descriptor for `path`, from /proc; -1 when it has none.
long open_flags_of(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec) != path) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                       entry.path().filename().string());
    std::string key;
    std::string value;
    while (info >> key >> value) {
      if (key == "flags:") return std::stol(value, nullptr, 8);
    }
  }
  return -1;
}

void stop(Launch& launch) {
  ::kill(launch.pid(), SIGTERM);
  ASSERT_TRUE(launch.wait_end());
  EXPECT_EQ(launch.exit_status(), 0) << launch.output();
}

TEST(Organizer, ASecondProcessLeavesTheFirstOnesMovesUnderWayToIt) {
  UserHome user;
  const std::string work = user.home() + "/Work";
  std::filesystem::create_directories(work + "/Documents");
  user.prepare_database([&] {
    auto settings = db::get_settings().value();
    settings.first_run = false;
    ASSERT_TRUE(db::update_settings(settings).has_value());
    ASSERT_TRUE(db::add_watched_folder(user.home() + "/Missing", "silent").has_value());
  });
  Launch first(user);
  ASSERT_TRUE(set_up(first)) << first.output();
  EXPECT_EQ(first.output().find("[db]"), std::string::npos) << first.output();
  // The lock is held on a descriptor that programs it starts do not inherit.
  const long flags = open_flags_of(first.pid(), user.data_dir() + "/kavro.lock");
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & O_CLOEXEC, 0);

  // Two moves of the first process under way: one not made yet, one made and not yet settled,
  // each row holding the identity of the file it moves, as the program writes them.
  put_file(work + "/waiting.pdf", "not moved yet");
  put_file(work + "/Documents/moved.pdf", "moved");
  ASSERT_TRUE(user.read_database([&] {
    return db::log_intended_move(row_for(work + "/waiting.pdf", work + "/Documents/waiting.pdf"), 7,
                                 rules::file_identity(work + "/waiting.pdf"))
               .has_value() &&
           db::log_intended_move(row_for(work + "/moved.pdf", work + "/Documents/moved.pdf"), 7,
                                 rules::file_identity(work + "/Documents/moved.pdf"))
               .has_value();
  }));
  auto marked = [&] {
    return user.read_database(
        [] { return db::get_in_flight_logs().value_or(std::vector<db::InFlightLog>{}); });
  };

  Launch second(user, without_bus(user));
  ASSERT_TRUE(set_up(second)) << second.output();
  EXPECT_NE(second.output().find("[db] another Kavro holds " + user.data_dir() + "/kavro.lock"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(marked().size(), 2u);
  stop(second);
  EXPECT_EQ(marked().size(), 2u);

  // Once the first one ends, the next start is the organizer and settles them.
  stop(first);
  Launch third(user);
  ASSERT_TRUE(set_up(third)) << third.output();
  EXPECT_TRUE(marked().empty());
  const auto undoable = user.read_database(
      [] { return db::get_undoable_logs().value_or(std::vector<db::UndoableLog>{}); });
  ASSERT_EQ(undoable.size(), 1u);
  EXPECT_EQ(std::get<1>(undoable[0]), work + "/moved.pdf");
  EXPECT_EQ(slurp(work + "/waiting.pdf"), "not moved yet");
  EXPECT_EQ(slurp(work + "/Documents/moved.pdf"), "moved");
  stop(third);
}

TEST(Organizer, TwoStartedTogetherOnAFreshDataFolderBothComeUpOnOneSetOfTables) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    UserHome user;  // no data folder yet, no Downloads: both runs are first runs
    Launch one(user);
    Launch other(user, without_bus(user));
    ASSERT_TRUE(set_up(one)) << one.output();
    ASSERT_TRUE(set_up(other)) << other.output();
    const std::string said = one.output() + other.output();
    EXPECT_EQ(said.find("Failed to initialize database"), std::string::npos) << said;
    size_t refusals = 0;
    for (size_t at = said.find("another Kavro holds"); at != std::string::npos;
         at = said.find("another Kavro holds", at + 1)) {
      ++refusals;
    }
    EXPECT_EQ(refusals, 1u) << said;
    stop(one);
    stop(other);
    const auto counts = user.read_database([] {
      return db::with_connection([](db::Connection& c) -> Result<std::string> {
        std::string counts;
        for (const char* table : {"rules", "settings", "watched_folders"}) {
          auto statement = c.prepare(std::string("SELECT COUNT(*) FROM ") + table);
          if (!statement || !statement->step()) return fail("cannot count");
          counts += std::to_string(statement->column_int64(0).value_or(-1)) + " ";
        }
        return counts;
      });
    });
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(*counts, "7 1 1 ");
  }
}

}  // namespace
}  // namespace kavro::testing
