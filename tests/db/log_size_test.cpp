// The write-ahead log stays small: it is emptied once writes pause, and a disk that the log
// alone fills still takes every write (the log is emptied into the file and the write tried
// once more).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "support/storage_faults.hpp"

namespace kavro::db {
namespace {

using namespace std::chrono_literals;

ActionLog make_log(int i) {
  ActionLog log;
  log.timestamp = Timestamp{std::chrono::seconds{1'780'000'000 + i}};
  log.source_path = "/d/file-" + std::to_string(i) + ".pdf";
  log.destination_path = "/d/Documents/file-" + std::to_string(i) + ".pdf";
  log.action = "move";
  log.file_name = "file-" + std::to_string(i) + ".pdf";
  log.file_type = "Documents";
  return log;
}

int64_t size_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

int64_t count_rows(const std::string& file) {
  sqlite3* alone = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(file.c_str(), &alone, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(alone, "SELECT COUNT(*) FROM action_logs", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(alone);
  return count;
}

class LogSize : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FullDisk::install();
    reset_db_for_tests();
    const char* root = std::getenv("KAVRO_TEST_ROOT");
    std::string pattern = std::string(root ? root : "/tmp") + "/db-log.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(init_db(dir_).has_value());
  }
  void TearDown() override {
    testing::FullDisk::set_log_limit(-1);
    testing::FullDisk::set_full(false);
    reset_db_for_tests();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string log_file() const { return dir_ + "/kavro.db-wal"; }
  std::string dir_;
};

TEST_F(LogSize, OnceWritesPauseTheLogIsEmptiedIntoTheFile) {
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(log_action(make_log(i)).has_value());
  ASSERT_GT(size_of(log_file()), 0);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (size_of(log_file()) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(size_of(log_file()), 0);
  // kavro.db alone, copied without its log, holds every row.
  const std::string copy = dir_ + "/copy.db";
  std::filesystem::copy_file(dir_ + "/kavro.db", copy);
  EXPECT_EQ(count_rows(copy), 300);
  // Writing goes on as before.
  EXPECT_TRUE(log_action(make_log(300)).has_value());
}

TEST_F(LogSize, ADiskThatTheLogAloneFillsTakesEveryWrite) {
  // About sixteen frames of log: a few dozen writes fill it long before the background
  // checkpoint's thousand pages.
  testing::FullDisk::set_log_limit(64 * 1024);
  for (int i = 0; i < 200; ++i) {
    auto logged = log_action(make_log(i));
    ASSERT_TRUE(logged.has_value()) << i << ": " << logged.error();
  }
  // The rows of a pass, in one transaction, likewise.
  for (int pass = 1; pass <= 40; ++pass) {
    std::vector<ActionLog> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(make_log(1000 + pass * 10 + i));
    auto logged = log_intended_moves(rows, pass);
    ASSERT_TRUE(logged.has_value()) << pass << ": " << logged.error();
    ASSERT_TRUE(settle_pass(pass).has_value());
  }
  EXPECT_LE(size_of(log_file()), 64 * 1024);
  EXPECT_EQ(get_recent_logs(-1).value().size(), 400u);
  // A disk with no room at all still refuses, after the one more try.
  testing::FullDisk::set_full(true);
  auto refused = log_action(make_log(5000));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("full"), std::string::npos) << refused.error();
  testing::FullDisk::set_full(false);
  EXPECT_EQ(get_recent_logs(-1).value().size(), 400u);
}

}  // namespace
}  // namespace kavro::db
