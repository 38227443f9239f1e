#include "archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "util/fs.hpp"
#include "util/long_names.hpp"
#include "util/path.hpp"
#include "util/temporary_copies.hpp"
#include "util/text.hpp"

namespace kavro::archive {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
// An archive whose content is far larger than itself is most likely built to fill the disk:
// real archives of documents and pictures shrink to a small fraction, never to 1/200.
constexpr uint64_t kContentRatio = 200;
constexpr uint64_t kContentFloor = 100 * kMiB;
// Room an import always leaves on the staging file system: 5 % of it, at least 1 GiB.
constexpr uint64_t kReservePercent = 5;
constexpr uint64_t kReserveFloor = kGiB;
// Attempts to create a file whose chosen name another writer took in the meantime.
constexpr int kCreateAttempts = 100;
// A staging folder carries this suffix until its extraction has ended, so that one a killed
// import left behind is told from a finished one (which is the user's to inspect) by its name.
constexpr std::string_view kUnfinishedSuffix = ".unfinished";
constexpr std::string_view kStagingPrefix = "import-";
// Folders below an unfinished staging folder that its removal goes into (it is flat).
constexpr int kMaxRemovalDepth = 16;

#ifdef KAVRO_TEST_HOOKS
std::optional<FileSystemSpace> space_override;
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

std::string temporary_base() { return environment("TMPDIR").value_or("/tmp"); }

Result<std::string> temporary_staging_root() {
  const std::string product = util::join_path(temporary_base(), "kavro");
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

// A staging folder while its extraction runs (`unfinished`) and the name it takes once the
// extraction has ended (`finished`).
struct Staging {
  std::string unfinished;
  std::string finished;
};

Result<Staging> create_staging_folder(const std::string& root) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string folder = util::join_path(
        root, std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" +
                  std::to_string(milliseconds_since_epoch()) + "-" + std::to_string(attempt));
    // Both names must be free: the finished name is taken without replacing anything.
    if (util::path_taken(folder)) continue;
    const std::string unfinished = folder + std::string(kUnfinishedSuffix);
    if (::mkdir(unfinished.c_str(), 0777) == 0) return Staging{unfinished, folder};
    if (errno != EEXIST) return fail(create_folder_failure(folder, util::os_error_text(errno)));
  }
  return fail("Failed to create a unique archive import folder");
}

