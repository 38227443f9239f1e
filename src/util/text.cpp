#include "util/text.hpp"

namespace kavro::util {

bool is_valid_utf8(std::string_view) { return false; }
std::string to_utf8_lossy(std::string_view bytes) { return std::string(bytes); }
std::string to_lower(std::string_view text) { return std::string(text); }
std::string_view trim_unicode_white_space(std::string_view text) { return text; }
std::string_view trim_ascii_white_space(std::string_view text) { return text; }

}  // namespace kavro::util
