#pragma once
// Per-folder `.kavroignore` files: names the organizer never touches in that folder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kavro::ignore {

inline constexpr std::string_view kFileName = ".kavroignore";
// The three lines every saved file begins with.
inline constexpr std::string_view kHeader =
    "# Kavro ignore rules\n"
    "# https://github.com/kavro-app/kavro#ignore-rules\n"
    "\n";

// The patterns of `folder`/.kavroignore in file order; empty when the file is missing, not a
// regular file, unreadable or not valid UTF-8. Never blocks on a FIFO or device.
//
// A `.kavroignore` that is a symbolic link is refused: anyone who can write to the folder can
// plant one, pointing anywhere. It gives no patterns (the folder is organized as if it had no
// ignore file, which is what such a person could get by removing the file), with one line on
// standard error naming it. A file over 1 MiB is read up to the last line feed within its
// first 1 MiB, with one line on standard error; both lines come once per version of the file.
std::vector<std::string> load_kavroignore(const std::string& folder);

// The largest part of an ignore file that is read.
inline constexpr std::size_t kMaxReadBytes = std::size_t{1} << 20;

// What `load_kavroignore` gives, kept between calls: the file is read again only when its
// device, inode, size, modification or change time differ from the kept reading, or when that
// reading was made less than a second after the file's modification time (a write within the
// same clock tick could leave all of them unchanged). `version` changes whenever the patterns
// read for the folder differ from the kept ones, or the file appears, vanishes or is replaced by
// something that gives other patterns. Safe from any thread; no lock is held while reading.
struct IgnoreFile {
  std::shared_ptr<const std::vector<std::string>> patterns;
  uint64_t version = 0;
};
IgnoreFile kept_kavroignore(const std::string& folder);

// Writes the header and one line per pattern, replacing the file atomically (a hidden
// temporary file in the folder is renamed over it). Fails with the OS's text.
Result<void> save_kavroignore(const std::string& folder, const std::vector<std::string>& patterns);

// Folder-style ("x/") and exact patterns compare ignoring ASCII case; patterns with "*" are
// case-sensitive wildcards.
bool is_ignored(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace kavro::ignore
