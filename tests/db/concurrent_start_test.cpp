// Processes starting at the same moment on one fresh data folder: each brings the schema up to
// date, and the migrations (look for a column, then add it) must not fail for the slower one.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace kavro::db {
namespace {

int64_t count_of(const std::string& file, const std::string& sql) {
  sqlite3* handle = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return count;
}

TEST(ConcurrentStart, ProcessesOpeningOneFreshFileAtOnceAllSucceed) {
  const char* root = std::getenv("KAVRO_TEST_ROOT");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::string pattern = std::string(root ? root : "/tmp") + "/db-start.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(gate[1]);
        char go = 0;
        // Every child waits until the gate opens, so that they start together.
        if (::read(gate[0], &go, 1) != 0) ::_exit(3);
        reset_db_for_tests();
        auto opened = init_db(dir);
        auto rules = opened ? insert_default_rules() : Result<void>{};
        if (!opened || !rules) {
          std::fprintf(stderr, "%s\n", (!opened ? opened.error() : rules.error()).c_str());
        }
        ::_exit(opened && rules ? 0 : 1);
      }
      children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string file = dir + "/kavro.db";
    EXPECT_EQ(count_of(file, "SELECT COUNT(*) FROM settings"), 1);
    EXPECT_EQ(count_of(file, "SELECT COUNT(*) FROM rules"), 7);
    EXPECT_EQ(count_of(file, "SELECT COUNT(*) FROM pragma_table_info('settings')"), 14);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

}  // namespace
}  // namespace kavro::db
