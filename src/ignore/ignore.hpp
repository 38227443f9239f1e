#pragma once
// Per-folder `.kavroignore` files: names the organizer never touches in that folder.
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
std::vector<std::string> load_kavroignore(const std::string& folder);

// Writes the header and one line per pattern, replacing the file atomically (a hidden
// temporary file in the folder is renamed over it). Fails with the OS's text.
Result<void> save_kavroignore(const std::string& folder, const std::vector<std::string>& patterns);

// Folder-style ("x/") and exact patterns compare ignoring ASCII case; patterns with "*" are
// case-sensitive wildcards.
bool is_ignored(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace kavro::ignore
