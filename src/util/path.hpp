#pragma once
// Path text helpers with the meaning the organizing engine needs. Paths are raw bytes; these
// helpers never touch the file system. They differ from std::filesystem on purpose:
// "a/b/" has the name "b", "a/." has the name "a", and "notes." has the extension "" (present
// but empty) while "README" and ".profile" have none.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kavro::util {

// The final component: trailing "/" and "/." are dropped first. Absent for "", "/", "." and for
// a path whose final component is "..".
std::optional<std::string_view> path_file_name(std::string_view path);

// Everything before the final component, without the separators between them ("/a/b" gives
// "/a", "/a" gives "/", "a" gives ""). Absent for "", "/" and paths of "." components only.
std::optional<std::string_view> path_parent(std::string_view path);

// The name up to its last dot; the whole name when it has no dot or only a leading one.
std::string_view name_stem(std::string_view name);

// The text after the last dot; absent when the name has no dot or only a leading one, empty
// for a name that ends in a dot.
std::optional<std::string_view> name_extension(std::string_view name);

// `folder` + "/" + `name`, without doubling a separator; `name` alone when it is absolute or
// `folder` is empty.
std::string join_path(std::string_view folder, std::string_view name);

// A path that holds NUL cannot reach a system call faithfully (the call would see a shorter
// path), so every call site refuses it with this text.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
bool has_nul(std::string_view path);
// Fails with `kNulInPath` when the path holds NUL.
Result<void> refuse_nul(std::string_view path);

}  // namespace kavro::util
