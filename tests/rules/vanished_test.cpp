// A file that another clean moved away while a scan handled it is no error of the scan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "rules/rules.hpp"
#include "rules/rules_support.hpp"
#include "util/fs.hpp"

namespace kavro::testing {
namespace {

class VanishedSource : public DatabaseTest {};

// Both cases make the rename fail. What differs is whether the source file still exists
// afterwards, and that decides if the scan prints an error line.
TEST_F(VanishedSource, OnlyAFileStillThereIsReportedAsAnError) {
  add_rules({make_rule("Text", 1, {"txt"}, "Sorted")});
  struct Case {
    const char* what;
    int (*rename)(int, const char*, int, const char*, unsigned);
    bool error_line;
  } cases[] = {
      {"moved away by another clean",
       [](int from_folder, const char* from, int, const char*, unsigned) {
         ::unlinkat(from_folder, from, 0);
         // Set after unlinkat, which may change errno itself; the caller reads it as the reason
         // for the -1.
         errno = ENOENT;
         return -1;
       },
       false},
      {"still there, the move refused",
       [](int, const char*, int, const char*, unsigned) {
         errno = EACCES;
         return -1;
       },
       true},
  };
  for (const auto& c : cases) {
    util::ScopedFsCalls seam;
    seam.calls().renameat2 = c.rename;
    // Written anew each round because the first case deletes it.
    files.write("a.txt", "x");
    ::testing::internal::CaptureStderr();
    auto scanned = rules::manual_scan_folder(files.path());
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The scan as a whole succeeds in both cases and lists no moved file; one failed file does not
    // end it.
    ASSERT_TRUE(scanned.has_value()) << c.what;
    EXPECT_TRUE(scanned->empty()) << c.what;
    EXPECT_EQ(said.find("[manual_scan] error processing a.txt") != std::string::npos, c.error_line)
        << c.what << ": " << said;
    EXPECT_EQ(rules::source_vanished(files.path("a.txt")), !c.error_line) << c.what;
  }
  // A path that exists, here the folder itself, does not count as vanished.
  EXPECT_FALSE(rules::source_vanished(files.path()));
}

}  // namespace
}  // namespace kavro::testing