// Gives the staging folder its finished name, never replacing what holds that name.
Result<void> finish_staging(const Staging& staging) {
  auto& calls = util::fs_calls();
  if (calls.renameat2(AT_FDCWD, staging.unfinished.c_str(), AT_FDCWD, staging.finished.c_str(),
                      RENAME_NOREPLACE) == 0) {
    return {};
  }
  int error = errno;
  // A file system without the flag: the name was free when the folder was made and is looked
  // at once more; only an empty folder could be replaced by the rename.
  if ((error == EINVAL || error == ENOSYS) && !util::path_taken(staging.finished)) {
    if (calls.renameat2(AT_FDCWD, staging.unfinished.c_str(), AT_FDCWD, staging.finished.c_str(),
                        0) == 0) {
      return {};
    }
    error = errno;
  }
  return fail(create_folder_failure(staging.finished, util::os_error_text(error)));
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

// "100 MiB", "1.5 GiB": limits as the user reads them.
std::string size_text(uint64_t bytes) {
  const bool gib = bytes >= kGiB;
  const double value = static_cast<double>(bytes) / static_cast<double>(gib ? kGiB : kMiB);
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", value);
  std::string number = text.data();
  if (number.ends_with(".0")) number.resize(number.size() - 2);
  return number + (gib ? " GiB" : " MiB");
}

std::optional<FileSystemSpace> space_of(const std::string& staging) {
#ifdef KAVRO_TEST_HOOKS
  if (space_override) return space_override;
#endif
  struct statvfs status {};
  if (::statvfs(staging.c_str(), &status) != 0) return std::nullopt;
  return FileSystemSpace{static_cast<uint64_t>(status.f_blocks) * status.f_frsize,
                         static_cast<uint64_t>(status.f_bavail) * status.f_frsize};
}

// How much one extraction may write, and the error for each bound.
struct Limits {
  uint64_t content = 0;  // content bytes of all entries together
  uint64_t room = 0;     // bytes the file system can take while keeping its reserve
  std::string content_error;
  std::string room_error;
};

Limits limits_for(const std::string& archive_path, uint64_t archive_size,
                  const std::string& staging) {
  Limits limits;
  limits.content = extraction_content_limit(archive_size);
  limits.content_error = "Failed to extract " + archive_path + ": its content exceeds " +
                         size_text(limits.content) +
                         " (200 times the archive's size, at least 100 MiB)";
  const auto space = space_of(staging);
  const uint64_t reserve = free_space_reserve(space ? space->total : 0);
  if (space && space->available > reserve) limits.room = space->available - reserve;
  limits.room_error = "Failed to extract " + archive_path + ": it would leave less than " +
                      size_text(reserve) +
                      " free on the disk (5 % of the file system, at least 1 GiB)";
  return limits;
}

// Zip names and link texts are read under a UTF-8 locale of this thread's own, whatever the
// process locale is: under "C" (or a locale that is not installed) the archive reader cannot
// turn a UTF-8 name into the locale's characters and gives no name at all. (Tar names come
// through the reader's own UTF-8 form already.)
class Utf8Reading {
 public:
  Utf8Reading() {
    static const locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
    if (utf8 != locale_t{}) previous_ = ::uselocale(utf8);
  }
  ~Utf8Reading() {
    if (previous_ != locale_t{}) ::uselocale(previous_);
  }
  Utf8Reading(const Utf8Reading&) = delete;
  Utf8Reading& operator=(const Utf8Reading&) = delete;

 private:
  locale_t previous_{};
};

// Code page 437 above ASCII: the zip format's own character set for names not flagged as
// UTF-8 (Windows writes its OEM code page, which is this one on US systems).
// clang-format off
constexpr std::array<char16_t, 128> kCp437High = {
    u'Ç', u'ü', u'é', u'â', u'ä', u'à', u'å', u'ç',
    u'ê', u'ë', u'è', u'ï', u'î', u'ì', u'Ä', u'Å',
    u'É', u'æ', u'Æ', u'ô', u'ö', u'ò', u'û', u'ù',
    u'ÿ', u'Ö', u'Ü', u'¢', u'£', u'¥', u'₧', u'ƒ',
    u'á', u'í', u'ó', u'ú', u'ñ', u'Ñ', u'ª', u'º',
    u'¿', u'⌐', u'¬', u'½', u'¼', u'¡', u'«', u'»',
    u'░', u'▒', u'▓', u'│', u'┤', u'╡', u'╢', u'╖',
    u'╕', u'╣', u'║', u'╗', u'╝', u'╜', u'╛', u'┐',
    u'└', u'┴', u'┬', u'├', u'─', u'┼', u'╞', u'╟',
    u'╚', u'╔', u'╩', u'╦', u'╠', u'═', u'╬', u'╧',
    u'╨', u'╤', u'╥', u'╙', u'╘', u'╒', u'╓', u'╫',
    u'╪', u'┘', u'┌', u'█', u'▄', u'▌', u'▐', u'▀',
    u'α', u'ß', u'Γ', u'π', u'Σ', u'σ', u'µ', u'τ',
    u'Φ', u'Θ', u'Ω', u'δ', u'∞', u'φ', u'ε', u'∩',
    u'≡', u'±', u'≥', u'≤', u'⌠', u'⌡', u'÷', u'≈',
    u'°', u'∙', u'·', u'√', u'ⁿ', u'²', u'■', u'\u00a0',
};
// clang-format on

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

std::string from_cp437(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    append_utf8(text, byte < 0x80 ? char32_t{byte} : char32_t{kCp437High[byte - 0x80]});
  }
  return text;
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
  uint64_t size = 0;  // of the archive file
  // The reader must go first because it still refers to the descriptor. Members are destroyed only
  // after this body, so without the explicit reset the descriptor would be closed under a live
  // reader.
  ~OpenArchive() {
    reader.reset();
    if (fd >= 0) ::close(fd);
  }
};

