// A file whose name is as long as the file system allows, taken at its destination, still moves:
// its collision name gives up whole characters of the stem, keeps the seconds and the extension,
// and is shortened again where the file system counts names otherwise than it says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "rules/rules.hpp"
#include "rules/rules_support.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kavro::rules {
namespace {

using kavro::testing::DatabaseTest;
using kavro::testing::make_rule;

// A stem of exactly `bytes` bytes whose last part is made of `character`, so that a cut near
// its end falls inside one.
std::string stem_of(std::size_t bytes, const std::string& character) {
  constexpr std::size_t kCharacters = 12;
  const std::size_t tail = kCharacters * character.size();
  std::string stem(bytes - tail, 'a');
  for (std::size_t i = 0; i < kCharacters; ++i) stem += character;
  return stem;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Renames to names longer than this fail as eCryptfs fails them.
std::size_t g_longest = 0;
int renameat2_counting_short(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                             unsigned int flags) {
  const char* name = std::strrchr(newpath, '/');
  if (std::strlen(name != nullptr ? name + 1 : newpath) > g_longest) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return util::real_fs_calls().renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

class LongNameTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_rules({make_rule("All", 1, {"*"}, "out")});
  }
  // Moves a second file of `name` into "out", where the first one already is; answers the
  // collision name it took, after checking what must hold of it.
  std::string collide(const std::string& name, std::size_t limit, const std::string& what) {
    files.write("out/" + name, "first");
    files.write(name, "second");
    auto moved = process_file(files.path(name));
    EXPECT_TRUE(moved.has_value() && moved->has_value()) << what << ": " << moved.error();
    if (!moved || !*moved) return "";
    const std::string taken = std::filesystem::path((*moved)->destination).filename().string();
    EXPECT_LE(taken.size(), limit) << what;
    EXPECT_TRUE(util::is_valid_utf8(taken)) << what;
    // "{stem prefix}_{seconds}.pdf", the prefix as long as the limit allows.
    const std::string stem = name.substr(0, name.size() - 4);
    const auto underscore = taken.rfind('_');
    EXPECT_NE(underscore, std::string::npos) << what;
    if (underscore == std::string::npos) return taken;
    EXPECT_TRUE(taken.ends_with(".pdf")) << what;
    EXPECT_TRUE(all_digits(taken.substr(underscore + 1, taken.size() - underscore - 5))) << what;
    const std::string kept = taken.substr(0, underscore);
    EXPECT_TRUE(stem.starts_with(kept)) << what;
    // Whole when it fits; otherwise short of the limit by less than one character.
    if (kept != stem) {
      EXPECT_GT(taken.size() + 4, limit) << what << ": shorter than needed";
    }
    EXPECT_EQ(files.read("out/" + name), "first") << what;
    EXPECT_EQ(kavro::testing::TestFolder::read_file((*moved)->destination), "second") << what;
    const auto rows = logs();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const db::ActionLog& row) {
      return row.destination_path == (*moved)->destination;
    })) << what;
    std::filesystem::remove(files.path("out/" + name));
    std::filesystem::remove((*moved)->destination);
    return taken;
  }
};

TEST_F(LongNameTest, ATakenNameOf240To255BytesMovesUnderAShortenedCollisionName) {
  const std::pair<const char*, std::string> characters[] = {
      {"ASCII", "x"},
      {"two bytes", "\xC3\xA9"},
      {"three bytes", "\xE6\x97\xA5"},
      {"four bytes", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [kind, character] : characters) {
    for (std::size_t length = 240; length <= 255; ++length) {
      const std::string name = stem_of(length - 4, character) + ".pdf";
      ASSERT_EQ(name.size(), length);
      const std::string what = std::string(kind) + ", " + std::to_string(length) + " bytes";
      const std::string taken = collide(name, 255, what);
      // Where "_{seconds}.pdf" fits beside it, the stem stays whole.
      if (length - 4 + 15 <= 255) {
        EXPECT_EQ(taken.size(), length + 11) << what;
      }
    }
  }
}

TEST_F(LongNameTest, AFileSystemThatRefusesTheNameAsTooLongGetsAShorterOne) {
  util::ScopedFsCalls seam;
  g_longest = 143;  // what eCryptfs allows with encrypted names
  seam.calls().renameat2 = renameat2_counting_short;
  const std::string name = stem_of(136, "\xE6\x97\xA5") + ".pdf";  // 140 bytes: it fits as it is
  collide(name, 143, "eCryptfs");
}

}  // namespace
}  // namespace kavro::rules
