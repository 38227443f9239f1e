/*
 * Unpacks a zip or gzip-compressed tar archive into a fresh staging folder and answers that folder
 * with the number of files written. extract_archive creates the folder, picks the branch from the
 * archive's file name and, when a step fails, removes the folder again before passing the error
 * on. Each branch reads entry headers in sequence and hands the entries it takes to one
 * EntryWriter, whose byte budget and FlatNamer are shared by the whole archive. Folder structure
 * inside the archive is dropped: files land side by side, and a repeated name gets a number.
 * Failures travel as Result texts that name the path concerned.
 */
#include "archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "util/fs.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace kavro::archive {
namespace {

// Room left free on the staging file system, so that an import never fills the disk.
constexpr uint64_t kFreeSpaceMargin = 64ull << 20;
// Attempts to create a file whose chosen name another writer took in the meantime.
constexpr int kCreateAttempts = 100;

#ifdef KAVRO_TEST_HOOKS
// When set, extraction_budget answers this instead of measuring the disk, so a test can reach the
// out-of-space path with a small archive.
std::optional<uint64_t> budget_override;
#endif

std::string create_folder_failure(const std::string& folder, const std::string& reason) {
  return "Failed to create archive import folder " + folder + ": " + reason;
}

std::string extract_failure(const std::string& target, const std::string& reason) {
  return "Failed to extract " + target + ": " + reason;
}

// An empty variable counts as unset, so callers fall through to their next choice instead of
// building a path from "".
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// HOME wins; the password database is asked only when it is unset or empty. The strings in `entry`
// point into `buffer`, so the folder is copied out before returning. An entry too large for the
// buffer makes the lookup fail, which counts as no home.
std::optional<std::string> home_directory() {
  if (auto home = environment("HOME")) return home;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// A shared temporary folder: our folder there must be a real folder of our own, private, or
// another user could read the imported files or plant links in it.
Result<void> create_private_folder(const std::string& folder) {
  // An existing folder is accepted here because earlier imports leave it behind; the checks below
  // decide whether it is usable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(create_folder_failure(folder, util::os_error_text(errno)));
  }
  struct stat status {};
  // lstat looks at the name itself, so a symbolic link is refused even if it leads to a folder
  // this user owns.
  if (::lstat(folder.c_str(), &status) != 0) {
    return fail(create_folder_failure(folder, util::os_error_text(errno)));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    return fail(create_folder_failure(folder, "not a folder owned by this user"));
  }
  return {};
}

// The outer folder is checked before the inner one is made: whoever owned the outer folder could
// replace anything inside it, so a check of the inner one alone would prove nothing.
Result<std::string> temporary_staging_root() {
  std::string base = environment("TMPDIR").value_or("/tmp");
  const std::string product = util::join_path(base, "kavro");
  if (auto created = create_private_folder(product); !created) return fail(created.error());
  const std::string root = util::join_path(product, "archive-imports");
  if (auto created = create_private_folder(root); !created) return fail(created.error());
  return root;
}

// A relative XDG_CACHE_HOME is ignored, since it would make the location depend on the current
// directory; the home folder's .cache is used instead.
std::optional<std::string> cache_home() {
  if (auto cache = environment("XDG_CACHE_HOME"); cache && cache->starts_with('/')) return cache;
  if (auto home = home_directory()) return util::join_path(*home, ".cache");
  return std::nullopt;
}

// A clock set before 1970 gives 0 rather than a negative count wrapped to a huge unsigned number.
uint64_t milliseconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// mkdir both tests and claims the name in one step, so two imports cannot end up with the same
// folder. Process 42 at millisecond 1000 tries import-42-1000-0 first; if that exists, the next
// try changes the last number and reads the clock again. Errors other than EEXIST end the loop at
// once, as another name would not help. `root` must already exist.
Result<std::string> create_staging_folder(const std::string& root) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string folder = util::join_path(
        root, "import-" + std::to_string(::getpid()) + "-" +
                  std::to_string(milliseconds_since_epoch()) + "-" + std::to_string(attempt));
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    if (errno != EEXIST) return fail(create_folder_failure(folder, util::os_error_text(errno)));
  }
  return fail("Failed to create a unique archive import folder");
}

enum class Kind { kZip, kTgz };