Result<void> open_archive(const std::string& path, Kind kind, OpenArchive& opened) {
  if (auto refused = util::refuse_nul(path); !refused) {
    return fail("Failed to open archive " + path + ": " + refused.error());
  }
  opened.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (opened.fd < 0) {
    return fail("Failed to open archive " + path + ": " + util::os_error_text(errno));
  }
  struct stat status {};
  if (::fstat(opened.fd, &status) != 0) {
    return fail("Failed to open archive " + path + ": " + util::os_error_text(errno));
  }
  opened.size = static_cast<uint64_t>(status.st_size);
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

// Read under `Utf8Reading`, a name flagged as UTF-8 arrives as UTF-8 and any other name as its
// stored bytes: those that are valid UTF-8 are taken as they are (many tools write UTF-8
// without the flag), the rest are code page 437.
std::optional<std::string> zip_entry_path(struct archive_entry* entry) {
  const char* stored = archive_entry_pathname(entry);
  if (stored == nullptr) stored = archive_entry_pathname_utf8(entry);
  if (stored == nullptr) return std::nullopt;
  if (util::is_valid_utf8(stored)) return std::string(stored);
  return from_cp437(stored);
}

// Streams one entry's content into a file created by us alone.
class EntryWriter {
 public:
  EntryWriter(struct archive* reader, std::string staging, Limits limits)
      : reader_(reader), namer_(staging), limits_(std::move(limits)) {}

  // `text` in place of the entry's data: what a zip link entry holds is its link text.
  Result<void> extract(const std::string& name,
                       std::optional<std::string_view> text = std::nullopt) {
    auto target = create_target(name);
    if (!target) return fail(target.error());
    const int fd = target->first;
    auto written = text ? write_counted(fd, target->second, text->data(), text->size())
                        : copy_into(fd, target->second);
    if (written) written = mark_ready_for_scan(fd, target->second);
    if (::close(fd) != 0 && written) {
      written = fail(extract_failure(target->second, util::os_error_text(errno)));
    }
    return written;
  }

 private:
  Result<std::pair<int, std::string>> create_target(const std::string& name) {
    for (int attempt = 0; attempt < kCreateAttempts;) {
      auto target = namer_.next_target(name);
      if (!target) return fail(target.error());
      const int fd = util::fs_calls().open(
          target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) return std::pair{fd, *target};
      const int error = errno;
      // A numbered name the file system counts as too long: the namer shortens it further.
      if (error == ENAMETOOLONG && namer_.shorten_after(*target)) continue;
      if (error != EEXIST) return fail(extract_failure(*target, util::os_error_text(error)));
      ++attempt;
    }
    return fail(extract_failure(name, util::os_error_text(EEXIST)));
  }

  Result<void> copy_into(int fd, const std::string& target) {
    std::array<char, 1 << 16> buffer{};
    for (;;) {
      const la_ssize_t got = archive_read_data(reader_, buffer.data(), buffer.size());
      if (got == 0) return {};
      if (got < 0) return fail(extract_failure(target, reader_error(reader_)));
      if (auto written = write_counted(fd, target, buffer.data(), static_cast<size_t>(got));
          !written) {
        return written;
      }
    }
  }

  // Writes one piece of content once both bounds allow it.
  Result<void> write_counted(int fd, const std::string& target, const char* data, size_t size) {
    // Both bounds hold for `written_`, so neither difference wraps.
    if (size > limits_.content - written_) return fail(limits_.content_error);
    if (size > limits_.room - written_) return fail(limits_.room_error);
    written_ += size;
    if (auto written = write_all(fd, data, size); !written) {
      return fail(extract_failure(target, written.error()));
    }
    return {};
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
  Limits limits_;
  uint64_t written_ = 0;  // content bytes of this extraction so far
};

Result<uint64_t> extract_zip_entries(struct archive* reader, const std::string& staging,
                                     Limits limits) {
  EntryWriter writer(reader, staging, std::move(limits));
  uint64_t count = 0;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return count;
    if (status < ARCHIVE_WARN) return fail("Failed to read zip entry: " + reader_error(reader));
    const auto name = zip_entry_path(entry);
    if (!name) return fail("Archive contains an unsafe path: ");
    if (name->ends_with('/')) continue;
    // A link becomes a regular file holding its link text, never a link on disk.
    std::optional<std::string_view> link_text;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* text = archive_entry_symlink(entry);
      link_text = text != nullptr ? std::string_view(text) : std::string_view();
    }
    if (auto extracted = writer.extract(*name, link_text); !extracted) {
      return fail(extracted.error());
    }
    ++count;
  }
}

