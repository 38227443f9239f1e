#include "util/long_names.hpp"

#include <unistd.h>

namespace kavro::util {
namespace {

constexpr std::size_t kCommonNameMax = 255;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the longest prefix of `text` of at most `size` bytes that does not end inside a
// well-formed UTF-8 sequence.
std::size_t whole_character_prefix(std::string_view text, std::size_t size) {
  if (size >= text.size()) return text.size();
  // Step back over the continuation bytes of the character the cut falls into, then check that
  // the lead byte before them really starts a sequence of that length; otherwise those bytes are
  // ill-formed and each counts as a character of its own.
  std::size_t start = size;
  while (start > 0 && size - start < 3 && is_continuation(static_cast<unsigned char>(text[start])))
    --start;
  if (start == size) return size;  // the cut falls between characters
  const auto lead = static_cast<unsigned char>(text[start]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  return start + length > size && length > 1 ? start : size;
}

}  // namespace

std::size_t name_limit(int folder_fd) {
  const long limit = ::fpathconf(folder_fd, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kCommonNameMax;
}

std::size_t name_limit(const std::string& folder) {
  const long limit =
      folder.find('\0') != std::string::npos ? -1 : ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kCommonNameMax;
}

std::optional<std::string> fit_name(std::string_view stem, std::string_view tail,
                                    std::size_t limit) {
  if (tail.size() > limit) return std::nullopt;
  const std::size_t kept = whole_character_prefix(stem, limit - tail.size());
  std::string name(stem.substr(0, kept));
  name.append(tail);
  return name;
}

}  // namespace kavro::util
