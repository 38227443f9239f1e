#pragma once
// Errors cross module boundaries as values: the text is the exact message the user or the
// front end will see (a fixed system message, or the OS/SQLite/JSON reader's own text).
#include <expected>
#include <string>

namespace kavro {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace kavro
