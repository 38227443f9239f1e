// Rules export and import (one transaction, a file that is written whole or not at all, hostile
// files refused whole) and the archive import's summary.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "commands/command_fixture.hpp"
#include "commands/commands.hpp"
#include "db/json.hpp"

namespace kavro::testing {
namespace {

// Runs rule export, rule import and archive import on real files and a real rules table, then
// compares the disk and the table with what each call answered. The fixture starts from two stored
// rules, Docs for pdf and Images for png, and the expected counts build on them. Export tests
// compare the file with db::rules_file_json of the stored rules, so they pin which text is written
// and where, not its layout. Refusal tests read the rules before the call and compare the full
// list afterwards, which catches a partial delete as well as a partial insert.
db::Rule make_rule(const std::string& name, int32_t priority, const std::string& extension) {
  db::Rule rule;
  rule.name = name;
  rule.priority = priority;
  rule.extensions = {extension};
  rule.destination = name;
  return rule;
}

class TransferTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs with fewer than
    // these two rules.
    ASSERT_TRUE(db::add_rule(make_rule("Docs", 1, "pdf")).has_value());
    ASSERT_TRUE(db::add_rule(make_rule("Images", 2, "png")).has_value());
  }
  std::vector<db::Rule> rules() { return db::get_rules().value(); }
  std::vector<std::string> names() {
    std::vector<std::string> all;
    for (const auto& rule : rules()) all.push_back(rule.name);
    return all;
  }
  // Lists one level, folders included. The iterator gives no fixed order, so the names are sorted
  // to compare with a literal list.
  std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      all.push_back(entry.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
  }
};

TEST_F(TransferTest, ExportThenImportWithoutReplaceDoublesTheRulesUnderNewIds) {
  const std::string file = dir_ + "/rules.json";
  ASSERT_TRUE(commands::export_rules_cmd(file).has_value());
  EXPECT_EQ(read_file(file), db::rules_file_json(rules()));
  auto added = commands::import_rules_cmd(file, false);
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(*added, 2u);
  const auto all = rules();
  ASSERT_EQ(all.size(), 4u);
  // A set drops duplicates, so four ids from four rows prove that the two imported copies did not
  // take the ids of the originals.
  std::set<int64_t> ids;
  for (const auto& rule : all) ids.insert(*rule.id);
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(TransferTest, ExportReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
  const std::string file = dir_ + "/out.json";
  // The old content is far longer than two exported rules. Writing over it in place without
  // cutting it would leave a tail of x behind the JSON.
  write_file(file, std::string(100000, 'x'));
  ASSERT_TRUE(commands::export_rules_cmd(file).has_value());
  EXPECT_EQ(read_file(file), db::rules_file_json(rules()));
  // The full listing is compared, so a temporary file left beside the target under whatever name
  // fails here. The data folder holds the test's database.
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"data", "out.json"}));
}

