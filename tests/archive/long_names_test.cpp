// Entries of one name as long as the file system allows still extract: the numbered name gives
// up whole characters of the stem and keeps " (n)" and the extension.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>

#include "archive/archive.hpp"
#include "archive/archive_builder.hpp"
#include "rules/test_folder.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kavro::archive {
namespace {

using kavro::testing::ArchiveFormat;
using kavro::testing::TestFolder;

// A stem of exactly `bytes` bytes ending in twelve of `character`, so a cut near its end falls
// inside one.
std::string stem_of(std::size_t bytes, const std::string& character) {
  // The filler takes what twelve characters leave over: 251 bytes with a three-byte character give
  // 251 - 36 = 215 letters 'a'. `bytes` must be at least twelve characters long, because the
  // unsigned subtraction would wrap around instead of going negative.
  std::string stem(bytes - 12 * character.size(), 'a');
  for (int i = 0; i < 12; ++i) stem += character;
  return stem;
}

std::string name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Files created with names longer than this fail as eCryptfs fails them.
std::size_t g_longest = 0;
int open_counting_short(const char* path, int flags, mode_t mode) {
  const char* name = std::strrchr(path, '/');
  // Only creation is refused, so opening files that exist works whatever their names. The limit
  // applies to the bytes after the last slash, or to the whole path when it has none.
  if ((flags & O_CREAT) != 0 && std::strlen(name != nullptr ? name + 1 : path) > g_longest) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return ::open(path, flags, mode);
}

TEST(ArchiveLongNames, TheSecondEntryOfA240To255ByteNameGetsAShortenedNumber) {
  const std::pair<const char*, std::string> characters[] = {
      {"ASCII", "x"},
      {"two bytes", "\xC3\xA9"},
      {"three bytes", "\xE6\x97\xA5"},
      {"four bytes", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [kind, character] : characters) {
    // The number " (1)" adds 4 bytes, so names of up to 251 bytes can take it with the stem whole,
    // while those from 252 on have to give up part of the stem. The range covers both sides of
    // that border.
    for (std::size_t length = 240; length <= 255; ++length) {
      const std::string what = std::string(kind) + ", " + std::to_string(length) + " bytes";
      TestFolder staging;
      ASSERT_TRUE(staging.ok());
      const std::string stem = stem_of(length - 4, character);
      const std::string name = stem + ".pdf";
      // Each round gets its own folder and namer, so no name taken at one length counts at the
      // next.
      FlatNamer namer(staging.path());
      auto first = namer.next_target("a/" + name);
      ASSERT_TRUE(first.has_value()) << what << ": " << first.error();
      EXPECT_EQ(*first, staging.path(name)) << what;
      // The first name now exists in the folder, as it would during an extraction, before an entry
      // of another folder asks for the same one.
      staging.write(name, "1");
      auto second = namer.next_target("b/" + name);
      ASSERT_TRUE(second.has_value()) << what << ": " << second.error();
      const std::string numbered = name_of(*second);
      EXPECT_LE(numbered.size(), 255u) << what;
      EXPECT_TRUE(util::is_valid_utf8(numbered)) << what;
      ASSERT_TRUE(numbered.ends_with(" (1).pdf")) << what << ": " << numbered;
      // The ending " (1).pdf" is 8 bytes, so this is the part of the stem that survived.
      const std::string kept = numbered.substr(0, numbered.size() - 8);
      EXPECT_TRUE(stem.starts_with(kept)) << what;
      if (kept != stem) {
        // A cut may waste less than the longest character used here, 4 bytes. For 255 bytes with a
        // three-byte character the stem may keep 247 of its 251 bytes; dropping whole characters
        // leaves 245, so the numbered name has 253, and 253 + 4 is above 255.
        EXPECT_GT(numbered.size() + 4, 255u) << what << ": shorter than needed";
      }
    }
  }
}

TEST(ArchiveLongNames, TwoEntriesOf255BytesOfOneNameImportFine) {
  TestFolder folder;
  ASSERT_TRUE(folder.ok());
  // Copied into a string because the next setlocale call may overwrite the text that the returned
  // pointer leads to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C.UTF-8");  // the archive writer needs one for the names
  const std::string ascii = std::string(251, 'r') + ".pdf";
  const std::string wide = stem_of(251, "\xE6\x97\xA5") + ".pdf";
  for (auto format : {ArchiveFormat::kZip, ArchiveFormat::kTarGz}) {
    const std::string path =
        folder.path(format == ArchiveFormat::kZip ? "long.zip" : "long.tar.gz");
    ASSERT_TRUE(kavro::testing::write_archive(
        path, format,
        {{"a/" + ascii, "1"}, {"b/" + ascii, "2"}, {"a/" + wide, "3"}, {"b/" + wide, "4"}}));
    auto extracted = extract_archive(path);
    ASSERT_TRUE(extracted.has_value()) << extracted.error();
    EXPECT_EQ(extracted->second, 4u);
    // The first entry of each name keeps it unnumbered, so the contents tell which of the two was
    // written there.
    EXPECT_EQ(TestFolder::read_file(extracted->first + "/" + ascii), "1");
    EXPECT_EQ(TestFolder::read_file(extracted->first + "/" + wide), "3");
    std::size_t numbered = 0;
    for (const auto& entry : std::filesystem::directory_iterator(extracted->first)) {
      numbered += entry.path().filename().string().ends_with(" (1).pdf");
    }
    // One numbered name for the ASCII pair and one for the wide pair.
    EXPECT_EQ(numbered, 2u);
    // The result lies under the staging root and not in `folder`, so the test removes it itself.
    std::filesystem::remove_all(extracted->first);
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(ArchiveLongNames, AFileSystemThatRefusesTheNumberedNameGetsAShorterOne) {
  TestFolder folder;
  ASSERT_TRUE(folder.ok());
  util::ScopedFsCalls seam;
  // Set before the replacement goes in: at its initial 0 the function would refuse every name it
  // is asked to create.
  g_longest = 143;  // what eCryptfs allows with encrypted names
  seam.calls().open = open_counting_short;
  // With " (1)" it would be 144 bytes, one over the limit of 143 but far below 255, so only the
  // refused open shows that it is too long.
  const std::string name = std::string(136, 'e') + ".pdf";  // 140 bytes: it fits as it is
  const std::string path = folder.path("short-fs.zip");
  ASSERT_TRUE(kavro::testing::write_archive(path, ArchiveFormat::kZip,
                                            {{"a/" + name, "1"}, {"b/" + name, "2"}}));
  auto extracted = extract_archive(path);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  EXPECT_EQ(extracted->second, 2u);
  // Giving up a single 'e' is enough: 135 + 8 = 143 bytes, exactly the limit.
  EXPECT_TRUE(std::filesystem::exists(extracted->first + "/" + std::string(135, 'e') + " (1).pdf"));
  std::filesystem::remove_all(extracted->first);
}

}  // namespace
}  // namespace kavro::archive
