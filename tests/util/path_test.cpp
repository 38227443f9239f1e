/*
 * Runs the path helpers over tables of literal paths and compares whole answers. An absent part
 * and an empty one are kept apart: "a/." has the parent "" while "/" has no parent at all. The
 * tables need no files on disk, since the helpers work on the text alone.
 */
#include "util/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavro::util {
namespace {

using Maybe = std::optional<std::string>;

// Copies the view into an owned string so that results compare with the tables' optional strings;
// an absent value stays absent instead of becoming "".
Maybe as_maybe(std::optional<std::string_view> value) {
  return value ? Maybe(std::string(*value)) : std::nullopt;
}

struct ComponentCase {
  std::string path;
  Maybe file_name;
  Maybe parent;
};

TEST(PathComponents, NameAndParentFollowTheEngineMeaning) {
  const ComponentCase cases[] = {
      {"/home/u/a.pdf", "a.pdf", "/home/u"},
      {"a/b/", "b", "a"},
      {"a/.", "a", ""},
      {"a/b/.", "b", "a"},
      {"notes.", "notes.", ""},
      {"a//b", "b", "a"},
      {"/a", "a", "/"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"..", std::nullopt, ""},
      {"a/..", std::nullopt, "a"},
      {"/data/x y/\xff.txt", "\xff.txt", "/data/x y"},
  };
  // Trailing slashes and a final "." are dropped before the split, so "a/b/." gives "b" and "a". A
  // final ".." yields no name, yet "a/.." still has the parent "a".
  for (const auto& c : cases) {
    EXPECT_EQ(as_maybe(path_file_name(c.path)), c.file_name) << c.path;
    EXPECT_EQ(as_maybe(path_parent(c.path)), c.parent) << c.path;
  }
}

struct NameCase {
  std::string name;
  std::string stem;
  Maybe extension;
};

TEST(PathComponents, StemAndExtensionSplitAtTheLastDot) {
  const NameCase cases[] = {
      {"archive.tar.gz", "archive.tar", "gz"},
      {"README", "README", std::nullopt},
      {".profile", ".profile", std::nullopt},
      {"notes.", "notes", ""},
      {"photo.JPG", "photo", "JPG"},
      {".env.local", ".env", "local"},
      {"", "", std::nullopt},
  };
  // A leading dot starts the name rather than an extension.
  for (const auto& c : cases) {
    EXPECT_EQ(name_stem(c.name), c.stem) << c.name;
    EXPECT_EQ(as_maybe(name_extension(c.name)), c.extension) << c.name;
  }
}

TEST(PathComponents, JoinNeverDoublesTheSeparator) {
  EXPECT_EQ(join_path("a", "b"), "a/b");
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  EXPECT_EQ(join_path("/", "b"), "/b");
  EXPECT_EQ(join_path("", "b"), "b");
  EXPECT_EQ(join_path("a", "/abs"), "/abs");
}

TEST(PathComponents, NulIsRefused) {
  // The length 3 is needed: built from the literal alone, the string would end at the NUL and hold
  // just "a".
  const std::string with_nul("a\0b", 3);
  EXPECT_TRUE(has_nul(with_nul));
  ASSERT_FALSE(refuse_nul(with_nul).has_value());
  EXPECT_EQ(refuse_nul(with_nul).error(), kNulInPath);
  EXPECT_TRUE(refuse_nul("/plain/path").has_value());
}

}  // namespace
}  // namespace kavro::util
