#pragma once
// Archive import: every regular file of a zip or gzip-compressed tar archive is extracted flat
// into a new staging folder, to be organized from there. Every file is created by our own code
// (O_CREAT|O_EXCL|O_NOFOLLOW), never by an extract-to-disk helper.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/result.hpp"

namespace kavro::archive {

// (staging folder, number of extracted files).
using ExtractResult = std::pair<std::string, uint64_t>;

// On error no staging folder of this call remains. While the extraction runs, the staging
// folder carries the suffix ".unfinished"; it takes its name "import-{pid}-{ms}-{n}" once the
// extraction has ended.
Result<ExtractResult> extract_archive(const std::string& archive_path);

// Removes the staging folders that imports killed midway left unfinished, with what they hold,
// and says so in one line each; answers how many. Each is removed only while it is the folder
// (device and inode) that was listed, without following any symbolic link; a finished staging
// folder is never touched, nor an unfinished one whose process is a running Kavro. Called at
// start-up, before any import.
std::size_t remove_unfinished_imports();

// "archive-imports" in the per-user cache folder's "kavro", or in the temporary folder's
// "kavro" when there is no home directory.
Result<std::string> staging_root();

// Fails with "Archive contains an unsafe path: {}" for roots, ".." and NUL, and with
// "Archive entry has no file name: {}" when no name component remains.
Result<void> ensure_safe_relative_path(std::string_view entry_path);

// Remembers the next free " (n)" number per name, so many entries of one name do not re-test
// every earlier number.
class FlatNamer {
 public:
  explicit FlatNamer(std::string staging_folder) : staging_(std::move(staging_folder)) {}
  // The first free target for the entry's final component: "name", then "stem (n).ext", the
  // stem shortened by whole characters where the numbered name would not fit the staging
  // folder's file system (its NAME_MAX).
  Result<std::string> next_target(std::string_view entry_path);
  // After the file system refused the numbered `target` just given as too long (it counts
  // otherwise than its NAME_MAX says): the next target is that number again, shorter. False for
  // any other target.
  bool shorten_after(const std::string& target);

 private:
  struct Handed {
    std::string target;
    std::string name;
    uint64_t number = 0;
  };
  std::string staging_;
  std::unordered_map<std::string, uint64_t> next_number_;
  std::optional<std::size_t> limit_;  // bytes per name, read when first needed
  std::optional<Handed> last_;        // the last numbered target given
};

Result<std::string> flattened_target_path(const std::string& staging_folder,
                                          std::string_view entry_path);

// Sets the open file's modification time to the Unix epoch, leaving its access time.
Result<void> mark_ready_for_scan(int fd, const std::string& path);

// The two branches: extract into an existing staging folder, answer the count of files.
Result<uint64_t> extract_zip_to(const std::string& archive_path, const std::string& staging);
Result<uint64_t> extract_tgz_to(const std::string& archive_path, const std::string& staging);

// An extraction stops, failing, once its content passes this many bytes: 200 times the
// archive's size, at least 100 MiB.
uint64_t extraction_content_limit(uint64_t archive_size);
// Bytes an extraction leaves free on the staging file system: 5 % of it, at least 1 GiB.
uint64_t free_space_reserve(uint64_t file_system_size);

struct FileSystemSpace {
  uint64_t total = 0;      // size of the file system
  uint64_t available = 0;  // free to this user
};

#ifdef KAVRO_TEST_HOOKS
// Replaces what the next extractions read of the staging file system (absent: the real one).
void set_file_system_space_for_tests(std::optional<FileSystemSpace> space);
#endif

}  // namespace kavro::archive
