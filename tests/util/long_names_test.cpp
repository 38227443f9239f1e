// A made-up name keeps its tail and gives up whole characters of its stem until it fits.
#include "util/long_names.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "rules/test_folder.hpp"

namespace kavro::util {
namespace {

TEST(LongNames, TheStemGivesWayByWholeCharacters) {
  const std::string e = "\xC3\xA9";             // é, 2 bytes
  const std::string day = "\xE6\x97\xA5";       // 日, 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";  // 😀, 4 bytes
  struct Case {
    std::string stem;
    std::string tail;
    std::size_t limit;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"report", "_1.pdf", 255, "report_1.pdf"},  // fits as it is
      {"report", "_1.pdf", 12, "report_1.pdf"},   // exactly
      {"report", "_1.pdf", 11, "repor_1.pdf"},    // one byte less
      {"ab" + e, "_1", 5, "ab_1"},                // the cut falls inside é
      {"ab" + e, "_1", 6, "ab" + e + "_1"},       //
      {"a" + day + day, "_1", 9, "a" + day + day + "_1"},
      {"a" + day + day, "_1", 8, "a" + day + "_1"},  // inside the second 日
      {"a" + day + day, "_1", 7, "a" + day + "_1"},
      {"a" + day + day, "_1", 5, "a_1"},
      {face + face, ".x", 9, face + ".x"},  // inside the second 😀, at each of its bytes
      {face + face, ".x", 8, face + ".x"},
      {face + face, ".x", 7, face + ".x"},
      {face + face, ".x", 5, ".x"},
      {"a\x80\x80\x80\x80", "_1", 5, "a\x80\x80_1"},  // stray bytes count one each
      {"x", "_1.pdf", 6, "_1.pdf"},                   // the stem gives way entirely
      {"x", "_1.pdf", 5, std::nullopt},               // the tail alone does not fit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_name(c.stem, c.tail, c.limit), c.name) << c.stem << " / " << c.limit;
  }
}

TEST(LongNames, TheLimitIsTheFileSystemsOwn) {
  kavro::testing::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  const auto expected = static_cast<std::size_t>(::pathconf(folder.path().c_str(), _PC_NAME_MAX));
  const int fd = ::open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(name_limit(fd), expected);  // an O_PATH descriptor, as the engine holds them
  ::close(fd);
  EXPECT_EQ(name_limit(folder.path()), expected);
  EXPECT_EQ(name_limit(folder.path("missing")), 255u);
}

}  // namespace
}  // namespace kavro::util
