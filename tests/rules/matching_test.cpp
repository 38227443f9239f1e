/*
 * Checks the steps that decide whether a file is taken up and by which rule: the name filter, the
 * description read from disk, the test against one rule, and the choice among the stored rules.
 * FileInfo is the link between them: scan_file() fills it from a real file, while the matching
 * tests build it by hand and need nothing on disk. The FindMatchingRuleTest cases need the
 * database of DatabaseTest, because find_matching_rule() is given no rules and reads the stored
 * ones itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/rules.hpp"
#include "rules/rules_support.hpp"

namespace kavro::rules {
namespace {

using kavro::testing::DatabaseTest;
using kavro::testing::make_rule;
using kavro::testing::TestFolder;

TEST(FileFilter, HiddenTemporaryAndSystemNames) {
  // The last part of the path decides, whether or not a slash follows it: "/d/.hidden/" is hidden,
  // "/home/u/.config/notes.txt" is not. The temporary endings count as extensions, so "/d/tmp" and
  // "/d/part.txt" pass. A name that is not valid UTF-8 is not filtered, even with ".tmp" at its
  // end.
  const std::pair<std::string, bool> cases[] = {
      {"/d/Thumbs.db", true},
      {"/d/DESKTOP.INI", true},
      {"/d/.DS_Store", true},
      {"/d/thumbs.db.bak", false},
      {"/d/ntldr.txt", false},
      {"/d/Report.PART", true},
      {"/d/setup.exe.crdownload", true},
      {"/d/x.download", true},
      {"/d/cache.TMP", true},
      {"/d/tmp", false},
      {"/d/part.txt", false},
      {"/d/download", false},
      {"/home/u/.config/notes.txt", false},
      {"/d/\xff.tmp", false},
      {"/d/..", false},
      {"", false},
      {"/", false},
      {"/d/BOOTSECT.BAK", true},
      {"/d/hidden/", false},
      {"/d/.hidden/", true},
  };
  for (const auto& [path, ignored] : cases) EXPECT_EQ(should_ignore_file(path), ignored) << path;
}

TEST(ScanFile, DescribesNameExtensionAndSize) {
  TestFolder folder;
  ASSERT_TRUE(folder.ok());
  struct Case {
    std::string name;
    std::string described_name;
    std::string extension;
  };
  // The path keeps its raw bytes, while the name shows U+FFFD for the byte 0xFF. An extension that
  // is not valid UTF-8 counts as none, and lower-casing goes beyond ASCII, from "ÄÖÜ" to "äöü".
  const Case cases[] = {
      {"photo.JPG", "photo.JPG", "jpg"},
      {"archive.tar.gz", "archive.tar.gz", "gz"},
      {"README", "README", ""},
      {"notes.", "notes.", ""},
      {"\xff.pdf", "\xef\xbf\xbd.pdf", "pdf"},
      {"a.\xff", "a.\xef\xbf\xbd", ""},
      {"Ärger.ÄÖÜ", "Ärger.ÄÖÜ", "äöü"},
  };
  for (const auto& c : cases) {
    folder.write(c.name, "12345");
    const auto info = scan_file(folder.path(c.name));
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(info->path, folder.path(c.name));
    EXPECT_EQ(info->name, c.described_name);
    EXPECT_EQ(info->extension, c.extension) << c.name;
    EXPECT_EQ(info->size, 5u);
  }
  // Links are followed: the size expected of "link" is the 5 bytes of README, and a link whose
  // target is missing gives nothing, just like a missing file.
  ASSERT_EQ(::symlink(folder.path("README").c_str(), folder.path("link").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", folder.path("dangling").c_str()), 0);
  EXPECT_EQ(scan_file(folder.path("link"))->size, 5u);
  EXPECT_FALSE(scan_file(folder.path("dangling")).has_value());
  EXPECT_FALSE(scan_file(folder.path("missing.txt")).has_value());
  folder.write(".hidden", "x");
  EXPECT_FALSE(scan_file(folder.path(".hidden")).has_value());
}

// The extension is passed in, not derived from the name, so callers must give it as scan_file()
// would: "photo.JPG" goes with "jpg", "notes." with "".
FileInfo file_named(std::string name, std::string extension) {
  return FileInfo{"/d/" + name, name, std::move(extension), 0};
}

TEST(MatchesRule, ExtensionListAndPattern) {
  struct Case {
    const char* what;
    FileInfo file;
    db::Rule rule;
    bool matches;
  };
  auto with = [](std::vector<std::string> extensions, std::optional<std::string> pattern) {
    return make_rule("R", 1, std::move(extensions), "R", "move", std::move(pattern));
  };
  db::Rule disabled = with({"*"}, std::nullopt);
  disabled.enabled = false;
  // With a "b" at the end the name cannot satisfy "(a+)+$", and a backtracking matcher would try
  // exponentially many ways to split the 5000 letters before it gave up.
  const std::string many_a(5000, 'a');
  // The list is compared with the last extension alone, so "tar.gz" misses "a.tar.gz". A pattern
  // that cannot be compiled makes the rule match nothing: "[" is not searched for as plain text,
  // although "[.pdf" contains it.
  const Case cases[] = {
      {"star", file_named("a.xyz", "xyz"), with({"*"}, std::nullopt), true},
      {"listed", file_named("photo.JPG", "jpg"), with({"png", "jpg"}, std::nullopt), true},
      {"not listed", file_named("a.pdf", "pdf"), with({"jpg"}, std::nullopt), false},
      {"compound extension", file_named("a.tar.gz", "gz"), with({"tar.gz"}, std::nullopt), false},
      {"last extension", file_named("a.tar.gz", "gz"), with({"gz"}, std::nullopt), true},
      {"empty list", file_named("a.pdf", "pdf"), with({}, std::nullopt), false},
      {"empty text, no extension", file_named("README", ""), with({""}, std::nullopt), true},
      {"empty text, final dot", file_named("notes.", ""), with({""}, std::nullopt), true},
      {"empty text, extension", file_named("a.pdf", "pdf"), with({""}, std::nullopt), false},
      {"disabled", file_named("a.pdf", "pdf"), disabled, false},
      {"anchored", file_named("invoice.pdf", "pdf"), with({"*"}, "^inv"), true},
      {"anchored elsewhere", file_named("my-invoice.pdf", "pdf"), with({"*"}, "^inv"), false},
      {"unanchored", file_named("my-invoice.pdf", "pdf"), with({"*"}, "inv"), true},
      {"case-sensitive", file_named("invoice.pdf", "pdf"), with({"*"}, "INV"), false},
      {"inline flag", file_named("invoice.pdf", "pdf"), with({"*"}, "(?i)INV"), true},
      {"unicode class", file_named("résumé.pdf", "pdf"), with({"*"}, "^\\pL+\\.pdf$"), true},
      {"lone bracket", file_named("[.pdf", "pdf"), with({"*"}, "["), false},
      {"empty pattern", file_named("a.pdf", "pdf"), with({"*"}, ""), true},
      {"look-ahead refused", file_named("ab.pdf", "pdf"), with({"*"}, "a(?=b)"), false},
      {"back-reference refused", file_named("aa.pdf", "pdf"), with({"*"}, "(a)\\1"), false},
      {"nested repetition is bounded", file_named(many_a + "b", ""), with({"*"}, "(a+)+$"), false},
      {"pattern with extension miss", file_named("inv.pdf", "pdf"), with({"jpg"}, "inv"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_rule(c.file, c.rule), c.matches) << c.what;
}

class FindMatchingRuleTest : public DatabaseTest {};

TEST_F(FindMatchingRuleTest, FirstEnabledRuleInPriorityOrder) {
  // The catch-all is stored first on purpose: if insertion order decided, "a.jpg" would go to
  // "Others".
  add_rules({make_rule("Others", 99, {"*"}, "Others"), make_rule("Images", 1, {"jpg"}, "Images")});
  EXPECT_EQ(find_matching_rule(file_named("a.jpg", "jpg"))->name, "Images");
  EXPECT_EQ(find_matching_rule(file_named("a.xyz", "xyz"))->name, "Others");

  auto rules = db::get_rules();
  ASSERT_TRUE(rules.has_value());
  // The first rule returned must be "Images", as the lowest priority number; with "Others"
  // disabled instead, the last check would still find "Images".
  db::Rule images = rules->front();
  images.enabled = false;
  ASSERT_TRUE(db::update_rule(images).has_value());
  EXPECT_EQ(find_matching_rule(file_named("a.jpg", "jpg"))->name, "Others");
}

TEST_F(FindMatchingRuleTest, NothingWhenTheRulesCannotBeRead) {
  add_rules({make_rule("Others", 99, {"*"}, "Others")});
  // The "*" rule would match every name, so an empty answer can come just from the failed read.
  db::reset_db_for_tests();
  EXPECT_FALSE(find_matching_rule(file_named("a.jpg", "jpg")).has_value());
}

}  // namespace
}  // namespace kavro::rules