// Only regular files are taken: links (symbolic or hard), folders and special files are skipped.
bool is_plain_file(struct archive_entry* entry) {
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr;
}

Result<uint64_t> extract_tar_entries(struct archive* reader, const std::string& staging,
                                     Limits limits) {
  EntryWriter writer(reader, staging, std::move(limits));
  uint64_t count = 0;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return count;
    if (status < ARCHIVE_WARN) return fail("Failed to read tar entry: " + reader_error(reader));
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

// The process id in the name of an unfinished staging folder, "import-{pid}-{ms}-{n}" followed
// by the unfinished suffix; absent for any other name.
std::optional<pid_t> unfinished_owner(std::string_view name) {
  if (!name.starts_with(kStagingPrefix) || !name.ends_with(kUnfinishedSuffix)) return std::nullopt;
  name.remove_prefix(kStagingPrefix.size());
  name.remove_suffix(kUnfinishedSuffix.size());
  std::array<int64_t, 3> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto end = i + 1 < numbers.size() ? name.find('-') : name.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    const auto parsed = std::from_chars(name.data(), name.data() + end, numbers[i]);
    if (parsed.ec != std::errc() || parsed.ptr != name.data() + end) return std::nullopt;
    name.remove_prefix(std::min(end + 1, name.size()));
  }
  if (numbers[0] <= 0 || numbers[0] > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(numbers[0]);
}

bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the folder `name` inside the open folder `parent`, and what it holds, when it is
// still the folder `expected` (device and inode). No symbolic link is followed: a link inside
// is removed as a link. Answers whether the folder is gone.
bool remove_folder_tree(int parent, const std::string& name, const struct stat& expected,
                        int depth) {
  if (depth > kMaxRemovalDepth) return false;
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !same_entry(opened, expected)) {
    ::close(fd);
    return false;
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  const int folder = ::dirfd(listing);
  for (const auto& entry : names) {
    struct stat status {};
    if (::fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      (void)remove_folder_tree(folder, entry, status, depth + 1);
    } else {
      (void)::unlinkat(folder, entry.c_str(), 0);
    }
  }
  ::closedir(listing);
  // Removes only an empty folder, so a name swapped meanwhile loses nothing.
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// Where staging folders are made, without making anything: the cache folder's, or the temporary
// folder's when there is no home (there only when it is a private folder of this user's own).
std::optional<std::string> existing_staging_root() {
  if (const auto cache = cache_home()) {
    return util::join_path(util::join_path(*cache, "kavro"), "archive-imports");
  }
  const std::string product = util::join_path(temporary_base(), "kavro");
  const std::string root = util::join_path(product, "archive-imports");
  for (const auto& folder : {product, root}) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      return std::nullopt;
    }
  }
  return root;
}

}  // namespace

