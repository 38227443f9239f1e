// The write test goes through the file-call seam, so a refused open can be injected (CI runs
// as root, where no permission bit refuses anything).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "rules/rules.hpp"
#include "rules/rules_support.hpp"
#include "util/fs.hpp"

namespace kavro::rules {
namespace {
using kavro::testing::DatabaseTest;
using kavro::testing::make_rule;

std::string g_read_only;
int refusing_open(const char* path, int flags, mode_t mode) {
  if (path == g_read_only && (flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return -1;
  }
  return util::real_fs_calls().open(path, flags, mode);
}

class LockCheckSeamTest : public DatabaseTest {};

TEST_F(LockCheckSeamTest, ReadOnlyFileWaitsWhileTheCheckIsOnAndMovesWhenItIsOff) {
  add_rules({make_rule("Docs", 1, {"pdf"}, "out")});
  files.write("read-only.pdf", "r");
  g_read_only = files.path("read-only.pdf");
  util::ScopedFsCalls calls;
  calls.calls().open = refusing_open;
  set_lock_check(true);
  auto left = process_file(g_read_only);
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_FALSE(left->has_value());
  EXPECT_TRUE(files.exists("read-only.pdf"));
  set_lock_check(false);
  auto moved = process_file(g_read_only);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_TRUE(moved->has_value());
}
}  // namespace
}  // namespace kavro::rules
