/*
 * Checks the RFC 3339 writers and reader against fixed instants. Both writers print UTC and share
 * the fraction rule, differing in the suffix: "+00:00" for storage, "Z" for JSON. The reader takes
 * other offsets as well and converts to UTC, and the two directions are joined by a round trip.
 */
#include "util/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavro::util {
namespace {

using namespace std::chrono;

// Builds a UTC instant on a whole second; cases add their fraction to it.
UtcInstant at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return UtcInstant{sys_days{year{y} / m / d} + hours{hh} + minutes{mm} + seconds{ss}};
}

TEST(Rfc3339, FractionHasTheFewestOfThreeSixOrNineDigits) {
  const UtcInstant base = at(2026, 7, 11, 8, 30, 5);
  const struct {
    nanoseconds offset;
    std::string fraction;
  } cases[] = {
      {nanoseconds{0}, ""},
      {milliseconds{250}, ".250"},
      {milliseconds{1}, ".001"},
      {microseconds{1}, ".000001"},
      {microseconds{250'500}, ".250500"},
      {nanoseconds{1}, ".000000001"},
      {nanoseconds{123'456'789}, ".123456789"},
      {nanoseconds{999'999'999}, ".999999999"},
  };
  // The fraction takes the shortest width that loses nothing: 250'500 microseconds needs six
  // digits, as ".250" would drop the last 500.
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_storage(base + c.offset),
              "2026-07-11T08:30:05" + c.fraction + "+00:00");
    EXPECT_EQ(format_rfc3339_json(base + c.offset), "2026-07-11T08:30:05" + c.fraction + "Z");
  }
  EXPECT_EQ(format_rfc3339_json(UtcInstant{}), "1970-01-01T00:00:00Z");
  // This instant is 500 ms before the epoch. Seconds have to round down, to 23:59:59 plus .500,
  // not toward zero.
  EXPECT_EQ(format_rfc3339_json(at(1969, 12, 31, 23, 59, 59) + milliseconds{500}),
            "1969-12-31T23:59:59.500Z");
}

TEST(Rfc3339, ReaderAcceptsEveryOffsetAndConvertsToUtc) {
  const UtcInstant base = at(2026, 7, 11, 8, 30, 5);
  const struct {
    std::string text;
    UtcInstant instant;
  } cases[] = {
      {"2026-07-11T08:30:05+00:00", base},
      {"2026-07-11T08:30:05Z", base},
      {"2026-07-11t08:30:05z", base},
      {"2026-07-11 08:30:05Z", base},
      {"2026-07-11T10:30:05+02:00", base},
      {"2026-07-11T03:00:05-05:30", base},
      {"2026-07-11T08:30:05.25+00:00", base + milliseconds{250}},
      {"2026-07-11T08:30:05.000000001Z", base + nanoseconds{1}},
      {"2026-07-11T08:30:05.0000000019Z", base + nanoseconds{1}},
      {"2026-07-12T00:30:05+16:00", base},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
  };
  // The offset is subtracted, which can change the day: 00:30:05+16:00 on the 12th is 08:30:05 on
  // the 11th. Digits past the ninth are cut, not rounded, and second 60 runs on into the next
  // minute.
  for (const auto& c : cases) {
    auto read = parse_rfc3339(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.instant) << c.text;
  }
  // Covers no fraction at i = 0 and nine digits for the others, up to 999'999'999 ns.
  for (int i = 0; i < 4; ++i) {
    const UtcInstant instant = base + nanoseconds{i * 333'333'333LL};
    EXPECT_EQ(parse_rfc3339(format_rfc3339_storage(instant)).value(), instant);
    EXPECT_EQ(parse_rfc3339(format_rfc3339_json(instant)).value(), instant);
  }
}

TEST(Rfc3339, ReaderRefusesOtherTexts) {
  for (const char* text : {"", "2026-07-11", "2026-07-11T08:30:05", "2026-07-11T08:30:05+0000",
                           "2026-07-11T08:30:05.Z", "2026-02-30T00:00:00Z", "2026-13-01T00:00:00Z",
                           "2026-07-11T24:00:00Z", "2026-07-11T08:60:00Z", "2026-07-11T08:30:05Z ",
                           "26-07-11T08:30:05Z", "2026-07-11T08:30:05+24:00", "yesterday"}) {
    // A missing offset, one without a colon, a dot without digits and a trailing space are
    // refused, as are dates and times out of range.
    auto read = parse_rfc3339(text);
    ASSERT_FALSE(read.has_value()) << text;
    // The message has to quote the refused text, even when it is empty.
    EXPECT_THAT(read.error(), ::testing::HasSubstr("\"" + std::string(text) + "\"")) << text;
  }
}

}  // namespace
}  // namespace kavro::util