// Only the name decides, not the content, and case does not matter: "Photos.ZIP" is a zip. A name
// that is not valid UTF-8 leaves `name` empty and so counts as unsupported, whatever its ending.
std::optional<Kind> kind_of(const std::string& archive_path) {
  const auto raw_name = util::path_file_name(archive_path);
  std::string name;
  if (raw_name && util::is_valid_utf8(*raw_name)) name = util::to_lower(*raw_name);
  if (name.ends_with(".zip")) return Kind::kZip;
  if (name.ends_with(".tgz") || name.ends_with(".tar.gz")) return Kind::kTgz;
  return std::nullopt;
}

// With 100 MiB available the budget is 36 MiB; with 64 MiB or less it is 0. A failed statvfs also
// gives 0, so the first entry with content is refused instead of being written without a limit.
uint64_t extraction_budget(const std::string& staging) {
#ifdef KAVRO_TEST_HOOKS
  if (budget_override) return *budget_override;
#endif
  struct statvfs status {};
  if (::statvfs(staging.c_str(), &status) != 0) return 0;
  const uint64_t available = static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
  return available > kFreeSpaceMargin ? available - kFreeSpaceMargin : 0;
}

struct ArchiveDeleter {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<struct archive, ArchiveDeleter>;

std::string reader_error(struct archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "unknown error";
}

// Open archive file and its reader; the descriptor is closed with the reader.
struct OpenArchive {
  Reader reader;
  int fd = -1;
  // The reader must go first because it still refers to the descriptor. Members are destroyed only
  // after this body, so without the explicit reset the descriptor would be closed under a live
  // reader.
  ~OpenArchive() {
    reader.reset();
    if (fd >= 0) ::close(fd);
  }
};

// Fills the caller's object rather than returning one, so whatever was opened before a failure is
// released when that object goes out of scope.
Result<void> open_archive(const std::string& path, Kind kind, OpenArchive& opened) {
  // c_str() would end at an embedded NUL, and a different, shorter path would be opened.
  if (auto refused = util::refuse_nul(path); !refused) {
    return fail("Failed to open archive " + path + ": " + refused.error());
  }
  opened.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (opened.fd < 0) {
    return fail("Failed to open archive " + path + ": " + util::os_error_text(errno));
  }
  opened.reader.reset(archive_read_new());
  struct archive* reader = opened.reader.get();
  if (kind == Kind::kZip) {
    archive_read_support_format_zip_seekable(reader);
  } else {
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
  }
  if (archive_read_open_fd(reader, opened.fd, 1 << 16) != ARCHIVE_OK) {
    const char* what =
        kind == Kind::kZip ? "Failed to read zip archive: " : "Failed to read tar archive: ";
    return fail(what + reader_error(reader));
  }
  // libarchive also accepts uncompressed input without being asked, so a plain tar renamed to .tgz
  // gets this far; this check turns it away.
  if (kind == Kind::kTgz && archive_filter_code(reader, 0) != ARCHIVE_FILTER_GZIP) {
    return fail("Failed to read tar entry: not a gzip stream");
  }
  return {};
}

// The pointers belong to the entry, which the reader reuses for the next header, so the text is
// copied. A name that cannot be converted to UTF-8 is passed on as raw bytes, and FlatNamer then
// refuses it if its last component is not valid UTF-8.
std::optional<std::string> entry_path(struct archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return std::string(utf8);
  if (const char* raw = archive_entry_pathname(entry)) return std::string(raw);
  return std::nullopt;
}

// Streams one entry's content into a file created by us alone.
class EntryWriter {
 public:
  // `staging` is copied into the namer, not moved, because the budget is measured from it
  // afterwards. The measurement happens once, so the entries of an archive draw on one sum instead
  // of each getting the full free space.
  EntryWriter(struct archive* reader, std::string staging)
      : reader_(reader), namer_(staging), budget_(extraction_budget(staging)) {}

  // Reads the content of the entry whose header was read last, so it must run before the next
  // header is fetched. The time stamp is set after the copy because writing would update it again.
  // A close error is reported only if nothing failed earlier, which keeps the first cause. A
  // partly written file is left for extract_archive to remove with the folder.
  Result<void> extract(const std::string& name) {
    auto target = create_target(name);
    if (!target) return fail(target.error());
    const int fd = target->first;
    auto written = copy_into(fd, target->second);
    if (written) written = mark_ready_for_scan(fd, target->second);
    if (::close(fd) != 0 && written) {
      written = fail(extract_failure(target->second, util::os_error_text(errno)));
    }
    return written;
  }

