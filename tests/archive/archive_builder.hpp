/*
 * Turns a list of entry descriptions into an archive on disk. The caller describes each member by
 * name, content, kind and link target, and write_archive passes them to libarchive in list order,
 * so duplicate names and unusual paths arrive exactly as given. The first failure stops the loop,
 * yet the writer is still closed and freed.
 */
#pragma once
// Builds small zip and tar.gz archives with libarchive's writer, so tests need no binary
// fixtures and can hold names that no ordinary archiver would write.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace kavro::testing {

enum class EntryKind { kFile, kFolder, kSymlink, kHardlink };

// The constructor is implicit and has defaults, so a test can write {"a.txt", "x"} for a regular
// file. Links pass an empty content to reach the kind and target.
struct Entry {
  Entry(std::string entry_name, std::string entry_content = "",
        EntryKind entry_kind = EntryKind::kFile, std::string target = "")
      : name(std::move(entry_name)),
        content(std::move(entry_content)),
        kind(entry_kind),
        link_target(std::move(target)) {}
  std::string name;
  std::string content;
  EntryKind kind;
  std::string link_target;
};

enum class ArchiveFormat { kZip, kTarGz };

// Writes `entries` to `path`; false when the writer refuses.
inline bool write_archive(const std::string& path, ArchiveFormat format,
                          const std::vector<Entry>& entries) {
  struct archive* writer = archive_write_new();
  if (format == ArchiveFormat::kZip) {
    archive_write_set_format_zip(writer);
  } else {
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
  }
  bool ok = archive_write_open_filename(writer, path.c_str()) == ARCHIVE_OK;
  for (const auto& e : entries) {
    if (!ok) break;
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    // The fixed time is far from zero, so a test that finds a modification time of zero knows that
    // extraction set it.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case EntryKind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it has to be set before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case EntryKind::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case EntryKind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link_target.c_str());
        break;
      case EntryKind::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link_target.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    ok = archive_write_header(writer, entry) == ARCHIVE_OK;
    // Folders, links and empty files consist of a header alone.
    if (ok && e.kind == EntryKind::kFile && !e.content.empty()) {
      // A short write and a negative error code both differ from the content size, so either one
      // ends the loop.
      ok = archive_write_data(writer, e.content.data(), e.content.size()) ==
           static_cast<la_ssize_t>(e.content.size());
    }
    archive_entry_free(entry);
  }
  // The close stands on the left of && so that it runs even after an earlier failure, and its own
  // error, such as a failed final flush, still turns the result to false.
  ok = archive_write_close(writer) == ARCHIVE_OK && ok;
  archive_write_free(writer);
  return ok;
}

}  // namespace kavro::testing
