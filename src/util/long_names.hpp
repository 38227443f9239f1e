#pragma once
// Names that must fit the file system they are made on. A name the program makes up (a
// collision name, a numbered name in a staging folder) adds a tail to a name that may already
// be as long as the file system allows; the stem then gives way, never the tail.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::util {

// The longest name, in bytes, that the file system of the open folder `folder_fd` takes
// (fpathconf NAME_MAX); 255 when it does not say. Some file systems count otherwise (vfat in
// UTF-16 units, eCryptfs after encryption): a name within this limit may still fail with
// ENAMETOOLONG, and the caller then tries a shorter one.
std::size_t name_limit(int folder_fd);
std::size_t name_limit(const std::string& folder);

// `stem` followed by `tail`, the stem shortened at its end by whole UTF-8 characters (a byte
// that belongs to no well-formed character counts as one) until the name has at most `limit`
// bytes. Absent when even the tail alone is longer.
std::optional<std::string> fit_name(std::string_view stem, std::string_view tail,
                                    std::size_t limit);

}  // namespace kavro::util
