/*
 * Tests the extraction of zip and tar.gz archives into a staging folder, along with the path, size
 * and staging-root helpers behind it. Most tests build an archive in a temporary folder, pass its
 * path to extract_archive, and check the returned pair of staging folder and file count, or the
 * exact error text. The fixture is parameterized by format: shared tests run for both, and derived
 * suites hold what applies to one. Staging folders lie under one root that outlives a single test,
 * so failure tests list that root before and after instead of expecting it to be empty. Locale and
 * faked disk space are process-wide state and must be restored after use.
 */
#include "archive/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_builder.hpp"
#include "rules/test_folder.hpp"

namespace kavro::archive {
namespace {

using kavro::testing::ArchiveFormat;
using kavro::testing::Entry;
using kavro::testing::EntryKind;
using kavro::testing::TestFolder;
using Names = std::vector<std::string>;

// The suffix matters beyond looks: extract_archive picks the reader by the file name, so a wrong
// one here would make valid archives fail.
const char* suffix_of(ArchiveFormat format) {
  return format == ArchiveFormat::kZip ? ".zip" : ".tar.gz";
}

// Sets the process locale for one scope (the archive reader must not depend on it).
class ProcessLocale {
 public:
  // The name is copied into a string at once, because a later setlocale call may overwrite the
  // buffer it returned.
  explicit ProcessLocale(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
    std::setlocale(LC_ALL, "C");
    std::setlocale(LC_ALL, name);  // a locale that is not installed leaves "C"
  }
  ~ProcessLocale() { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

// The parameter is the format that build() writes. Derived suites reuse these helpers under
// another instantiation and do not run this suite's tests again.
class ArchiveTest : public ::testing::TestWithParam<ArchiveFormat> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.ok());
    auto root = staging_root();
    ASSERT_TRUE(root.has_value()) << root.error();
    root_ = *root;
  }
  // Drops the faked disk space even when a test stopped early at an assertion; otherwise later
  // extractions in this process would be measured against it.
  void TearDown() override { set_file_system_space_for_tests(std::nullopt); }

