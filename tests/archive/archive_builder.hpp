#pragma once
// Builds small zip and tar.gz archives with libarchive's writer, so tests need no binary
// fixtures and can hold names that no ordinary archiver would write.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kavro::testing {

enum class EntryKind { kFile, kFolder, kSymlink, kHardlink };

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
  uint64_t zero_bytes = 0;  // a file of this many zero bytes, streamed (content stays empty)
};

// A file entry of `bytes` zero bytes: compresses to almost nothing.
inline Entry zeros(std::string name, uint64_t bytes) {
  Entry entry(std::move(name));
  entry.zero_bytes = bytes;
  return entry;
}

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
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case EntryKind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size() + e.zero_bytes));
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
    if (ok && e.kind == EntryKind::kFile && !e.content.empty()) {
      ok = archive_write_data(writer, e.content.data(), e.content.size()) ==
           static_cast<la_ssize_t>(e.content.size());
    }
    static const std::string block(1 << 20, '\0');
    for (uint64_t left = e.zero_bytes; ok && left > 0;) {
      const size_t piece = left < block.size() ? static_cast<size_t>(left) : block.size();
      ok = archive_write_data(writer, block.data(), piece) == static_cast<la_ssize_t>(piece);
      left -= piece;
    }
    archive_entry_free(entry);
  }
  ok = archive_write_close(writer) == ARCHIVE_OK && ok;
  archive_write_free(writer);
  return ok;
}

// A zip entry whose name is stored as the given bytes, with the UTF-8 flag (general purpose
// bit 11) set or clear, whatever a writer would choose for them.
struct StoredName {
  std::string bytes;
  std::string content;
  bool utf8_flag;
};

// Writes the entries under ASCII stand-ins of the same length (which no writer flags), then
// puts the real bytes and flags into the local and central headers.
inline bool write_zip_with_stored_names(const std::string& path,
                                        const std::vector<StoredName>& names) {
  std::vector<Entry> entries;
  std::vector<std::string> stand_ins;
  for (size_t i = 0; i < names.size(); ++i) {
    stand_ins.emplace_back(names[i].bytes.size(), static_cast<char>('A' + i % 26));
    stand_ins.back().back() = static_cast<char>('a' + i / 26);
    entries.emplace_back(stand_ins.back(), names[i].content);
  }
  if (!write_archive(path, ArchiveFormat::kZip, entries)) return false;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  size_t patched = 0;
  // (signature, offset of the flags, offset of the name length, offset of the name)
  const struct {
    const char* signature;
    size_t flags, length, name;
  } headers[] = {{"PK\x03\x04", 6, 26, 30}, {"PK\x01\x02", 8, 28, 46}};
  for (const auto& header : headers) {
    for (size_t at = bytes.find(header.signature); at != std::string::npos;
         at = bytes.find(header.signature, at + 4)) {
      if (at + header.name > bytes.size()) break;
      const size_t length = u16(at + header.length);
      if (at + header.name + length > bytes.size()) continue;
      for (size_t i = 0; i < names.size(); ++i) {
        if (bytes.compare(at + header.name, length, stand_ins[i]) != 0) continue;
        bytes.replace(at + header.name, length, names[i].bytes);
        auto& flags = bytes[at + header.flags + 1];
        flags = static_cast<char>(names[i].utf8_flag ? (flags | 0x08) : (flags & ~0x08));
        ++patched;
      }
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return patched == 2 * names.size() && out.good();
}

}  // namespace kavro::testing