std::size_t remove_unfinished_imports() {
  const auto root = existing_staging_root();
  if (!root || util::has_nul(*root)) return 0;
  const int root_fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return 0;
  std::vector<std::string> names;
  if (const int listing_fd = ::dup(root_fd); listing_fd >= 0) {
    if (DIR* listing = ::fdopendir(listing_fd)) {
      while (const dirent* entry = ::readdir(listing)) {
        if (unfinished_owner(entry->d_name)) names.emplace_back(entry->d_name);
      }
      ::closedir(listing);
    } else {
      ::close(listing_fd);
    }
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    // Another organizer's import may be under way in it; this process has not begun one yet.
    const pid_t owner = *unfinished_owner(name);
    if (owner != ::getpid() && util::is_running_kavro(owner)) continue;
    struct stat status {};
    if (::fstatat(root_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
      continue;
    }
    if (!remove_folder_tree(root_fd, name, status, 0)) continue;
    ++removed;
    std::fprintf(stderr, "[archive] removed an unfinished import: %s\n",
                 util::to_utf8_lossy(util::join_path(*root, name)).c_str());
  }
  ::close(root_fd);
  return removed;
}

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
  auto count = kind ? run_branch(*kind, archive_path, staging->unfinished)
                    : Result<uint64_t>(fail(
                          "Unsupported archive format. Choose a .zip, .tgz, or .tar.gz file."));
  if (count) {
    if (auto finished = finish_staging(*staging); !finished) count = fail(finished.error());
  }
  if (!count) {
    remove_staging(staging->unfinished);
    return fail(count.error());
  }
  return ExtractResult{staging->finished, *count};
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
  if (!limit_) limit_ = util::name_limit(staging_);
  uint64_t& number = next_number_.try_emplace(name, 1).first->second;
  for (;; ++number) {
    std::string tail = " (" + std::to_string(number) + ")";
    if (extension && !extension->empty()) tail += "." + std::string(*extension);
    // A name as long as the file system takes leaves no room for the number: the stem gives way.
    const auto candidate = util::fit_name(stem, tail, *limit_);
    if (!candidate) {
      return fail(
          extract_failure(util::join_path(staging_, name), util::os_error_text(ENAMETOOLONG)));
    }
    std::string target = util::join_path(staging_, *candidate);
    if (!util::path_taken(target)) {
      last_ = Handed{target, name, number};
      ++number;
      return target;
    }
  }
}

bool FlatNamer::shorten_after(const std::string& target) {
  if (!last_ || last_->target != target) return false;
  const std::size_t length = util::path_file_name(target).value_or("").size();
  if (length <= 1) return false;
  limit_ = length - 1;
  next_number_[last_->name] = last_->number;  // the same number again, shorter
  last_.reset();
  return true;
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

uint64_t extraction_content_limit(uint64_t archive_size) {
  const uint64_t scaled =
      archive_size > UINT64_MAX / kContentRatio ? UINT64_MAX : archive_size * kContentRatio;
  return std::max(scaled, kContentFloor);
}

uint64_t free_space_reserve(uint64_t file_system_size) {
  return std::max(file_system_size / 100 * kReservePercent, kReserveFloor);
}

Result<uint64_t> extract_zip_to(const std::string& archive_path, const std::string& staging) {
  const Utf8Reading utf8;
  OpenArchive opened;
  if (auto ready = open_archive(archive_path, Kind::kZip, opened); !ready) {
    return fail(ready.error());
  }
  return extract_zip_entries(opened.reader.get(), staging,
                             limits_for(archive_path, opened.size, staging));
}

Result<uint64_t> extract_tgz_to(const std::string& archive_path, const std::string& staging) {
  OpenArchive opened;
  if (auto ready = open_archive(archive_path, Kind::kTgz, opened); !ready) {
    return fail(ready.error());
  }
  return extract_tar_entries(opened.reader.get(), staging,
                             limits_for(archive_path, opened.size, staging));
}

#ifdef KAVRO_TEST_HOOKS
void set_file_system_space_for_tests(std::optional<FileSystemSpace> space) {
  space_override = space;
}
#endif

}  // namespace kavro::archive