 private:
  Result<std::pair<int, std::string>> create_target(const std::string& name) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
      auto target = namer_.next_target(name);
      if (!target) return fail(target.error());
      // O_EXCL makes the open fail if anything, even a link, already has the name. EEXIST then
      // means the name was taken after the namer looked, and the next round asks for another.
      const int fd =
          ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) return std::pair{fd, *target};
      if (errno != EEXIST) return fail(extract_failure(*target, util::os_error_text(errno)));
    }
    return fail(extract_failure(name, util::os_error_text(EEXIST)));
  }

  Result<void> copy_into(int fd, const std::string& target) {
    std::array<char, 1 << 16> buffer{};
    for (;;) {
      const la_ssize_t got = archive_read_data(reader_, buffer.data(), buffer.size());
      if (got == 0) return {};
      if (got < 0) return fail(extract_failure(target, reader_error(reader_)));
      // Counts the unpacked bytes as they arrive, not the size stated in the header, so a small
      // archive that expands enormously stops here. The check comes before the write, so the chunk
      // that would pass the budget is not written.
      if (static_cast<uint64_t>(got) > budget_) {
        return fail(extract_failure(target, util::os_error_text(ENOSPC)));
      }
      budget_ -= static_cast<uint64_t>(got);
      if (auto written = write_all(fd, buffer.data(), static_cast<size_t>(got)); !written) {
        return fail(extract_failure(target, written.error()));
      }
    }
  }

  static Result<void> write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd, data, size);
      if (written < 0 && errno == EINTR) continue;
      // A write of 0 bytes is treated as an I/O error; retrying it could loop forever.
      if (written <= 0) return fail(util::os_error_text(written < 0 ? errno : EIO));
      data += written;
      size -= static_cast<size_t>(written);
    }
    return {};
  }

  struct archive* reader_;
  FlatNamer namer_;
  uint64_t budget_;
};

Result<uint64_t> extract_zip_entries(struct archive* reader, const std::string& staging) {
  EntryWriter writer(reader, staging);
  uint64_t count = 0;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return count;
    // A warning still comes with a usable entry, so only codes below ARCHIVE_WARN end the import.
    if (status < ARCHIVE_WARN) return fail("Failed to read zip entry: " + reader_error(reader));
    const auto name = entry_path(entry);
    if (!name) return fail("Archive contains an unsafe path: ");
    // A trailing slash marks a folder entry. It is skipped and not counted, so an archive holding
    // only folders succeeds with a count of 0.
    if (name->ends_with('/')) continue;
    if (auto extracted = writer.extract(*name); !extracted) return fail(extracted.error());
    ++count;
  }
}

// Only regular files are taken: links (symbolic or hard), folders and special files are skipped.
bool is_plain_file(struct archive_entry* entry) {
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr;
}

Result<uint64_t> extract_tar_entries(struct archive* reader, const std::string& staging) {
  EntryWriter writer(reader, staging);
  uint64_t count = 0;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return count;
    if (status < ARCHIVE_WARN) return fail("Failed to read tar entry: " + reader_error(reader));
    // Skipping comes before the path check, so a link or folder with an unsafe path is passed
    // over, while a regular file with one fails the whole import.
    if (!is_plain_file(entry)) continue;
    const auto name = entry_path(entry);
    if (!name) return fail("Failed to read tar entry path: " + reader_error(reader));
    if (auto safe = ensure_safe_relative_path(*name); !safe) return fail(safe.error());
    if (auto extracted = writer.extract(*name); !extracted) return fail(extracted.error());
    ++count;
  }
}

Result<uint64_t> run_branch(Kind kind, const std::string& archive_path,
                            const std::string& staging) {
  return kind == Kind::kZip ? extract_zip_to(archive_path, staging)
                            : extract_tgz_to(archive_path, staging);
}

// The error is dropped so that the caller reports why the import failed, not why the clean-up did.
void remove_staging(const std::string& staging) {
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
}

}  // namespace

// The temporary folder is used only when no cache location can be determined; failing to create
// the cache folder is an error, not a reason to fall back. A folder that already exists is fine.
Result<std::string> staging_root() {
  const auto cache = cache_home();
  if (!cache) return temporary_staging_root();
  const std::string root = util::join_path(util::join_path(*cache, "kavro"), "archive-imports");
  if (auto refused = util::refuse_nul(root); !refused) {
    return fail(create_folder_failure(root, refused.error()));
  }
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) return fail(create_folder_failure(root, error.message()));
  return root;
}

