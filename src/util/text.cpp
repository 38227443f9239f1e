/*
 * Decodes UTF-8 one step at a time and builds validation, lossy conversion, trimming and log
 * escaping on that single decoder; lower-casing goes through ICU once the text is well-formed.
 * Each decoding step yields either a character or a run of ill-formed bytes, and consumes at least
 * one byte, so the loops that advance by the decoded length end. ASCII text takes shorter paths in
 * lower-casing and trimming. The trimming functions return views into the caller's bytes, which
 * must outlive the result.
 */
#include "util/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <array>
#include <cstdint>
#include <memory>

namespace kavro::util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t code_point;  // meaningful only when valid
  size_t length;        // bytes consumed: the sequence, or its maximal ill-formed subpart
  bool valid;
};

// The allowed range of the second byte for a lead byte (Unicode table 3-7), and the length.
struct LeadInfo {
  size_t length;
  uint8_t second_low;
  uint8_t second_high;
};

// Length 0 marks a byte that cannot start a sequence: a continuation byte, C0, C1 or anything
// above F4. The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and
// values past U+10FFFF (F4). ED must be tested before the E1 to EF range that contains it.
LeadInfo lead_info(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Needs `at` below bytes.size(). On failure the length stops short of the offending byte, so that
// byte is decoded afresh: E2 82 41 gives an invalid step of 2, then "A".
Decoded decode_at(std::string_view bytes, size_t at) {
  const auto lead = static_cast<uint8_t>(bytes[at]);
  if (lead < 0x80) return {lead, 1, true};
  const LeadInfo info = lead_info(lead);
  if (info.length == 0) return {0, 1, false};
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0xFF >> 4 = 0x0F, so E2
  // contributes 2.
  char32_t code_point = lead & (0xFF >> (info.length + 1));
  for (size_t i = 1; i < info.length; ++i) {
    if (at + i >= bytes.size()) return {0, i, false};
    const auto byte = static_cast<uint8_t>(bytes[at + i]);
    const uint8_t low = i == 1 ? info.second_low : 0x80;
    const uint8_t high = i == 1 ? info.second_high : 0xBF;
    if (byte < low || byte > high) return {0, i, false};
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {code_point, info.length, true};
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The characters with the Unicode White_Space property (a stable, closed set).
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Returns the text unchanged when ICU fails, so a caller gets no sign of the failure.
std::string lower_non_ascii(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no Turkish or Lithuanian tailoring, whatever the user's locale is.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return text;
  std::string lowered(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU does nothing when handed a failed status, so the overflow of the first attempt must be
    // cleared before the second.
    status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8ToLower(map.get(), lowered.data(), static_cast<int32_t>(lowered.size()),
                             text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the full length needed. An exact fit without a terminating NUL is
      // only a warning, which U_FAILURE lets pass.
      lowered.resize(static_cast<size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return text;
    lowered.resize(static_cast<size_t>(length));
    return lowered;
  }
  return text;
}

}  // namespace

// Empty input is valid; a sequence cut off by the end of the input is not.
bool is_valid_utf8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const Decoded decoded = decode_at(bytes, at);
    if (!decoded.valid) return false;
    at += decoded.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const Decoded decoded = decode_at(bytes, at);
    if (decoded.valid) {
      text.append(bytes.substr(at, decoded.length));
    } else {
      text.append(kReplacement);
    }
    at += decoded.length;
  }
  return text;
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  return lower_non_ascii(to_utf8_lossy(text));
}

std::string_view trim_unicode_white_space(std::string_view untrimmed) {
  // ASCII white space is Unicode white space, and an ASCII byte is always a character of its
  // own: when both ends left are ASCII, no decoding can cut more (the usual extension text).
  const std::string_view text = trim_ascii_white_space(untrimmed);
  if (text.empty() ||
      (static_cast<uint8_t>(text.front()) < 0x80 && static_cast<uint8_t>(text.back()) < 0x80)) {
    return text;
  }
  // The scan runs forward because the decoder cannot step backwards. `begin` equal to the size
  // means no kept character yet, and `end` follows the last one. For C2 A0 61 C2 A0 they become 2
  // and 3, leaving "a". Ill-formed bytes count as content and are kept.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t at = 0; at < text.size();) {
    const Decoded decoded = decode_at(text, at);
    if (!decoded.valid || !is_unicode_white_space(decoded.code_point)) {
      if (begin == text.size()) begin = at;
      end = at + decoded.length;
    }
    at += decoded.length;
  }
  // Only white space was found, so `begin` is still the size and `end` still 0; subtracting them
  // would wrap around.
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_white_space(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string escape_control_characters(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(bytes.size());
  auto hex_byte = [&](uint8_t byte) {
    escaped += "\\x";
    escaped += kHex[byte >> 4];
    escaped += kHex[byte & 0x0F];
  };
  for (size_t at = 0; at < bytes.size();) {
    const Decoded decoded = decode_at(bytes, at);
    if (!decoded.valid) {
      for (size_t i = 0; i < decoded.length; ++i) hex_byte(static_cast<uint8_t>(bytes[at + i]));
      at += decoded.length;
      continue;
    }
    const char32_t c = decoded.code_point;
    if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\\') {
      // Doubling the backslash keeps a name that literally holds a backslash and "n" distinct from
      // an escaped line feed.
      escaped += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      hex_byte(static_cast<uint8_t>(c));
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      escaped += "\\u";
      // Four digits are enough, since no character reaching this branch exceeds U+2029: U+2028
      // gives 2, 0, 2, 8 from the highest four bits down.
      for (int shift = 12; shift >= 0; shift -= 4) escaped += kHex[(c >> shift) & 0x0F];
    } else {
      escaped.append(bytes.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  return escaped;
}

}  // namespace kavro::util
