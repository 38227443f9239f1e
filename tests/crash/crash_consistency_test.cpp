// Kills a running organizer at random moments and checks, after each restart, that nothing was
// lost or doubled and that the log says where every file is: every original file exists exactly
// once by content, every file away from its place has its row, every row that is not undone
// names where its file is, no temporary copy is left and the database is intact. Between a kill
// and the restart the user's world moves on: the same names are downloaded again where files
// were moved away, and links to organized files appear at the names they were moved from.
//
// KAVRO_CRASH_SEED=<n> repeats a run's kill moments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    original_of_content_[content] = originals_.size();
    originals_.push_back(Original{path, content});
  }

  bool free_name(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
  }

  // A new file of its own content under a name a file was moved away from.
  void download_again(const std::string& path) {
    std::uniform_int_distribution<int> size(16, 4096);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string content = "downloaded again " + std::to_string(++downloaded_again_) + "\n";
    for (int b = size(random_); b > 0; --b) content.push_back(static_cast<char>(byte(random_)));
    add_original(path, content);
  }

  // What the user does while the organizer is down: at the names that the moves under way have
  // left (their rows are still marked), the same name downloaded again or a link to the moved
  // file; and once more a name downloaded again where any file was moved from.
  void change_the_world() {
    auto marked = db::get_in_flight_logs();
    ASSERT_TRUE(marked.has_value()) << marked.error();
    int again = 0;
    int linked = 0;
    for (const auto& row : *marked) {
      if (!free_name(row.source_path)) continue;
      const std::string destination = row.destination_path.value_or("");
      const bool undo = row.mark == db::kUndoInFlight;
      if (!undo && linked < 2 && (again >= 2 || linked < again) && !destination.empty()) {
        ASSERT_EQ(::symlink(destination.c_str(), row.source_path.c_str()), 0);
        links_.push_back(row.source_path);
        ++linked;
      } else if (again < 2) {
        download_again(row.source_path);
        ++again;
      }
    }
    marked_downloads_ += again;
    marked_links_ += linked;
    std::vector<std::string> moved_away;
    for (const auto& original : originals_) {
      if (free_name(original.home)) moved_away.push_back(original.home);
    }
    if (moved_away.empty()) return;
    std::uniform_int_distribution<std::size_t> pick(0, moved_away.size() - 1);
    download_again(moved_away[pick(random_)]);
  }

  // The program's restart: open the database, settle what the kill left; then check.
  void restart_and_check(int kill) {
    SCOPED_TRACE("after kill " + std::to_string(kill) + ", seed " + std::to_string(seed_));
    ASSERT_TRUE(db::init_db(data_));
    change_the_world();
    const rules::RecoveryReport report = rules::recover_interrupted_work();
    add_up(report);
    EXPECT_EQ(report.total(rules::Settled::kUnresolved), 0u);
    EXPECT_EQ(report.total(rules::Settled::kDeferred), 0u);
    check_disk_against_log();
    // The links go again before the organizer runs: it would organize them as files.
    for (const auto& link : links_) std::filesystem::remove(link);
    links_.clear();
    db::reset_db_for_tests();
  }

  void add_up(const rules::RecoveryReport& r) {
    totals_.add(r);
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

    // Where every original is now; a temporary copy or unknown content fails at once. Links
    // are the user's: each planted one is still there, and no other.
    std::vector<std::vector<std::string>> places(originals_.size());
    std::set<std::string> links_found;
    bool clean = true;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads_)) {
      const std::string path = entry.path().string();
      if (entry.is_symlink()) {
        links_found.insert(path);
        continue;
      }
      if (!entry.is_regular_file()) continue;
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
    if (links_found != std::set<std::string>(links_.begin(), links_.end())) {
      ADD_FAILURE() << "the user's links changed: " << links_found.size() << " found, "
                    << links_.size() << " planted";
      clean = false;
    }
    for (std::size_t i = 0; i < originals_.size(); ++i) {
      if (places[i].size() != 1) {
        ADD_FAILURE() << originals_[i].home << " (original " << i << ") exists " << places[i].size()
                      << " times";
        clean = false;
      }
    }

    // The rows that are not undone, by the file they name: each names where one original is,
    // moved from the row's source; files away from their place are exactly those.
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
    std::map<std::string, std::string> moved_from;  // row's destination -> row's source
    for (const auto& [source, destination] : *rows) {
      if (!moved_from.emplace(destination, source).second) {
        ADD_FAILURE() << "two rows not undone name " << destination;
        clean = false;
      }
    }
    std::map<std::string, std::size_t> original_at;  // where an original is -> which
    for (std::size_t i = 0; i < originals_.size(); ++i) {
      if (places[i].size() != 1) continue;
      const std::string& at = places[i][0];
      original_at[at] = i;
      if (at == originals_[i].home) continue;
      auto row = moved_from.find(at);
      if (row == moved_from.end()) {
        ADD_FAILURE() << originals_[i].home << " moved to " << at << " without a row";
        clean = false;
      } else if (row->second != originals_[i].home) {
        ADD_FAILURE() << at << " came from " << originals_[i].home << " but its row says "
                      << row->second;
        clean = false;
      }
    }
    for (const auto& [destination, source] : moved_from) {
      if (!original_at.contains(destination)) {
        ADD_FAILURE() << "the row of " << source << " names " << destination
                      << ", where no file of the user's is";
        clean = false;
      }
    }
    if (clean) ++consistent_;
  }

  struct Original {
    std::string home;  // where it was downloaded
    std::string content;
  };

  std::string root_;
  std::string data_;
  std::string downloads_;
  unsigned long long seed_ = 0;
  std::mt19937_64 random_;
  std::vector<Original> originals_;
  std::unordered_map<std::string, std::size_t> original_of_content_;
  std::vector<std::string> links_;  // planted since the last check
  int downloaded_again_ = 0;
  int marked_downloads_ = 0;  // downloads again at the names of moves under way
  int marked_links_ = 0;      // links at the names of moves under way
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

  const auto& t = totals_;
  using rules::Settled;
  std::printf(
      "crash consistency (seed %llu): %d of %d kills consistent after restart (one cycle %lld "
      "ms); marked rows found after %d kills, temporary copies after %d; %d names downloaded "
      "again (%d of them at moves under way), %d links at moves under way\n"
      "recovery cases (moves/undos): link finished %zu/%zu, made %zu/%zu, not made %zu/%zu, "
      "copies removed %zu/%zu, other file kept %zu/%zu, made beside another file %zu/%zu, "
      "nothing known %zu/%zu, unresolved %zu/%zu; placeholders removed %zu, temporary copies "
      "removed %zu, parked sources removed %zu, parked entries put back %zu\n",
      seed_, consistent_ - 1, kKills,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(cycle).count()),
      kills_with_marks_, kills_with_copies_, downloaded_again_, marked_downloads_, marked_links_,
      t.count(false, Settled::kLinkFinished), t.count(true, Settled::kLinkFinished),
      t.count(false, Settled::kMade), t.count(true, Settled::kMade),
      t.count(false, Settled::kNotMade), t.count(true, Settled::kNotMade),
      t.count(false, Settled::kCopyRemoved), t.count(true, Settled::kCopyRemoved),
      t.count(false, Settled::kOtherKept), t.count(true, Settled::kOtherKept),
      t.count(false, Settled::kMadeBeside), t.count(true, Settled::kMadeBeside),
      t.count(false, Settled::kNothingKnown), t.count(true, Settled::kNothingKnown),
      t.count(false, Settled::kUnresolved), t.count(true, Settled::kUnresolved),
      t.placeholders_removed, t.temporary_copies, t.parked_removed, t.parked_put_back);
  EXPECT_EQ(consistent_, kKills + 1);
}

}  // namespace
}  // namespace kavro::testing
