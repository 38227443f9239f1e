#pragma once
// Text helpers shared by every module. Paths and names are raw bytes until they become text;
// nothing here depends on the user's locale (GTK sets it, and it must not change results).
#include <string>
#include <string_view>

namespace kavro::util {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD (maximal subparts, as
// the Unicode standard recommends, so one bad byte gives one replacement character).
std::string to_utf8_lossy(std::string_view bytes);

// Unicode full lower-case mapping with the root locale (so "İ" and "ẞ" map the same way for
// every user). Ill-formed input is first made lossy.
std::string to_lower(std::string_view text);

// Strips the characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode_white_space(std::string_view text);

// Strips ASCII white space (space, tab, LF, VT, FF, CR) from both ends.
std::string_view trim_ascii_white_space(std::string_view text);

// The bytes made safe for one line of a log: a tab, line feed and carriage return become "\t",
// "\n" and "\r", every other control character (C0, DEL) and each byte of an ill-formed UTF-8
// sequence "\xNN", the C1 controls and the line and paragraph separators "\uNNNN", and a
// backslash "\\", so that nothing read from a file or the database breaks or forges a line.
std::string escape_control_characters(std::string_view bytes);

}  // namespace kavro::util
