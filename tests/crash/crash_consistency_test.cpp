// Kills a running organizer at random moments and checks, after each restart, that nothing was
// lost or doubled and that the log says where every file is: every original file exists exactly
// once by content, every file away from its place has its row, every row that is not undone
// names where its file is, no temporary copy is left and the database is intact.
//
// KAVRO_CRASH_SEED=<n> repeats a run's kill moments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"
#include "rules/logged_move.hpp"

namespace kavro::testing {
namespace {

constexpr int kKills = 50;
constexpr int kFiles = 2000;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_whole(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

db::Rule rule(std::string name, int32_t priority, std::vector<std::string> extensions,
              std::string destination) {
  db::Rule made;
  made.name = std::move(name);
  made.priority = priority;
  made.extensions = std::move(extensions);
  made.destination = std::move(destination);
  return made;
}

// The child, running until it is killed; its standard output is the read end of `output`.
struct Child {
  pid_t pid = -1;
  int output = -1;

  Child(const std::string& data, const std::string& folder) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      ::close(pipe_fds[0]);
      ::execl(KAVRO_CRASH_CHILD, KAVRO_CRASH_CHILD, data.c_str(), folder.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    output = pipe_fds[0];
  }
  // Waits for the first finished cycle; false when the child ended or took too long.
  bool first_cycle(std::chrono::seconds limit) {
    pollfd ready{output, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, static_cast<int>(limit.count() * 1000)) == 1 &&
           ::read(output, &byte, 1) == 1;
  }
  void kill() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(output);
  }
};

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("KAVRO_TEST_ROOT");
    std::string pattern = std::string(base ? base : "/tmp") + "/crash.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ + "/data";
    downloads_ = root_ + "/Downloads";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(downloads_);

    const char* seed = std::getenv("KAVRO_CRASH_SEED");
    seed_ = seed ? std::strtoull(seed, nullptr, 10) : std::random_device{}();
    random_.seed(seed_);
    make_files();

    db::reset_db_for_tests();
    ASSERT_TRUE(db::init_db(data_));
    for (const auto& r : {rule("Documents", 1, {"txt", "pdf"}, "Documents"),
                          rule("Pictures", 2, {"jpg"}, "Pictures/{extension}"),
                          rule("Others", 99, {"*"}, "Others")}) {
      ASSERT_TRUE(db::add_rule(r));
    }
    db::reset_db_for_tests();
  }

  void TearDown() override {
    db::reset_db_for_tests();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Every file has content of its own, so that a copy is told from another file by its bytes.
  // One in forty crosses file systems, with larger content so that kills land within copies; a
  // few files of the user's already stand at the names the organizer will want.
  void make_files() {
    const char* extensions[] = {"txt", "pdf", "jpg", "bin"};
    std::uniform_int_distribution<int> small(16, 4096);
    std::uniform_int_distribution<int> large(16 * 1024, 64 * 1024);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < kFiles; ++i) {
      const bool crossing = i % 40 == 0;
      char name[64];
      std::snprintf(name, sizeof name, "%s%04d.%s", crossing ? "x" : "f", i, extensions[i % 4]);
      std::string content = "original " + std::to_string(i) + "\n";
      const int size = crossing ? large(random_) : small(random_);
      for (int b = 0; b < size; ++b) content.push_back(static_cast<char>(byte(random_)));
      add_original(downloads_ + "/" + name, content);
    }
    for (const char* taken :
         {"Documents/f0001.pdf", "Documents/x0040.txt", "Pictures/jpg/f0002.jpg",
          "Others/f0003.bin", "Documents/x0080.txt"}) {
      add_original(downloads_ + "/" + taken, std::string("the user's own ") + taken);
    }
  }

  void add_original(const std::string& path, const std::string& content) {
    write_whole(path, content);
    original_of_content_[content] = path;
    content_of_original_[path] = content;
  }

  // The program's restart: open the database, settle what the kill left; then check.
  void restart_and_check(int kill) {
    SCOPED_TRACE("after kill " + std::to_string(kill) + ", seed " + std::to_string(seed_));
    ASSERT_TRUE(db::init_db(data_));
    const rules::RecoveryReport report = rules::recover_interrupted_work();
    add_up(report);
    EXPECT_EQ(report.unresolved, 0u);
    check_disk_against_log();
    db::reset_db_for_tests();
  }

  void add_up(const rules::RecoveryReport& r) {
    totals_.moves_not_made += r.moves_not_made;
    totals_.moves_made += r.moves_made;
    totals_.copies_removed += r.copies_removed;
    totals_.copies_kept += r.copies_kept;
    totals_.files_vanished += r.files_vanished;
    totals_.undos_made += r.undos_made;
    totals_.undos_not_made += r.undos_not_made;
    totals_.undo_copies_removed += r.undo_copies_removed;
    totals_.undo_copies_kept += r.undo_copies_kept;
    totals_.unresolved += r.unresolved;
    totals_.temporary_copies += r.temporary_copies;
    if (r.rows_checked() > 0) ++kills_with_marks_;
    if (r.temporary_copies > 0) ++kills_with_copies_;
  }