  std::string build(const std::vector<Entry>& entries, const std::string& stem = "test") {
    const std::string path = folder.path(stem + suffix_of(GetParam()));
    EXPECT_TRUE(kavro::testing::write_archive(path, GetParam(), entries));
    return path;
  }
  Names staging_folders() const { return list_of(root_); }
  // Sorted, since readdir promises no order, and by bytes, so expected lists are the same in any
  // locale. A folder that cannot be opened gives an empty list.
  static Names list_of(const std::string& path) {
    Names names;
    if (DIR* directory = ::opendir(path.c_str())) {
      while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(directory);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TestFolder folder;
  std::string root_;
};

TEST_P(ArchiveTest, ExtractsFlatWithNumberedNames) {
  const std::string path = build({
      {"a/report.pdf", "1"},
      {"b/report.pdf", "2"},
      {"c/report.pdf", "3"},
      {"Makefile", "m1"},
      {"x/Makefile", "m2"},
      {"archive.tar.gz", "t1"},
      {"y/archive.tar.gz", "t2"},
      {"notes.", "n1"},
      {"z/notes.", "n2"},
      {".env", "e1"},
      {"deep/.env", "e2"},
      {"./docs/readme.txt", "r"},
      {"docs/", "", EntryKind::kFolder},
  });
  auto extracted = extract_archive(path);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  const auto& [staging, count] = *extracted;
  // Thirteen entries go in, and the folder docs/ is not counted.
  EXPECT_EQ(count, 12u);
  // The number goes before the last extension only, so archive.tar.gz becomes "archive.tar
  // (1).gz". A leading dot starts no extension (".env (1)"), and the bare final dot of "notes." is
  // dropped once a number is added. Numbers follow archive order: c/report.pdf, the third of its
  // name, gets (2).
  EXPECT_EQ(list_of(staging),
            (Names{".env", ".env (1)", "Makefile", "Makefile (1)", "archive.tar (1).gz",
                   "archive.tar.gz", "notes (1)", "notes.", "readme.txt", "report (1).pdf",
                   "report (2).pdf", "report.pdf"}));
  EXPECT_EQ(TestFolder::read_file(staging + "/report (2).pdf"), "3");
  EXPECT_EQ(TestFolder::read_file(staging + "/notes (1)"), "n2");
  for (const auto& name : list_of(staging)) {
    struct stat status {};
    ASSERT_EQ(::stat((staging + "/" + name).c_str(), &status), 0);
    // The builder stamps entries with 1700000000, so 0 shows that extraction sets a time of its
    // own rather than the archive's.
    EXPECT_EQ(status.st_mtim.tv_sec, 0) << name;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
  }
  const std::string folder_name = staging.substr(staging.rfind('/') + 1);
  // rfind with position 0 tests for a prefix. The folder name carries the process id, which tells
  // whose import it is.
  EXPECT_EQ(folder_name.rfind("import-" + std::to_string(::getpid()) + "-", 0), 0u);
  EXPECT_EQ(staging.substr(0, root_.size()), root_);
}

TEST_P(ArchiveTest, NamesOutsideAsciiUnderTheCLocale) {
  std::string path;
  {
    // The inner scope ends before extraction, so the UTF-8 locale is gone when the reader runs
    // under "C".
    ProcessLocale writing("C.UTF-8");  // the tar writer itself needs one
    path = build({{"Übersicht/日本語.pdf", "j"}, {"ça/va.txt", "v"}});
  }
  ProcessLocale scoped("C");
  auto extracted = extract_archive(path);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  EXPECT_EQ(list_of(extracted->first), (Names{"va.txt", "日本語.pdf"}));
  EXPECT_EQ(TestFolder::read_file(extracted->first + "/日本語.pdf"), "j");
}

TEST_P(ArchiveTest, UnsafeNamesFailTheWholeImport) {
  for (const std::string name : {"../evil.txt", "/etc/passwd-kavro-test", "a/../b.txt"}) {
    const auto before = staging_folders();
    // The harmless entry comes first, so a refusal of the second must also undo whatever was
    // already extracted.
    const std::string path = build({{"fine.txt", "ok"}, {name, "bad"}});
    auto extracted = extract_archive(path);
    ASSERT_FALSE(extracted.has_value()) << name;
    EXPECT_EQ(extracted.error(), "Archive contains an unsafe path: " + name);
    EXPECT_EQ(staging_folders(), before) << name;
  }
  // "../evil.txt" seen from a staging folder would land beside it, in the staging root.
  struct stat status {};
  EXPECT_NE(::lstat((root_ + "/evil.txt").c_str(), &status), 0);
  EXPECT_NE(::lstat("/etc/passwd-kavro-test", &status), 0);
}

TEST_P(ArchiveTest, ArchiveOfOnlyFoldersAndLinksGivesNoFiles) {
  const std::string path =
      build({{"dir/", "", EntryKind::kFolder}, {"dir/sub/", "", EntryKind::kFolder}});
  auto extracted = extract_archive(path);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  // An archive with nothing to take is a success with a count of 0, not an error.
  EXPECT_EQ(extracted->second, 0u);
  EXPECT_TRUE(list_of(extracted->first).empty());
}

TEST_P(ArchiveTest, ExtractionStopsWhenTheContentOutgrowsTheArchive) {
  // Each entry alone stays under the bound of 100 MiB; together they pass it.
  const auto before = staging_folders();
  // Two entries make 80 MiB and the third would make 120, so just a running total over all entries
  // catches it. Zeros compress so well that the archive stays below 512 KiB, the size at which 200
  // times reaches 100 MiB; the fixed floor therefore sets the limit.
  const std::string path = build({{"small.txt", "x"},
                                  kavro::testing::zeros("a.bin", 40 << 20),
                                  kavro::testing::zeros("b.bin", 40 << 20),
                                  kavro::testing::zeros("c.bin", 40 << 20)},
                                 "bomb");
  auto extracted = extract_archive(path);
  ASSERT_FALSE(extracted.has_value());
  EXPECT_EQ(extracted.error(), "Failed to extract " + path +
                                   ": its content exceeds 100 MiB (200 times the archive's "
                                   "size, at least 100 MiB)");
  EXPECT_EQ(staging_folders(), before);
}

TEST_P(ArchiveTest, ExtractionKeepsTheFileSystemsReserveFree) {
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kGiB = 1ull << 30;
  const std::string tail = " free on the disk (5 % of the file system, at least 1 GiB)";
  struct Case {
    const char* what;
    FileSystemSpace space;
    std::vector<uint64_t> entry_sizes;
    // The reserve as the error message spells it.
    std::string reserve;  // empty: the extraction succeeds
  };
  // Each space is the file system's size, then its free bytes. On 100 GiB the reserve is 5 GiB, so
  // 2 MiB may be written: two entries of 1 MiB fit exactly and one more byte fails. On 10 GiB, 5 %
  // is half a GiB, so the 1 GiB floor applies. Below the reserve empty files still pass, as they
  // need no content bytes. On 30 GiB the reserve is 1.5 GiB.
  const Case cases[] = {
      {"5 % of a large disk, room left", {100 * kGiB, 5 * kGiB + 2 * kMiB}, {kMiB, kMiB}, ""},
      {"5 % of a large disk, entries together pass it",
       {100 * kGiB, 5 * kGiB + 2 * kMiB},
       {kMiB, kMiB, 1},
       "5 GiB"},
      {"1 GiB on a small disk, room left", {10 * kGiB, kGiB + 2 * kMiB}, {2 * kMiB}, ""},
      {"1 GiB on a small disk, passed", {10 * kGiB, kGiB + 2 * kMiB}, {2 * kMiB + 1}, "1 GiB"},
      {"already below the reserve", {10 * kGiB, kGiB / 2}, {1}, "1 GiB"},
      {"already below the reserve, empty files only", {10 * kGiB, kGiB / 2}, {0, 0}, ""},
      {"a fraction of a GiB", {30 * kGiB, kGiB}, {1}, "1.5 GiB"},
  };
  for (const auto& c : cases) {
    // The faked numbers need not shrink as files are written, so extraction has to count its own
    // bytes to notice entries that pass the reserve together.
    set_file_system_space_for_tests(c.space);
    std::vector<Entry> entries;
    for (size_t i = 0; i < c.entry_sizes.size(); ++i) {
      entries.push_back(kavro::testing::zeros("f" + std::to_string(i), c.entry_sizes[i]));
    }
    const std::string path = build(entries, "space");
    const auto before = staging_folders();
    auto extracted = extract_archive(path);
    if (c.reserve.empty()) {
      ASSERT_TRUE(extracted.has_value()) << c.what << ": " << extracted.error();
      EXPECT_EQ(extracted->second, c.entry_sizes.size()) << c.what;
      std::filesystem::remove_all(extracted->first);
    } else {
      ASSERT_FALSE(extracted.has_value()) << c.what;
      EXPECT_EQ(extracted.error(),
                "Failed to extract " + path + ": it would leave less than " + c.reserve + tail)
          << c.what;
      EXPECT_EQ(staging_folders(), before) << c.what;
    }
  }
}

TEST_P(ArchiveTest, CorruptArchiveFailsAndLeavesNoStagingFolder) {
  const std::string path = build({{"a.txt", std::string(100000, 'a')}});
  std::string bytes = TestFolder::read_file(path);
  // Guards the loop below, which starts at offset 20: a shorter file would be hardly damaged, or
  // not at all.
  ASSERT_GT(bytes.size(), 40u);
  // The first 20 bytes stay intact, so the file still begins like its format and the damage lies
  // further in. XOR with a nonzero value changes each byte it touches.
  for (size_t i = 20; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  folder.write(std::string("broken") + suffix_of(GetParam()), bytes);
  const auto before = staging_folders();
  auto extracted = extract_archive(folder.path(std::string("broken") + suffix_of(GetParam())));
  ASSERT_FALSE(extracted.has_value());
  const std::string& error = extracted.error();
  // Where the damage is noticed depends on the format and the compressed bytes: on opening,
  // between entries or within an entry's data. The test therefore accepts several beginnings.
  const bool expected_text = error.starts_with("Failed to read zip") ||
                             error.starts_with("Failed to read tar") ||
                             error.starts_with("Failed to extract ");
  EXPECT_TRUE(expected_text) << error;
  EXPECT_EQ(staging_folders(), before);
}

INSTANTIATE_TEST_SUITE_P(Formats, ArchiveTest,
                         ::testing::Values(ArchiveFormat::kZip, ArchiveFormat::kTarGz),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the file
                           // suffix itself cannot be used.
                           return info.param == ArchiveFormat::kZip ? "zip" : "tgz";
                         });

// A type of its own lets these tests be instantiated for tar.gz alone.
class TarTest : public ArchiveTest {};

TEST_P(TarTest, OnlyRegularFilesAreTaken) {
  const std::string path = build({
      {"real.txt", "content"},
      {"link.txt", "", EntryKind::kSymlink, "/etc/passwd"},
      {"hard.txt", "", EntryKind::kHardlink, "real.txt"},
      {"escape", "", EntryKind::kSymlink, "../../.."},
      {"dir/", "", EntryKind::kFolder},
  });
  auto extracted = extract_archive(path);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  // Symbolic and hard links are skipped without failing the import, even the hard link to a file
  // that was itself extracted.
  EXPECT_EQ(extracted->second, 1u);
  EXPECT_EQ(list_of(extracted->first), Names{"real.txt"});
}

TEST_P(TarTest, ManyEntriesOfOneNameAreNumberedInTurn) {
  // The first entry keeps the plain name, so the last of 100000 gets the number 99999. Searching
  // from 1 again for each entry would try about five billion names, so numbering must remember
  // where it stopped.
  constexpr int kEntries = 100000;
  std::vector<Entry> entries(kEntries, Entry{"same.txt", ""});
  const std::string path = build(entries);
  auto extracted = extract_archive(path);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  EXPECT_EQ(extracted->second, static_cast<uint64_t>(kEntries));
  struct stat status {};
  EXPECT_EQ(::stat((extracted->first + "/same (99999).txt").c_str(), &status), 0);
  EXPECT_NE(::stat((extracted->first + "/same (100000).txt").c_str(), &status), 0);
  std::filesystem::remove_all(extracted->first);
}

TEST_P(TarTest, DataThatIsNotGzipFails) {
  // Zero blocks are how a plain tar marks its end, so a reader that let uncompressed data through
  // would report an empty archive. The .tgz name demands gzip, and the file must fail.
  folder.write("plain.tgz", std::string(2048, '\0'));
  auto extracted = extract_archive(folder.path("plain.tgz"));
  ASSERT_FALSE(extracted.has_value());
  EXPECT_TRUE(extracted.error().starts_with("Failed to read tar")) << extracted.error();
}

INSTANTIATE_TEST_SUITE_P(Tar, TarTest, ::testing::Values(ArchiveFormat::kTarGz),
                         [](const auto&) { return "tgz"; });

// Zip differs from tar in how it stores links and in the encoding of names, hence a suite for zip
// alone.
class ZipTest : public ArchiveTest {};

TEST_P(ZipTest, EveryEntryThatIsNotAFolderBecomesARegularFile) {
  // A zip keeps a link's target as the entry's content. The extracted file is a plain one holding
  // that text, so nothing on disk points out of the staging folder. In a tar the same entries are
  // skipped.
  const std::string path = build({
      {"link", "", EntryKind::kSymlink, "/etc/passwd"},
      {"up/relative", "", EntryKind::kSymlink, "../../Übersicht/x.txt"},
      {"real.txt", "content"},
  });
  auto extracted = extract_archive(path);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  EXPECT_EQ(extracted->second, 3u);
  const std::pair<std::string, std::string> files[] = {
      {"link", "/etc/passwd"}, {"relative", "../../Übersicht/x.txt"}, {"real.txt", "content"}};
  for (const auto& [name, content] : files) {
    struct stat status {};
    // lstat looks at the entry itself; stat would follow a link and could report the regular file
    // behind it.
    ASSERT_EQ(::lstat((extracted->first + "/" + name).c_str(), &status), 0) << name;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
    EXPECT_EQ(TestFolder::read_file(extracted->first + "/" + name), content);
  }
}

TEST_P(ZipTest, NamesAreReadTheSameInEveryProcessLocale) {
  using kavro::testing::StoredName;
  // The flag marks a name as UTF-8. Without it, bytes that form valid UTF-8 are still read as such
  // ("na\xc3\xafve" gives naïve), and others as code page 437: a lone \x82 is not valid UTF-8 and
  // becomes é.
  const std::vector<StoredName> stored = {
      {"Übersicht/日本語.pdf", "flagged", true},
      {"caf\x82.txt", "code page 437", false},
      {"\x8e\x99\xe1 \xb0\x9c.txt", "code page 437 letters and signs", false},
      {"na\xc3\xafve.txt", "unflagged UTF-8", false},
      {"plain.txt", "ASCII", false},
      {"ascii-flagged.txt", "ASCII with the flag", true},
  };
  const Names expected = {"naïve.txt", "ascii-flagged.txt", "café.txt",
                          "plain.txt", "ÄÖß ░£.txt",        "日本語.pdf"};
  // A locale missing on this machine leaves "C" in force, so the loop runs anywhere and merely
  // repeats that case.
  for (const char* locale : {"C", "POSIX", "C.UTF-8", "xx_XX.UTF-8", "de_DE.ISO-8859-1"}) {
    ProcessLocale scoped(locale);
    const std::string path = folder.path("names.zip");
    ASSERT_TRUE(kavro::testing::write_zip_with_stored_names(path, stored));
    auto extracted = extract_archive(path);
    ASSERT_TRUE(extracted.has_value()) << locale << ": " << extracted.error();
    Names sorted_expected = expected;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(list_of(extracted->first), sorted_expected) << locale;
    EXPECT_EQ(TestFolder::read_file(extracted->first + "/café.txt"), "code page 437") << locale;
    EXPECT_EQ(TestFolder::read_file(extracted->first + "/日本語.pdf"), "flagged") << locale;
    std::filesystem::remove_all(extracted->first);
  }
}

// The system's own converter as the reference for every byte above ASCII.
std::string iconv_from_cp437(const std::string& bytes) {
  // An empty result stands for both a missing converter and a failed conversion; the caller
  // asserts that it is not empty.
  iconv_t converter = ::iconv_open("UTF-8", "IBM437");
  if (converter == reinterpret_cast<iconv_t>(-1)) return "";
  // A UTF-8 character takes at most 4 bytes and each input byte gives one character, so the buffer
  // cannot run out.
  std::string out(bytes.size() * 4, '\0');
  // iconv takes a non-const pointer although it does not change the input; it advances the
  // pointers and lowers the counts instead.
  char* in_pointer = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* out_pointer = out.data();
  size_t out_left = out.size();
  const size_t converted = ::iconv(converter, &in_pointer, &in_left, &out_pointer, &out_left);
  ::iconv_close(converter);
  if (converted == static_cast<size_t>(-1)) return "";
  // Cuts off the unused end: for 32 input bytes the buffer has 128, and out_left says how many of
  // them were not written.
  out.resize(out.size() - out_left);
  return out;
}

TEST_P(ZipTest, EveryCodePage437ByteIsDecoded) {
  std::vector<kavro::testing::StoredName> stored;
  Names expected;
  // Four names of 32 bytes each cover 0x80 to 0xff. None of these runs is valid UTF-8, so the
  // reader has to take the code page for all of them.
  for (int start = 0x80; start < 0x100; start += 32) {
    std::string bytes;
    for (int b = start; b < start + 32; ++b) bytes += static_cast<char>(b);
    stored.push_back({bytes + ".txt", "x", false});
    const std::string decoded = iconv_from_cp437(bytes);
    ASSERT_FALSE(decoded.empty()) << "no IBM437 converter";
    expected.push_back(decoded + ".txt");
  }
  // UTF-8 order differs from the order of the code page, so the expected names are sorted the way
  // list_of sorts.
  std::sort(expected.begin(), expected.end());
  const std::string path = folder.path("cp437.zip");
  ASSERT_TRUE(kavro::testing::write_zip_with_stored_names(path, stored));
  auto extracted = extract_archive(path);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  EXPECT_EQ(list_of(extracted->first), expected);
}

TEST_P(ZipTest, UnsafeNamesInCodePage437AreStillRefused) {
  const std::string path = folder.path("unsafe.zip");
  ASSERT_TRUE(kavro::testing::write_zip_with_stored_names(
      path, {{"ok.txt", "ok", false}, {"../caf\x82.txt", "bad", false}}));
  const auto before = staging_folders();
  auto extracted = extract_archive(path);
  ASSERT_FALSE(extracted.has_value());
  // The message shows the decoded name, with é for the stored byte \x82, so the error is readable
  // text whatever the archive held.
  EXPECT_EQ(extracted.error(), "Archive contains an unsafe path: ../café.txt");
  EXPECT_EQ(staging_folders(), before);
}

INSTANTIATE_TEST_SUITE_P(Zip, ZipTest, ::testing::Values(ArchiveFormat::kZip),
                         [](const auto&) { return "zip"; });

class ArchiveKindTest : public ArchiveTest {};

TEST_P(ArchiveKindTest, KindComesFromTheNameAlone) {
  // The suffix is compared without regard to case, and both .tgz and .tar.gz select the tar
  // reader.
  for (const std::string name : {"photos.ZIP", "backup.TGZ", "site.Tar.Gz"}) {
    const bool zip = name.ends_with("ZIP");
    ASSERT_TRUE(kavro::testing::write_archive(
        folder.path(name), zip ? ArchiveFormat::kZip : ArchiveFormat::kTarGz, {{"a.txt", "a"}}));
    auto extracted = extract_archive(folder.path(name));
    ASSERT_TRUE(extracted.has_value()) << name << ": " << extracted.error();
    EXPECT_EQ(extracted->second, 1u);
  }
  const auto before = staging_folders();
  // Neither .gz nor .tar is enough without the other. The empty name stands for a path ending in a
  // slash, which has no file name to judge.
  for (const std::string name : {"data.gz", "data.tar", "data.rar", ""}) {
    folder.write(name.empty() ? "noname" : name, "x");
    auto extracted = extract_archive(name.empty() ? folder.path() + "/" : folder.path(name));
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error(),
              "Unsupported archive format. Choose a .zip, .tgz, or .tar.gz file.");
  }
  EXPECT_EQ(staging_folders(), before);
  // This name passes the check of the kind, so the failure comes from opening the file and carries
  // the system's own text.
  auto missing = extract_archive(folder.path("missing.zip"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Failed to open archive " + folder.path("missing.zip") + ": No such file or directory");
}

TEST_P(ArchiveKindTest, TakenStagingNamesMoveToTheNextAttempt) {
  const std::string path = build({{"a.txt", "a"}});
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A staging folder is named import-<pid>-<milliseconds>-<attempt>, so the names taken below
  // differ from a free one just in the last number.
  const std::string prefix = root_ + "/import-" + std::to_string(::getpid()) + "-";
  // The first attempt's name is taken for every millisecond the import may start in, with a
  // margin wide enough for a machine busy with other suites.
  constexpr int64_t kTakenMs = 20000;
  for (int64_t ms = now; ms < now + kTakenMs; ++ms) {
    ASSERT_EQ(::mkdir((prefix + std::to_string(ms) + "-0").c_str(), 0700), 0);
  }
  auto extracted = extract_archive(path);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  // Attempt 0 is taken, so the import must go on with attempt 1 rather than fail or reuse the
  // existing folder.
  EXPECT_TRUE(extracted->first.ends_with("-1")) << extracted->first;
  for (int64_t ms = now; ms < now + kTakenMs; ++ms)
    ::rmdir((prefix + std::to_string(ms) + "-0").c_str());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveKindTest, ::testing::Values(ArchiveFormat::kZip),
                         [](const auto&) { return "zip"; });

TEST(ArchivePaths, SafetyAndFlattening) {
  // An empty second value means the path is accepted. Single dots and doubled slashes are
  // harmless, but ".." is refused even in a/../b.txt, which would stay inside. The name with a NUL
  // needs its length given, as the literal would otherwise end at "a".
  const std::pair<std::string, std::string> cases[] = {
      {"docs/readme.txt", ""},
      {"./docs/./readme.txt", ""},
      {"a//b.txt", ""},
      {"../evil.txt", "Archive contains an unsafe path: ../evil.txt"},
      {"/etc/passwd", "Archive contains an unsafe path: /etc/passwd"},
      {"a/../b.txt", "Archive contains an unsafe path: a/../b.txt"},
      {std::string("a\0b", 3), "Archive contains an unsafe path: " + std::string("a\0b", 3)},
      {".", "Archive entry has no file name: ."},
      {"./", "Archive entry has no file name: ./"},
      {"", "Archive entry has no file name: "},
  };
  for (const auto& [entry, error] : cases) {
    auto safe = ensure_safe_relative_path(entry);
    EXPECT_EQ(safe.has_value() ? "" : safe.error(), error) << entry;
  }
  TestFolder staging;
  ASSERT_TRUE(staging.ok());
  EXPECT_EQ(*flattened_target_path(staging.path(), "x/y/name.txt"), staging.path("name.txt"));
  staging.write("name.txt", "");
  // The number depends on what already lies in the folder: now that name.txt exists, another path
  // ending in the same name gets (1).
  EXPECT_EQ(*flattened_target_path(staging.path(), "z/name.txt"), staging.path("name (1).txt"));
  // A last component that is not valid UTF-8 counts as no file name.
  EXPECT_EQ(flattened_target_path(staging.path(), "dir/\xff").error(),
            "Archive entry has no file name: dir/\xff");
}

TEST(ExtractionBounds, RatioFloorAndReserve) {
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kGiB = 1ull << 30;
  // The limit is the larger of 100 MiB and 200 times the archive's size. Both meet at 512 KiB, and
  // one byte more adds 200. In the last pair the product does not fit 64 bits, so the limit stays
  // at the largest value instead of wrapping round to a small one.
  const std::pair<uint64_t, uint64_t> content[] = {
      {0, 100 * kMiB},        {512 * 1024, 100 * kMiB},       {512 * 1024 + 1, 100 * kMiB + 200},
      {4 * kMiB, 800 * kMiB}, {UINT64_MAX / 100, UINT64_MAX},
  };
  for (const auto& [archive_size, limit] : content) {
    EXPECT_EQ(extraction_content_limit(archive_size), limit) << archive_size;
  }
  // The reserve is the larger of 1 GiB and a twentieth of the size; the two meet at 20 GiB.
  const std::pair<uint64_t, uint64_t> reserve[] = {
      {0, kGiB},
      {20 * kGiB, kGiB},
      {100 * kGiB, 5 * kGiB},
      {4000 * kGiB, 200 * kGiB},
  };
  for (const auto& [size, kept] : reserve) EXPECT_EQ(free_space_reserve(size), kept) << size;
}

TEST(ArchivePaths, MarkingSetsTheEpochAndKeepsTheAccessTime) {
  TestFolder folder;
  ASSERT_TRUE(folder.ok());
  folder.write("f", "x");
  const int fd = ::open(folder.path("f").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  ASSERT_TRUE(mark_ready_for_scan(fd, folder.path("f")).has_value());
  struct stat after {};
  ASSERT_EQ(::fstat(fd, &after), 0);
  ::close(fd);
  EXPECT_EQ(after.st_mtim.tv_sec, 0);
  // A change of the modification time alone must pass the old access time through; setting both to
  // 0 would fail here.
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  // The descriptor does the work and the path appears just in the message, so -1 fails with the
  // system's text for a bad descriptor.
  EXPECT_EQ(mark_ready_for_scan(-1, "x").error(),
            "Failed to prepare x for sorting: Bad file descriptor");
}

}  // namespace
}  // namespace kavro::archive

namespace kavro::archive {
namespace {

// Runs `body` in a child process as a user without a home directory (a uid missing from the
// password database) with HOME and XDG_CACHE_HOME unset and TMPDIR at `tmpdir`; answers the
// child's exit status.
template <typename Body>
int as_homeless_user(const std::string& tmpdir, Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    // The group must change first, since after setuid the process no longer has the right to do
    // it. Status 99 keeps a failed switch apart from the body's own 0 and 1. _exit leaves without
    // running the exit handlers inherited from the test program.
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit status; -1 stands for it and matches none of the
  // expected values.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StagingRoot, TemporaryFallbackIsAPrivateFolderOfTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  // Under /tmp itself: the test root is private to root, so the other user could not enter it.
  TestFolder shared("/tmp");
  ASSERT_TRUE(shared.ok());
  // Mode 01777 is that of /tmp: the other user may create entries here, while the sticky bit keeps
  // users from removing each other's.
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);

  const int created = as_homeless_user(shared.path(), [&] {
    auto root = staging_root();
    // The child cannot report through the test framework of its parent, so the comparison comes
    // back as an exit status, 0 for a match.
    return root && *root == shared.path("kavro/archive-imports") ? 0 : 1;
  });
  ASSERT_EQ(created, 0);
  // Both levels are checked, because a private inner folder would not help if others could replace
  // it through an open parent.
  for (const std::string name : {"kavro", "kavro/archive-imports"}) {
    struct stat status {};
    ASSERT_EQ(::lstat(shared.path(name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << name;
    EXPECT_EQ(status.st_uid, 54321u) << name;
  }

  // Another user's folder, or a link planted in its place, is refused.
  std::filesystem::remove_all(shared.path("kavro"));
  // Made by the test process and so owned by root, not by uid 54321; staging_root must return an
  // error rather than use it.
  shared.make_folder("kavro");
  // Expecting exactly 1 shows that staging_root refused; a failed switch of user would give 99 and
  // a crash -1.
  EXPECT_EQ(as_homeless_user(shared.path(), [] { return staging_root() ? 0 : 1; }), 1);
  std::filesystem::remove_all(shared.path("kavro"));
  shared.make_folder("elsewhere");
  // The link takes the place of the kavro folder. Following it would put the imports into a folder
  // chosen by whoever made the link.
  ASSERT_EQ(::symlink(shared.path("elsewhere").c_str(), shared.path("kavro").c_str()), 0);
  EXPECT_EQ(as_homeless_user(shared.path(), [] { return staging_root() ? 0 : 1; }), 1);
}

}  // namespace
}  // namespace kavro::archive
