// Rules file export and import, and the archive import.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "archive/archive.hpp"
#include "commands/commands.hpp"
#include "db/json.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace kavro::commands {
namespace {

// Reads errno, so it has to run straight after the failed call, before another library call can
// overwrite the value.
std::string os_error() { return util::os_error_text(errno); }

Result<std::string> read_rules_text(const std::string& path) {
  // c_str() ends at the first NUL, so a path with one inside would open a shorter, different name.
  if (auto ok = util::refuse_nul(path); !ok) return fail(ok.error());
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here; with it the open
  // returns and the S_ISREG check turns the FIFO down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error());
  // Every return inside the lambda leads to the single close below, and error texts are built
  // before that close can change errno.
  auto text = [&]() -> Result<std::string> {
    struct stat status {};
    if (fstat(fd, &status) != 0) return fail(os_error());
    if (!S_ISREG(status.st_mode)) return fail("Not a regular file: " + util::to_utf8_lossy(path));
    // Refuses a big file before reading any of it; a file of exactly kMaxRulesFileBytes still
    // passes.
    if (static_cast<uint64_t>(status.st_size) > kMaxRulesFileBytes)
      return fail("Rules file is too large (more than " + std::to_string(kMaxRulesFileBytes) +
                  " bytes)");
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(os_error());
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<size_t>(got));
      // The file can grow after fstat, so the bytes really read are counted too; the string never
      // exceeds the limit by more than one buffer of 65536 bytes.
      if (bytes.size() > kMaxRulesFileBytes)
        return fail("Rules file is too large (more than " + std::to_string(kMaxRulesFileBytes) +
                    " bytes)");
    }
    // Checked on the whole text, because a read may end in the middle of a multi-byte character.
    if (!util::is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
  }();
  ::close(fd);
  return text;
}

// Stops at the first rule that fails and returns its error instead of the count. A null connection
// selects the add_rule overload that takes none.
Result<uint64_t> add_all(db::Connection* connection, std::vector<db::Rule>& rules) {
  uint64_t added = 0;
  for (auto& rule : rules) {
    // An id that came with the file is dropped, so it never reaches add_rule.
    rule.id.reset();
    auto id = connection ? db::add_rule(*connection, rule) : db::add_rule(rule);
    if (!id) return fail(id.error());
    ++added;
  }
  return added;
}

// Built by appending: GCC 12 misreads chains of string concatenation in optimised builds as
// overlapping copies.
std::string json_triple(const rules::ScanEntry& entry) {
  std::string text = "[";
  text.append(db::json_string(std::get<0>(entry))).append(",");
  text.append(db::json_string(std::get<1>(entry))).append(",");
  text.append(db::json_string(std::get<2>(entry))).append("]");
  return text;
}

}  // namespace

std::string to_json(const ArchiveImportSummary& summary) {
  std::string results = "[";
  // No results leave "[]"; two give "[[...],[...]]", with the comma written before each entry but
  // the first.
  for (size_t i = 0; i < summary.results.size(); ++i) {
    if (i > 0) results += ",";
    results += json_triple(summary.results[i]);
  }
  results += "]";
  std::string text = "{\"extractedCount\":";
  text.append(std::to_string(summary.extracted_count));
  text.append(",\"sortedCount\":").append(std::to_string(summary.sorted_count));
  text.append(",\"stagingPath\":").append(db::json_string(summary.staging_path));
  text.append(",\"results\":").append(results).append("}");
  return text;
}

Result<void> export_rules_cmd(const std::string& path) {
  auto rules = db::get_rules();
  // The rules are read before the target is touched, so a failed read leaves an existing file as
  // it was.
  if (!rules) return fail(rules.error());
  // The file the user chose is written where it really is: through a link to its target, with
  // its mode kept.
  return util::write_whole_file(path, db::rules_file_json(*rules));
}

Result<uint64_t> import_rules_cmd(const std::string& path, bool replace) {
  auto text = read_rules_text(path);
  if (!text) return fail(text.error());
  // The text is parsed in full before the database is changed: a malformed file costs no existing
  // rule, even with replace set.
  auto rules = db::read_rules_file(*text);
  if (!rules) return fail(rules.error());
  if (!replace) return add_all(nullptr, *rules);
  // Deleting and adding in one transaction: a failure keeps the old rules, and no other thread
  // ever judges a file against a half-imported list.
  return db::with_transaction([&](db::Connection& connection) -> Result<uint64_t> {
    // Deletion comes first, since afterwards it would take the imported rules too.
    if (auto deleted = db::delete_all_rules(connection); !deleted) return fail(deleted.error());
    return add_all(&connection, *rules);
  });
}

Result<ArchiveImportSummary> import_archive_cmd(const std::string& path) {
  auto extracted = archive::extract_archive(path);
  if (!extracted) return fail(extracted.error());
  ArchiveImportSummary summary;
  summary.extracted_count = extracted->second;
  summary.staging_path = util::to_utf8_lossy(extracted->first);
  auto scanned = rules::manual_scan_folder(summary.staging_path);
  if (!scanned) return fail(scanned.error());
  // Counted before the move on the next line, which leaves the scanned list without dependable
  // contents.
  summary.sorted_count = scanned->size();
  summary.results = std::move(*scanned);
  return summary;
}

}  // namespace kavro::commands