  void check_disk_against_log() {
    auto integrity = db::with_connection([](db::Connection& c) -> Result<std::string> {
      auto statement = c.prepare("PRAGMA integrity_check");
      if (!statement) return fail(statement.error());
      auto row = statement->step();
      if (!row || !*row) return fail("no answer");
      return statement->column_text(0);
    });
    ASSERT_TRUE(integrity.has_value()) << integrity.error();
    EXPECT_EQ(*integrity, "ok");
    EXPECT_TRUE(db::get_in_flight_logs().value().empty());

    // Where every original is now; a temporary copy or unknown content fails at once.
    std::map<std::string, std::vector<std::string>> places;  // original path -> where found
    bool clean = true;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads_)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".kavro-")) {
        ADD_FAILURE() << "temporary copy left: " << path;
        clean = false;
        continue;
      }
      auto found = original_of_content_.find(read_whole(path));
      if (found == original_of_content_.end()) {
        ADD_FAILURE() << "content of no original file: " << path;
        clean = false;
        continue;
      }
      places[found->second].push_back(path);
    }
    for (const auto& [original, content] : content_of_original_) {
      const auto& at = places[original];
      if (at.size() != 1) {
        ADD_FAILURE() << original << " exists " << at.size() << " times";
        clean = false;
      }
    }

    // The rows that are not undone: each names where its file is; files away from their place
    // are exactly those.
    auto rows = db::with_connection(
        [](db::Connection& c) -> Result<std::vector<std::pair<std::string, std::string>>> {
          auto statement =
              c.prepare("SELECT source_path, destination_path FROM action_logs WHERE undone=0");
          if (!statement) return fail(statement.error());
          std::vector<std::pair<std::string, std::string>> read;
          for (;;) {
            auto row = statement->step();
            if (!row) return fail(row.error());
            if (!*row) return read;
            read.emplace_back(statement->column_text(0).value_or(""),
                              statement->column_text(1).value_or(""));
          }
        });
    ASSERT_TRUE(rows.has_value()) << rows.error();
    std::map<std::string, std::string> moved_to;  // original path -> row's destination
    for (const auto& [source, destination] : *rows) {
      if (!moved_to.emplace(source, destination).second) {
        ADD_FAILURE() << "two rows not undone for " << source;
        clean = false;
      }
    }
    for (const auto& [original, at] : places) {
      if (at.size() != 1) continue;
      auto row = moved_to.find(original);
      if (at[0] == original) {
        if (row != moved_to.end()) {
          ADD_FAILURE() << original << " is in place but its row says " << row->second;
          clean = false;
        }
      } else if (row == moved_to.end()) {
        ADD_FAILURE() << original << " moved to " << at[0] << " without a row";
        clean = false;
      } else if (row->second != at[0]) {
        ADD_FAILURE() << original << " is at " << at[0] << " but its row says " << row->second;
        clean = false;
      }
    }
    for (const auto& [source, destination] : moved_to) {
      if (!content_of_original_.contains(source)) {
        ADD_FAILURE() << "row for a file that never existed: " << source;
        clean = false;
      }
    }
    if (clean) ++consistent_;
  }

  std::string root_;
  std::string data_;
  std::string downloads_;
  unsigned long long seed_ = 0;
  std::mt19937_64 random_;
  std::unordered_map<std::string, std::string> original_of_content_;
  std::map<std::string, std::string> content_of_original_;
  rules::RecoveryReport totals_;
  int consistent_ = 0;
  int kills_with_marks_ = 0;
  int kills_with_copies_ = 0;
};

TEST_F(CrashConsistency, EveryFileStaysOnceAndEveryMoveKeepsItsRowThroughKills) {
  // One cycle (start, organize everything, undo everything) is the span the kills fall in.
  const auto started = std::chrono::steady_clock::now();
  Child calibration(data_, downloads_);
  ASSERT_GT(calibration.pid, 0);
  const bool cycled = calibration.first_cycle(std::chrono::seconds(90));
  const auto cycle = std::chrono::steady_clock::now() - started;
  calibration.kill();
  ASSERT_TRUE(cycled) << "the organizer finished no cycle";
  restart_and_check(0);

  std::uniform_int_distribution<int64_t> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(cycle).count());
  for (int kill = 1; kill <= kKills; ++kill) {
    Child child(data_, downloads_);
    ASSERT_GT(child.pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random_)));
    child.kill();
    restart_and_check(kill);
    if (::testing::Test::HasFatalFailure()) return;
  }

  std::printf(
      "crash consistency (seed %llu): %d of %d kills consistent after restart (one cycle %lld "
      "ms); marked rows found after %d kills, temporary copies after %d\n"
      "recovery cases: moves not made %zu, moves made %zu, copies removed %zu, copies kept %zu, "
      "files vanished %zu, undos made %zu, undos not made %zu, undo copies removed %zu, undo "
      "copies kept %zu, unresolved %zu, temporary copies removed %zu\n",
      seed_, consistent_ - 1, kKills,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(cycle).count()),
      kills_with_marks_, kills_with_copies_, totals_.moves_not_made, totals_.moves_made,
      totals_.copies_removed, totals_.copies_kept, totals_.files_vanished, totals_.undos_made,
      totals_.undos_not_made, totals_.undo_copies_removed, totals_.undo_copies_kept,
      totals_.unresolved, totals_.temporary_copies);
  EXPECT_EQ(consistent_, kKills + 1);
}

}  // namespace
}  // namespace kavro::testing
