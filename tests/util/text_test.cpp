/*
 * Feeds tables of byte strings to the UTF-8 check, the lossy conversion, lower-casing, trimming
 * and log escaping, and compares the results byte for byte. The tests share no data, but the
 * lower-case test changes the C locale of the whole process and sets it to "C" before it ends.
 * Ill-formed inputs are spelled as raw byte escapes, because they cannot be written as text.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace kavro::util {
namespace {

TEST(Utf8, StrictCheckAndLossyConversion) {
  // U+FFFD in UTF-8. A sequence that starts well and is cut short, E6 97, yields one of them,
  // while in C0 AF or ED A0 80 each byte yields its own.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain.txt", true, "plain.txt"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", true, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},                        // overlong "/"
      {"\xED\xA0\x80", false, fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xE6\x97", false, fffd},                               // truncated: one replacement
      {"\xE6\x97x", false, fffd + "x"},
      {"\xF0\x9F\x98", false, fffd},
      {std::string("nul\0ok", 6), true, std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy) << c.bytes;
    // The converted text must pass the strict check for the ill-formed rows too.
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.bytes)));
  }
}

TEST(LowerCase, UsesUnicodeRulesWhateverTheLocale) {
  const struct {
    std::string text;
    std::string lower;
  } cases[] = {
      {"JPG", "jpg"},
      {"MiXeD.Ext", "mixed.ext"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"I", "i"},                                  // not dotless ı (Turkish)
      {"\xC4\xB0", "i\xCC\x87"},                   // İ: root-locale full mapping
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  // A Turkish locale must not change the result (skipped silently when not installed).
  std::setlocale(LC_ALL, "tr_TR.UTF-8");
  // The row "I" is the one Turkish rules would spoil, since they map it to ı.
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
  // A failed EXPECT_EQ does not leave the function, so this line still runs and later tests do not
  // inherit the Turkish locale.
  std::setlocale(LC_ALL, "C");
}

TEST(Trim, UnicodeAndAsciiWhiteSpace) {
  const struct {
    std::string text;
    std::string unicode;
    std::string ascii;
  } cases[] = {
      {"  jpg\t", "jpg", "jpg"},
      {"\r\n\v\fx y\n", "x y", "x y"},
      {"", "", ""},
      {" \t ", "", ""},
      {"\xC2\xA0png\xE2\x80\x83", "png", "\xC2\xA0png\xE2\x80\x83"},  // NBSP, em space
      {"\xE3\x80\x80"
       "a\xE2\x80\xA8",
       "a",
       "\xE3\x80\x80"
       "a\xE2\x80\xA8"},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // zero-width space stays
  };
  // NBSP, C2 A0, tells the two functions apart: the first removes it, the second must leave both
  // bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.text), c.unicode) << c.text;
    EXPECT_EQ(trim_ascii_white_space(c.text), c.ascii) << c.text;
  }
}

TEST(EscapeForLog, ControlBytesAndBrokenSequencesAreShownNotWritten) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL; without it the string would end after the five characters 08:00.
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"08:00", "08:00"},
      {"08:00\0"s, "08:00\\x00"},
      {"08:\r00", "08:\\r00"},
      {"a\nb\tc", "a\\nb\\tc"},
      {"\x1b[31m\x7f", "\\x1B[31m\\x7F"},
      {"back\\slash", "back\\\\slash"},
      {"\xC2\x85next line", "\\u0085next line"},  // C1 NEL
      {"a\xE2\x80\xA8"
       "b",
       "a\\u2028b"},  // line separator
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
      {"bad\xFF\xE6\x97", "bad\\xFF\\xE6\\x97"},  // a stray byte and a cut sequence
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.bytes), c.shown) << c.shown;
}

}  // namespace
}  // namespace kavro::util