Result<ExtractResult> extract_archive(const std::string& archive_path) {
  auto root = staging_root();
  if (!root) return fail(root.error());
  auto staging = create_staging_folder(*root);
  if (!staging) return fail(staging.error());
  const auto kind = kind_of(archive_path);
  auto count = kind ? run_branch(*kind, archive_path, *staging)
                    : Result<uint64_t>(fail(
                          "Unsupported archive format. Choose a .zip, .tgz, or .tar.gz file."));
  if (!count) {
    remove_staging(*staging);
    return fail(count.error());
  }
  // From here the staging folder belongs to the caller; nothing in this function removes it after
  // a success.
  return ExtractResult{*staging, *count};
}

// Looks at whole components, so "a/../b" is refused although it stays inside, while "..a" passes.
// Empty and "." components are allowed but do not count as a name, so "" and "./" answer the
// no-file-name error.
Result<void> ensure_safe_relative_path(std::string_view entry_path) {
  const std::string unsafe = "Archive contains an unsafe path: " + std::string(entry_path);
  if (util::has_nul(entry_path) || entry_path.starts_with('/')) return fail(unsafe);
  bool named = false;
  size_t start = 0;
  // `<=` lets the empty component after a trailing slash, or of an empty path, be visited too. For
  // "a/b" the components start at 0 and 2, and start = 4 ends the loop.
  while (start <= entry_path.size()) {
    size_t end = entry_path.find('/', start);
    if (end == std::string_view::npos) end = entry_path.size();
    const std::string_view component = entry_path.substr(start, end - start);
    if (component == "..") return fail(unsafe);
    if (!component.empty() && component != ".") named = true;
    start = end + 1;
  }
  if (!named) return fail("Archive entry has no file name: " + std::string(entry_path));
  return {};
}

// Only picks a free path and creates nothing, so the caller must create the file before asking
// again. With "x/a.txt" and "y/a.txt" the first gives "a.txt" and the second "a (1).txt".
Result<std::string> FlatNamer::next_target(std::string_view entry_path) {
  if (auto safe = ensure_safe_relative_path(entry_path); !safe) return fail(safe.error());
  const auto raw_name = util::path_file_name(entry_path);
  if (!raw_name || raw_name->empty() || !util::is_valid_utf8(*raw_name)) {
    return fail("Archive entry has no file name: " + std::string(entry_path));
  }
  const std::string name(*raw_name);
  const std::string plain = util::join_path(staging_, name);
  if (!util::path_taken(plain)) return plain;
  const std::string_view stem = util::name_stem(name);
  const auto extension = util::name_extension(name);
  // Remembers the next number for each full name, so a thousand equal names do not each search
  // from 1 again. It is a reference into the map, so the increments below are kept for the next
  // call.
  uint64_t& number = next_number_.try_emplace(name, 1).first->second;
  for (;; ++number) {
    std::string candidate = std::string(stem) + " (" + std::to_string(number) + ")";
    if (extension && !extension->empty()) candidate += "." + std::string(*extension);
    const std::string target = util::join_path(staging_, candidate);
    if (!util::path_taken(target)) {
      ++number;
      return target;
    }
  }
}

// Each call uses a new namer whose numbering starts at 1, so two calls with no file created in
// between give the same path.
Result<std::string> flattened_target_path(const std::string& staging_folder,
                                          std::string_view entry_path) {
  return FlatNamer(staging_folder).next_target(entry_path);
}

Result<void> mark_ready_for_scan(int fd, const std::string& path) {
  // The first element leaves the access time alone; the second sets the modification time to zero,
  // the start of 1970.
  const std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, timespec{0, 0}};
  if (::futimens(fd, times.data()) != 0) {
    return fail("Failed to prepare " + path + " for sorting: " + util::os_error_text(errno));
  }
  return {};
}

Result<uint64_t> extract_zip_to(const std::string& archive_path, const std::string& staging) {
  OpenArchive opened;
  if (auto ready = open_archive(archive_path, Kind::kZip, opened); !ready) {
    return fail(ready.error());
  }
  return extract_zip_entries(opened.reader.get(), staging);
}

Result<uint64_t> extract_tgz_to(const std::string& archive_path, const std::string& staging) {
  OpenArchive opened;
  if (auto ready = open_archive(archive_path, Kind::kTgz, opened); !ready) {
    return fail(ready.error());
  }
  return extract_tar_entries(opened.reader.get(), staging);
}

#ifdef KAVRO_TEST_HOOKS
void set_extraction_budget_for_tests(std::optional<uint64_t> bytes) { budget_override = bytes; }
#endif

}  // namespace kavro::archive
