#pragma once
// RFC 3339 text for UTC instants: the action log stores "+00:00", JSON replies use "Z".
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kavro::util {

using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix { kNumericOffset, kZulu };

// "YYYY-MM-DDTHH:MM:SS", then ".fff", ".ffffff" or ".fffffffff" only when the sub-second part
// is not zero (the fewest digits that hold it exactly), then "+00:00" or "Z".
std::string format_rfc3339(UtcInstant instant, UtcSuffix suffix);

// The stored form (offset "+00:00").
inline std::string format_rfc3339_storage(UtcInstant instant) {
  return format_rfc3339(instant, UtcSuffix::kNumericOffset);
}

// The JSON form (suffix "Z").
inline std::string format_rfc3339_json(UtcInstant instant) {
  return format_rfc3339(instant, UtcSuffix::kZulu);
}

// Reads an RFC 3339 date-time with any offset ("Z", "z" or +hh:mm/-hh:mm), a "T", "t" or space
// between date and time and 0 to 9 fraction digits, and converts it to UTC. Fails with a text
// that quotes the input.
Result<UtcInstant> parse_rfc3339(std::string_view text);

}  // namespace kavro::util
