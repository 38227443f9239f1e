/*
 * Converts UTC instants with nanoseconds to RFC 3339 text and back. Parsing moves one Reader
 * cursor from left to right over the date, the time, an optional fraction and the offset; a field
 * that does not match ends it with nullopt, which parse_rfc3339 turns into one error. Ranges of
 * the date and time are checked once the whole text has been read, and the offset is applied last.
 * Formatting splits the instant by flooring, so instants before 1970 also get a fraction that is
 * not negative.
 */
#include "util/time.hpp"

#include <cstdio>
#include <optional>

namespace kavro::util {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Integer formatting with printf is not affected by the locale (no grouping without "'").
std::string fraction_text(int64_t nanos) {
  if (nanos == 0) return {};
  // Zeros are dropped three at a time: 120'000'000 gives ".120", 5'000 gives ".000005" and 1'500
  // needs all nine digits, ".000001500". The "0*" in the format pads on the left to this width.
  int digits = 9;
  if (nanos % 1'000'000 == 0) {
    digits = 3;
    nanos /= 1'000'000;
  } else if (nanos % 1'000 == 0) {
    digits = 6;
    nanos /= 1'000;
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, ".%0*lld", digits, static_cast<long long>(nanos));
  return buffer;
}

// A cursor over the text being parsed; every reader consumes exactly what it matched.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<int> digits(size_t count) {
    // at_ does not pass the end of the text, so the unsigned subtraction cannot wrap. On failure
    // the cursor stays where it was, even when the first characters were digits.
    if (text_.size() - at_ < count) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at_ += count;
    return value;
  }

  bool take(char expected) {
    if (at_ < text_.size() && text_[at_] == expected) {
      ++at_;
      return true;
    }
    return false;
  }

  bool take_any_of(std::string_view options) {
    if (at_ < text_.size() && options.find(text_[at_]) != std::string_view::npos) {
      ++at_;
      return true;
    }
    return false;
  }

  // One or more fraction digits; digits past the ninth are read and dropped.
  std::optional<int64_t> fraction() {
    int64_t nanos = 0;
    size_t count = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      // Digits after the ninth are cut off, not rounded, which also keeps the value within
      // int64_t.
      if (count < 9) nanos = nanos * 10 + (text_[at_] - '0');
      ++count;
      ++at_;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" has one digit, so eight multiplications give
    // 500'000'000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
    return nanos;
  }

  std::optional<char> peek() const {
    if (at_ >= text_.size()) return std::nullopt;
    return text_[at_];
  }
  bool at_end() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

std::optional<minutes> read_offset(Reader& reader) {
  if (reader.take_any_of("Zz")) return minutes{0};
  // The sign is copied before take_any_of moves past it. At the end of the text it is empty, but
  // then the next line returns before it is read.
  const std::optional<char> sign = reader.peek();
  if (!reader.take_any_of("+-")) return std::nullopt;
  const auto offset_hours = reader.digits(2);
  if (!offset_hours || !reader.take(':')) return std::nullopt;
  const auto offset_minutes = reader.digits(2);
  if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
  const minutes offset = hours{*offset_hours} + minutes{*offset_minutes};
  return *sign == '-' ? -offset : offset;
}

std::optional<UtcInstant> read_instant(std::string_view text) {
  Reader reader(text);
  const auto year = reader.digits(4);
  if (!year || !reader.take('-')) return std::nullopt;
  const auto month = reader.digits(2);
  if (!month || !reader.take('-')) return std::nullopt;
  const auto day = reader.digits(2);
  if (!day || !reader.take_any_of("Tt ")) return std::nullopt;
  const auto hour = reader.digits(2);
  if (!hour || !reader.take(':')) return std::nullopt;
  const auto minute = reader.digits(2);
  if (!minute || !reader.take(':')) return std::nullopt;
  const auto second = reader.digits(2);
  if (!second) return std::nullopt;
  int64_t nanos = 0;
  if (reader.take('.')) {
    const auto fraction = reader.fraction();
    if (!fraction) return std::nullopt;
    nanos = *fraction;
  }
  const auto offset = read_offset(reader);
  // Text left over after the offset makes the whole timestamp invalid.
  if (!offset || !reader.at_end()) return std::nullopt;

  // Building the date checks nothing, so 30 February gets this far; ok() must refuse it before
  // sys_days turns it into a day count.
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // Second 60 is RFC 3339's leap second; it is read as the first instant of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto local = std::chrono::sys_days{date} + hours{*hour} + minutes{*minute} +
                     seconds{*second} + nanoseconds{nanos};
  // Local time is UTC plus the offset, so the offset is subtracted: 12:00 with "+02:00" becomes
  // 10:00 UTC.
  return UtcInstant{local - *offset};
}

}  // namespace

std::string format_rfc3339(UtcInstant instant, UtcSuffix suffix) {
  // Floor rounds towards the past, where a cast would round towards zero: one nanosecond before
  // 1970 gives the day 1969-12-31, the time 23:59:59 and 999'999'999 nanoseconds.
  const auto day = std::chrono::floor<days>(instant);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<seconds>(instant - day)};
  const int64_t nanos = (instant - std::chrono::floor<seconds>(instant)).count();
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return std::string(buffer) + fraction_text(nanos) + (suffix == UtcSuffix::kZulu ? "Z" : "+00:00");
}

Result<UtcInstant> parse_rfc3339(std::string_view text) {
  if (auto instant = read_instant(text)) return *instant;
  return fail("invalid RFC 3339 timestamp \"" + std::string(text) + "\"");
}

}  // namespace kavro::util
