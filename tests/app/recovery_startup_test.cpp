// What the start does before anything is organized: it settles the moves a killed run left
// marked by what stands at their names, removes that run's temporary copies (and nothing that
// only looks like one), and repeats a first run whose default rules did not all go in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>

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
  log.timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  log.source_path = source;
  log.destination_path = destination;
  log.action = "move";
  log.file_name = std::filesystem::path(source).filename().string();
  log.file_type = "Documents";
  return log;
}

// The file at `path` as a marked row records it, dated back so that a file written later never
// has its time.
db::FileIdentity recorded(const std::string& path) {
  const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return db::FileIdentity{
      static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino),
      static_cast<int64_t>(status.st_size),
      static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

std::string what_is_at(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "";
  if (S_ISLNK(status.st_mode)) return "<link>";
  return slurp(path);
}

TEST(StartupRecovery, MovesLeftUnderWayAreSettledByIdentityAndOnlyTheirOwnCopiesRemoved) {
  UserHome user;
  const std::string downloads = user.downloads();
  const std::string documents = downloads + "/Documents";
  std::filesystem::create_directories(documents);
  const pid_t dead = dead_pid();
  const int64_t token = (static_cast<int64_t>(dead) << 32) | 1;
  // Files of the user's whose names only look like the program's temporary copies.
  const std::vector<std::string> lookalikes = {
      downloads + "/.kavro-" + std::to_string(dead) + "-0.tmp",
      documents + "/.kavro-" + std::to_string(dead) + "-1.tmp"};
  for (const auto& path : lookalikes) put_file(path, "the user's");

  // not-moved.pdf: killed before its rename, with half a copy beside the target.
  put_file(downloads + "/not-moved.pdf", "still in Downloads");
  const db::FileIdentity not_moved = recorded(downloads + "/not-moved.pdf");
  // moved.pdf: renamed, then downloaded again under the same name.
  put_file(downloads + "/moved.pdf", "organized");
  const db::FileIdentity moved = recorded(downloads + "/moved.pdf");
  std::filesystem::rename(downloads + "/moved.pdf", documents + "/moved.pdf");
  put_file(downloads + "/moved.pdf", "downloaded again");
  // linked.pdf: copied to another disk, its source removed, then a link to the copy at its name.
  put_file(downloads + "/linked.pdf", "the only copy");
  const db::FileIdentity linked = recorded(downloads + "/linked.pdf");
  put_file(documents + "/linked.pdf", "the only copy");
  std::filesystem::remove(downloads + "/linked.pdf");
  std::filesystem::create_symlink(documents + "/linked.pdf", downloads + "/linked.pdf");
  // copied.pdf: the copy in place, its source not yet removed.
  put_file(downloads + "/copied.pdf", "twice");
  const db::FileIdentity copied = recorded(downloads + "/copied.pdf");
  put_file(documents + "/copied.pdf", "twice");

  std::string half_copy;
  user.prepare_database([&] {
    auto settings = db::get_settings().value();
    settings.first_run = false;
    ASSERT_TRUE(db::update_settings(settings).has_value());
    // Manual, so that the start itself organizes nothing.
    ASSERT_TRUE(db::add_watched_folder(downloads, "manual").has_value());
    const std::pair<const char*, db::FileIdentity> marked[] = {{"not-moved.pdf", not_moved},
                                                               {"moved.pdf", moved},
                                                               {"linked.pdf", linked},
                                                               {"copied.pdf", copied}};
    for (const auto& [name, identity] : marked) {
      const auto id = db::log_intended_move(row_for(downloads + "/" + name, documents + "/" + name),
                                            token, identity);
      ASSERT_TRUE(id.has_value());
      if (half_copy.empty()) {
        half_copy =
            documents + "/.kavro-" + std::to_string(*id) + "-m" + std::to_string(token) + "-0.tmp";
      }
    }
  });
  put_file(half_copy, "half a copy");

  start_and_stop(user);

  auto rows = user.read_database([] {
    return std::make_pair(db::get_in_flight_logs().value_or(std::vector<db::InFlightLog>{1}),
                          db::get_undoable_logs().value_or(std::vector<db::UndoableLog>{}));
  });
  EXPECT_TRUE(rows.first.empty());
  std::set<std::string> undoable;
  for (const auto& row : rows.second) undoable.insert(std::get<1>(row));
  EXPECT_EQ(undoable, (std::set<std::string>{downloads + "/moved.pdf", downloads + "/linked.pdf"}));
  const std::map<std::string, std::string> expected = {
      {downloads + "/not-moved.pdf", "still in Downloads"},
      {documents + "/not-moved.pdf", ""},
      {downloads + "/moved.pdf", "downloaded again"},
      {documents + "/moved.pdf", "organized"},
      {downloads + "/linked.pdf", "<link>"},
      {documents + "/linked.pdf", "the only copy"},
      {downloads + "/copied.pdf", "twice"},
      {documents + "/copied.pdf", ""},
      {half_copy, ""},
  };
  for (const auto& [path, content] : expected) EXPECT_EQ(what_is_at(path), content) << path;
  for (const auto& path : lookalikes) EXPECT_EQ(slurp(path), "the user's") << path;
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