// The export writes the file the user pointed at: through a link to its target (the link
// stays), keeping the mode of a file that exists, and never into something that is not a file.
TEST_F(TransferTest, ExportWritesWhatThePathReallyNames) {
  const std::string elsewhere = folder("elsewhere");
  write_file(elsewhere + "/real.json", "old");
  ASSERT_EQ(::chmod((elsewhere + "/real.json").c_str(), 0600), 0);
  // The link's text is relative and is resolved from the folder the link stands in, not from the
  // working directory of the test.
  ASSERT_EQ(::symlink("elsewhere/real.json", (dir_ + "/link.json").c_str()), 0);
  write_file(dir_ + "/private.json", "old");
  ASSERT_EQ(::chmod((dir_ + "/private.json").c_str(), 0600), 0);
  // Nobody reads from this pipe. A plain blocking open for writing would wait for a reader, and
  // the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string written;  // the file that holds the export; empty when refused
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {dir_ + "/link.json", elsewhere + "/real.json", std::nullopt},
      {dir_ + "/private.json", dir_ + "/private.json", std::nullopt},
      {dir_ + "/pipe", "", "Not a regular file: " + dir_ + "/pipe"},
  };
  const std::string json = db::rules_file_json(rules());
  for (const auto& c : cases) {
    auto exported = commands::export_rules_cmd(c.path);
    if (c.error) {
      ASSERT_FALSE(exported.has_value()) << c.path;
      EXPECT_EQ(exported.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(exported.has_value()) << exported.error();
    EXPECT_EQ(read_file(c.written), json);
    struct stat status {};
    ASSERT_EQ(::stat(c.written.c_str(), &status), 0);
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
    // that st_mode also carries. A new file put in place with default permissions would not show
    // 0600.
    EXPECT_EQ(status.st_mode & 07777, 0600u) << c.path;
  }
  struct stat link {};
  // lstat looks at the link itself. Had the export renamed its new file over the link's own path,
  // a regular file would stand here.
  ASSERT_EQ(::lstat((dir_ + "/link.json").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  // A temporary file for the linked case could also be left beside the real target, so that folder
  // is listed too.
  EXPECT_EQ(entries_of(elsewhere), (std::vector<std::string>{"real.json"}));
}

TEST_F(TransferTest, ExportOfNoRulesWritesAnEmptyArray) {
  ASSERT_TRUE(db::delete_all_rules().has_value());
  ASSERT_TRUE(commands::export_rules_cmd(dir_ + "/empty.json").has_value());
  EXPECT_EQ(read_file(dir_ + "/empty.json"), "[]");
}

TEST_F(TransferTest, ExportIntoAMissingFolderAnswersTheSystemError) {
  auto exported = commands::export_rules_cmd(dir_ + "/missing/rules.json");
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error(), "No such file or directory");
}

TEST_F(TransferTest, ImportWithReplaceOfAnEmptyArrayDeletesEveryRule) {
  write_file(dir_ + "/empty.json", " [ ]\n");
  // Comparing the whole result with 0u fails on an error as well as on another count: an empty
  // array is valid input that adds nothing.
  EXPECT_EQ(commands::import_rules_cmd(dir_ + "/empty.json", true), 0u);
  EXPECT_TRUE(rules().empty());
}

TEST_F(TransferTest, ImportWithReplaceSwapsTheRulesAndIgnoresTheirIds) {
  auto imported = rules();
  imported[0].name = "Renamed";
  // The file holds one rule while the table holds two, so finding only Renamed afterwards shows
  // that both old rows went.
  write_file(dir_ + "/r.json", db::rules_file_json({imported[0]}));
  EXPECT_EQ(commands::import_rules_cmd(dir_ + "/r.json", true), 1u);
  EXPECT_EQ(names(), std::vector<std::string>{"Renamed"});
}

TEST_F(TransferTest, HostileOrBrokenRulesFilesAreRefusedWholeAndChangeNothing) {
  const std::string one_rule = db::rules_file_json({make_rule("New", 5, "txt")});
  std::string duplicate = one_rule;
  // Puts a second key before the first one: "name": "New" becomes "name": "A", "name": "New". The
  // 6 is the length of the word with its two quotes.
  duplicate.replace(duplicate.find("\"name\""), 6, "\"name\": \"A\",\n    \"name\"");
  struct Case {
    const char* name;
    std::string content;
  };
  // Cutting the first and last character of one_rule strips the array's brackets and leaves the
  // bare object. The huge case is otherwise a valid empty array, kMaxRulesFileBytes + 12 bytes
  // long, so only its size can refuse it; accepted with replace, it would empty the table.
  const Case cases[] = {
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
      {"huge", "[" + std::string(commands::kMaxRulesFileBytes + 10, ' ') + "]"},
      {"duplicate key", duplicate},
      {"trailing data", one_rule + " []"},
      {"trailing comma", "[" + one_rule.substr(1, one_rule.size() - 2) + ",]"},
      {"single object", one_rule.substr(1, one_rule.size() - 2)},
      {"not json", "rules"},
      {"invalid utf-8", "[\"\xff\"]"},
      {"empty", ""},
      {"rule missing a field", R"([{"name":"x"}])"},
  };
  const auto before = rules();
  for (const auto& c : cases) {
    const std::string file = dir_ + "/bad.json";
    write_file(file, c.content);
    // Both modes run on the same file. With replace an early delete would show, without it an
    // early insert would.
    for (bool replace : {true, false}) {
      auto imported = commands::import_rules_cmd(file, replace);
      EXPECT_FALSE(imported.has_value()) << c.name;
      EXPECT_EQ(rules(), before) << c.name;
    }
  }
}

TEST_F(TransferTest, ImportOfSomethingThatIsNotARegularFileIsRefused) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(commands::import_rules_cmd(fifo, true).has_value());  // and does not block
  // A folder can be opened for reading on Linux, so a successful open alone does not prove there
  // is a file to import.
  EXPECT_FALSE(commands::import_rules_cmd(dir_, true).has_value());
  EXPECT_EQ(commands::import_rules_cmd(dir_ + "/missing.json", true).error(),
            "No such file or directory");
  EXPECT_EQ(rules().size(), 2u);
}

TEST_F(TransferTest, AFailureHalfwayThroughAReplacingImportKeepsTheOldRules) {
  // The trigger makes the database itself refuse one insert. ABORT undoes only the failing
  // statement and keeps an open transaction open, so bringing back the deleted rules and dropping
  // Fine is left to the import's own rollback.
  ASSERT_TRUE(db::with_connection([](db::Connection& c) -> Result<int64_t> {
                return c.execute(
                    "CREATE TRIGGER refuse_boom BEFORE INSERT ON rules WHEN NEW.name = 'Boom' "
                    "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
              }).has_value());
  write_file(dir_ + "/r.json",
             db::rules_file_json({make_rule("Fine", 1, "a"), make_rule("Boom", 2, "b")}));
  const auto before = rules();
  auto replaced = commands::import_rules_cmd(dir_ + "/r.json", true);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_NE(replaced.error().find("boom refused"), std::string::npos) << replaced.error();
  EXPECT_EQ(rules(), before);
  // Without replace the rules added before the failure stay.
  EXPECT_FALSE(commands::import_rules_cmd(dir_ + "/r.json", false).has_value());
  // The trigger is still in place: two old rules plus Fine make 3, and Boom is refused again.
  EXPECT_EQ(rules().size(), 3u);
}

// Writes a gzipped tar with the given names and contents, and hands the path back so that the call
// can stand inside another. An empty list gives an archive without entries.
std::string make_tgz(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  struct archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_filename(writer, path.c_str());
  for (const auto& [name, content] : files) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    // The tar header stores the size ahead of the content, so it must be set before the header is
    // written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(writer, entry);
    archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the gzip stream; the file is complete only
  // after this.
  archive_write_close(writer);
  archive_write_free(writer);
  return path;
}

TEST_F(TransferTest, ArchiveImportOrganizesTheStagingFolderAndSummarizesInKeyOrder) {
  const std::string archive =
      make_tgz(dir_ + "/in.tar.gz", {{"a/report.pdf", "pdf"}, {"b/notes.xyz", "x"}});
  auto summary = commands::import_archive_cmd(archive);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->extracted_count, 2u);
  EXPECT_EQ(summary->sorted_count, 1u);
  ASSERT_EQ(summary->results.size(), 1u);
  EXPECT_EQ(std::get<0>(summary->results[0]), "report.pdf");
  EXPECT_EQ(std::get<1>(summary->results[0]), "Docs");
  EXPECT_TRUE(exists(summary->staging_path + "/notes.xyz"));
  EXPECT_TRUE(exists(summary->staging_path + "/Docs/report.pdf"));

  const std::string text = commands::to_json(*summary);
  // The staging path varies from run to run, so the text is checked up to its opening quote and
  // again from the results onward.
  EXPECT_TRUE(text.starts_with(R"({"extractedCount":2,"sortedCount":1,"stagingPath":")")) << text;
  EXPECT_NE(text.find(R"(,"results":[["report.pdf","Docs",")"), std::string::npos) << text;
}

TEST_F(TransferTest, ArchiveImportErrorsPassThroughUnchanged) {
  write_file(dir_ + "/file.rar", "x");
  auto summary = commands::import_archive_cmd(dir_ + "/file.rar");
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error(), "Unsupported archive format. Choose a .zip, .tgz, or .tar.gz file.");
}

TEST_F(TransferTest, EmptyArchiveAnswersZeroCounts) {
  auto summary = commands::import_archive_cmd(make_tgz(dir_ + "/empty.tgz", {}));
  ASSERT_TRUE(summary.has_value()) << summary.error();
  // Position 0 means the text starts with the zero counts; an archive without files is a success,
  // not an error.
  EXPECT_EQ(commands::to_json(*summary).find(R"({"extractedCount":0,"sortedCount":0,)"), 0u);
  EXPECT_TRUE(summary->results.empty());
}

}  // namespace
}  // namespace kavro::testing
