/*
 * Splits and joins paths purely as text. The two path splitters first normalise the end of the
 * path through one shared helper, then cut at the last slash; the name helpers expect a single
 * component and cut at the last dot. Results other than the joined path are views into the
 * caller's text, which must outlive them.
 */
#include "util/path.hpp"

namespace kavro::util {
namespace {

// Drops trailing separators and trailing "." components, keeping a lone root "/".
std::string_view strip_trailing(std::string_view path) {
  // Each round removes one piece, so mixed endings unwind: "a/./" becomes "a/.", "a/", then "a".
  // "/." stops at "/", while "./." ends up empty.
  while (!path.empty()) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == ".") {
      return {};
    } else if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  return path;
}

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) {
  path = strip_trailing(path);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ".." || name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string_view> path_parent(std::string_view path) {
  path = strip_trailing(path);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view{};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // The only slash was the leading one, as in "/a", so the parent is that slash.
  if (parent.empty()) return path.substr(0, 1);  // the root
  // The parent may itself end in "." components: "a/./b" gives "a", and "./b" gives "".
  return strip_trailing(parent).empty() ? std::string_view{} : strip_trailing(parent);
}

std::string_view name_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  // ".." needs its own test because its last dot is at index 1, not 0. "a.tar.gz" gives "a.tar".
  if (dot == std::string_view::npos || dot == 0 || name == "..") return name;
  return name.substr(0, dot);
}

std::optional<std::string_view> name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::string join_path(std::string_view folder, std::string_view name) {
  // An absolute name wins over the folder, so callers that must stay inside the folder have to
  // pass a relative one.
  if (folder.empty() || name.starts_with('/')) return std::string(name);
  std::string joined(folder);
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(name);
  return joined;
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Result<void> refuse_nul(std::string_view path) {
  if (has_nul(path)) return fail(std::string(kNulInPath));
  return {};
}

}  // namespace kavro::util
