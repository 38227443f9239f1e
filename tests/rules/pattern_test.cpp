#include "rules/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kavro::rules {
namespace {

struct Case {
  std::string pattern;
  std::string text;
  PatternMatch expected;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(match_pattern(c.pattern, c.text), c.expected)
        << "pattern " << c.pattern << " on " << c.text;
  }
}

constexpr auto kMatch = PatternMatch::kMatch;
constexpr auto kNoMatch = PatternMatch::kNoMatch;
constexpr auto kInvalid = PatternMatch::kInvalid;
constexpr auto kTooComplex = PatternMatch::kTooComplex;

// Whether PCRE2 itself, with the options rule patterns use, compiles `pattern`: what a refused
// construct must do for its refusal to mean anything.
bool pcre2_compiles(const std::string& pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  pcre2_code_free(code);
  return code != nullptr;
}

std::string repeated(std::string_view piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(RulePattern, ClassesAndBoundariesKnowEveryScript) {
  expect_cases({
      {R"(^\w+\.txt$)", "über.txt", kMatch},
      {R"(^\w+\.txt$)", "日本語.txt", kMatch},
      {R"(^\w+\.txt$)", "a b.txt", kNoMatch},
      {R"(\d)", "report ٣.pdf", kMatch},
      {R"(^\D+$)", "report ٣.pdf", kNoMatch},
      {R"(\s)", "a\u00a0b.pdf", kMatch},
      {R"(\s)", "a\u3000b.pdf", kMatch},
      {R"(\bber)", "über.txt", kNoMatch},
      {R"(\bber)", "ber.txt", kMatch},
      {R"(\bber)", "ü-ber.txt", kMatch},
      {R"(^[[:alpha:]]+\.pdf$)", "résumé.pdf", kMatch},
      {R"(^\pL+\.pdf$)", "résumé.pdf", kMatch},
      {R"(^.{4}$)", "日本語x", kMatch},
  });
}

TEST(RulePattern, FlagsGroupsAndAnchors) {
  expect_cases({
      {"(?i)ÜBER", "über.txt", kMatch},
      {"(?i)σ", "Σ.txt", kMatch},
      {"ÜBER", "über.txt", kNoMatch},
      {"(?i:inv)OICE", "INVOICE.pdf", kMatch},
      {"(?i:inv)OICE", "invoice.pdf", kNoMatch},
      {"(?x) ^ inv \\d+  # the invoice number\n \\.pdf $", "inv42.pdf", kMatch},
      {"(?x) ^ inv \\d+ \\.pdf $", "inv 42.pdf", kNoMatch},
      {"(?<year>\\d{4})-\\d\\d", "scan 2024-05.png", kMatch},
      {"(?P<year>\\d{4})", "scan 2024.png", kMatch},
      {"(?>a+)b", "aaab", kMatch},
      {"inv", "my-invoice.pdf", kMatch},
      {"^inv", "my-invoice.pdf", kNoMatch},
      // "$" is the name's end only, never before a final line feed.
      {"txt$", "a.txt\n", kNoMatch},
      {"txt$", "a.txt", kMatch},
      {"(?m)txt$", "a.txt\nb", kMatch},
      {"\\Atxt\\z", "txt", kMatch},
  });
}

TEST(RulePattern, UnboundedConstructsDoNotCompile) {
  expect_cases({
      {"a(?=b)", "ab", kInvalid},
      {"a(?!b)", "ac", kInvalid},
      {"(?<=a)b", "ab", kInvalid},
      {"(?<!a)b", "cb", kInvalid},
      {"(*pla:a)", "a", kInvalid},
      {"a\\Kb", "ab", kInvalid},
      {"(a)\\1", "aa", kInvalid},
      {"(a)\\g1", "aa", kInvalid},
      {"(a)\\g{-1}", "aa", kInvalid},
      {"(?<n>a)\\k<n>", "aa", kInvalid},
      {"(?P<n>a)(?P=n)", "aa", kInvalid},
      {"(a|b(?1))", "ba", kInvalid},
      {"(a(?-1)?)", "a", kInvalid},
      {"(a(?+1))(b)", "ab", kInvalid},
      {"a(?R)?", "a", kInvalid},
      {"(?<n>a)(?&n)", "aa", kInvalid},
      {"(?P<n>a)(?P>n)", "aa", kInvalid},
      {"(a)\\g<1>", "aa", kInvalid},
      {"(a)?(?(1)b|c)", "c", kInvalid},
      {"(?C1)a", "a", kInvalid},
      {"(*SKIP)a", "a", kInvalid},
      {"(*UTF)a", "a", kInvalid},
      {"(*LIMIT_MATCH=99999999)a", "a", kInvalid},
      {"a\\Cb", "ab", kInvalid},
      {"(?x:a)#(?=b)", "a#b", kInvalid},
      {"[", "[", kInvalid},
      {"\xff", "\xff", kInvalid},
  });
}

// Every refused construct, each in the spellings PCRE2 knows. Each entry compiles in PCRE2
// as it stands.
const std::vector<std::string> kRefusedConstructs = {
    // look-ahead and look-behind, atomic and not, short and long names, and \K
    "(?=a)",
    "(?!b)",
    "(?<=a)",
    "(?<!b)",
    "(?*a)",
    "(?<*a)",
    "(*pla:a)",
    "(*positive_lookahead:a)",
    "(*nla:b)",
    "(*negative_lookahead:b)",
    "(*plb:a)",
    "(*positive_lookbehind:a)",
    "(*nlb:b)",
    "(*negative_lookbehind:b)",
    "(*napla:a)",
    "(*non_atomic_positive_lookahead:a)",
    "(*naplb:a)",
    "(*non_atomic_positive_lookbehind:a)",
    "a\\Kb",
    // back-references
    "(a)\\1",
    "(a)\\g1",
    "(a)\\g{1}",
    "(a)\\g{-1}",
    "(a)\\g-1",
    "(?<n>a)\\k<n>",
    "(?<n>a)\\k'n'",
    "(?<n>a)\\k{n}",
    "(?<n>a)\\g{n}",
    "(?P<n>a)(?P=n)",
    "(a)(?i)\\1",
    "(a)\\8(b)(c)(d)(e)(f)(g)(h)",
    "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10",
    // recursion and subroutine calls
    "a(?R)?",
    "a(?0)?",
    "(a(?1)?)",
    "(a(?-1)?)",
    "(?+1)(a)",
    "(?<n>a)(?&n)",
    "(?P<n>a)(?P>n)",
    "(a)\\g<1>",
    "(a)\\g'1'",
    "(?<n>a)\\g<n>",
    "(?<n>a)\\g'n'",
    "(a)\\g<-1>",
    "\\g<+1>(a)",
    // conditions
    "(a)?(?(1)b|c)",
    "(?<n>a)?(?(<n>)b|c)",
    "(?<n>a)?(?('n')b|c)",
    "(?<n>a)?(?(n)b|c)",
    "(?(R)a|b)",
    "(a)(?(R1)a|b)",
    "(?(R&n)a|b)(?<n>c)",
    "(?(DEFINE)(?<d>a))b",
    "(?(?=a)a|b)",
    "(?(?<!a)b|c)",
    "(?(VERSION>=10)a|b)",
    // callouts
    "(?C)a",
    "(?C1)a",
    "(?C255)a",
    "(?C'x')a",
    "(?C{x})a",
    "(?C\"x\")a",
    "(?C`x`)a",
    // verbs
    "(*SKIP)a",
    "(*PRUNE)a",
    "(*COMMIT)a",
    "(*THEN)a",
    "(*FAIL)|a",
    "(*F)|a",
    "a(*ACCEPT)",
    "(*MARK:x)a",
    "(*:x)a",
    "(*SKIP:x)a",
    "(*THEN:x)a",
    "(*PRUNE:x)a",
    "(*atomic:a)",
    "(*sr:a)",
    "(*asr:a)",
};

// Text before and after a construct that leaves it working in PCRE2's reading, though a
// reader that gets an escape, a class or a comment wrong sees it swallowed.
struct Wrapper {
  const char* before;
  const char* after;
};
const std::vector<Wrapper> kLiveWrappers = {
    {"", ""},
    {"x", ""},
    {"\\c\\", ""},        // \c takes the backslash: the construct follows
    {"\\c\\\\\\", ""},    // \c\ then \\ (a backslash): not an escape of what follows
    {"(?:\\c[|", "|])"},  // \c[ is one character, no class
    {"(?:\\c]|", ")"},    // \c] likewise
    {"[\\c\\]", "]"},     // in a class \c\ is one character; the first ] ends it
    {"[[:x]", ":]]"},     // no POSIX class: a ] comes before the :]
    {"[[:x]", ""},
    {"[[.x]", ".]]"},
    {"[[=x]", "=]]"},
    {"[]a]", ""},  // a ] first in a class is a member
    {"[^]a]", ""},
    {"[\\]]", ""},
    {"[\\Q]\\E]", ""},  // quoted ] inside a class
    {"\\Q\\E", ""},
    {"\\Qab\\E", ""},
    {"(?#c)", ""},
    {"(?#\\)", ""},  // a comment ends at the first ), escaped or not
    {"(?x) ", " "},
    {"(?x)\\c#", ""},  // \c# is one character, not a comment
    {"(?x)# c\n", ""},
    {"(?x:a)#", ""},  // x ended with its group: # is a character
    {"(?x)(?-x)#", ""},
    {"a|", ""},
    {"(?i:", ")"},
    {"(?|", "|b)"},
    {"(?>", ")"},
    {"(", ")"},
    {"(?<g>", ")"},
    {"(?'g'", ")"},
    {"\\\\", ""},
    {"\\(", ""},
    {"[(]", ""},
};

TEST(RulePattern, EveryRefusedConstructIsRefusedWhereverPcre2ReadsIt) {
  for (const auto& construct : kRefusedConstructs) {
    ASSERT_TRUE(pcre2_compiles(construct)) << construct;
    for (const auto& wrapper : kLiveWrappers) {
      const std::string pattern = wrapper.before + construct + wrapper.after;
      EXPECT_EQ(match_pattern(pattern, "aab"), kInvalid) << pattern;
    }
  }
  // The forms that got through before, as they were written.
  expect_cases({
      {"(?*xy)x", "xy", kInvalid},
      {"(?<*a)b", "ab", kInvalid},
      {"[[:x](?=:):]]", "x:", kInvalid},
      {"[[:x](?!y):]]", "x:", kInvalid},
      {"[[:q](?<=q):]]", "q:", kInvalid},
      {"[[:x](?R):]]", "x", kInvalid},
      {"\\c\\(?=a)",
       "\x1c"
       "a",
       kInvalid},
      {"(?:\\c[|(?<=x)y|])", "xy", kInvalid},
      {"\\c\\(?R)", "\x1c", kInvalid},
      {"\\c\\\\K", "\x1c", kInvalid},
      {"\\c\\(*pla:a)",
       "\x1c"
       "a",
       kInvalid},
      {"[\\c\\](?=a)]",
       "\x1c"
       "a]",
       kInvalid},
      {"(?x)\\c#(?=a)",
       "\x63"
       "a",
       kInvalid},
      {"(*UTF)a", "a", kInvalid},
      {"(*NO_JIT)a", "a", kInvalid},
      {"(*LIMIT_MATCH=1000000000)a", "a", kInvalid},
      {"(*CR)(*LF)a", "a", kInvalid},
      {"(*NOTEMPTY)a", "a", kInvalid},
  });
}

// Where the text of a construct is only characters: in a class, quoted, escaped or in a
// comment. Such a pattern matches as PCRE2 reads it (or, where PCRE2 refuses it, as in "[\K]",
// does not compile).
TEST(RulePattern, TheTextOfARefusedConstructIsOnlyCharactersInAClassQuotedOrInAComment) {
  for (const auto& construct : kRefusedConstructs) {
    std::string escaped;
    for (const char c : construct) {
      if (!std::isalnum(static_cast<unsigned char>(c))) escaped += '\\';
      escaped += c;
    }
    std::string uncommented = construct;
    std::erase(uncommented, '\n');
    const std::vector<std::string> inert = {
        "[" + construct + "]",
        "[^" + construct + "]",
        "[[:alpha:]" + construct + "]",
        "[\\c\\\\" + construct + "]",
        "\\Q" + construct + "\\E",
        "\\Q" + construct,
        "[\\Q" + construct + "\\E]",
        escaped,
        "(?x)a#" + uncommented + "\n",
        "(?x)a #" + uncommented,
        "(?x:(?-x:\\ )#" + uncommented + "\n)",
    };
    for (const auto& pattern : inert) {
      const auto expected = pcre2_compiles(pattern) ? kMatch : kInvalid;
      EXPECT_EQ(match_pattern(pattern, "a" + construct + " "), expected) << pattern;
    }
  }
}

TEST(RulePattern, LookAlikesOfRefusedConstructsStillMatch) {
  expect_cases({
      {"[(?=]", "?", kMatch},
      {"[]a(?=]+", "]", kMatch},
      {"[[:alpha:](?!]", "!", kMatch},
      {"\\(?=", "=", kMatch},
      {"\\Q(?=b)\\E", "a(?=b)", kMatch},
      {"(?x) a # (?=b) is a comment here\n", "a", kMatch},
      {"(?#(?=b)a", "a", kMatch},
      {"\\(\\*SKIP\\)", "(*SKIP)", kMatch},
      {"\\\\1", "\\1", kMatch},
  });
}

TEST(RulePattern, EverySearchIsBounded) {
  const std::string runaway = std::string(250, 'a') + "!";
  EXPECT_EQ(match_pattern("(a+)+$", runaway), PatternMatch::kTooComplex);
  EXPECT_EQ(match_pattern("(a|aa)+$", runaway), PatternMatch::kTooComplex);
  // The bound does not touch sound searches over the longest file name.
  const std::string longest = std::string(250, 'a') + ".txt";
  EXPECT_EQ(match_pattern("(a+)+\\.txt$", longest), kMatch);
  EXPECT_EQ(match_pattern("^.*a.*\\.txt$", longest), kMatch);
  EXPECT_EQ(match_pattern("^(\\w+\\s?)*$", "a b c"), kMatch);
}

TEST(RulePattern, APatternLongerThanTheLimitIsRefused) {
  const std::string longest = repeated("a?", kMaxPatternLength / 2);
  EXPECT_EQ(match_pattern(longest, "aab"), kMatch);
  EXPECT_EQ(match_pattern(longest + "b", "aab"), kInvalid);
  // One that took the interpreter four seconds per name: the machine code cannot be made for it.
  EXPECT_EQ(match_pattern(repeated(".?", 30'000) + "[\\x00\\x01]", std::string(255, 'a')),
            kInvalid);
}

// The longest patterns, and short ones whose repeats make large code, against the longest name:
// each search gives up within its bound, with machine code and with the interpreter alone (as on
// a system that forbids machine code), while sound long patterns still answer.
class LongPatterns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { use_machine_code_for_tests(GetParam()); }
  void TearDown() override { use_machine_code_for_tests(true); }
};

TEST_P(LongPatterns, EverySearchStaysBounded) {
  const std::string name(255, 'a');
  expect_cases({
      {repeated(".?", 2'040) + "[\\x00\\x01]", name, kTooComplex},
      {"(?:" + repeated(".?", 10) + "){400}[\\x00\\x01]", name, kTooComplex},
      {"(?:" + repeated(".?", 40) + "){100}[\\x00\\x01]", name, kTooComplex},
      {"(?:(a?)(b?)){300}[\\x00\\x01]", name, kTooComplex},
      {repeated("a?", 2'000) + "b", "aab", kMatch},
      {repeated("a?", 2'000) + "c", "aab", kNoMatch},
      {"^(?:" + repeated("x|", 100) + "a)+$", std::string(60, 'a'), kMatch},
      {"(?:invoice|receipt|" + repeated("q", 4'000) + ")-\\d+", "receipt-42.pdf", kMatch},
  });
}

INSTANTIATE_TEST_SUITE_P(RulePattern, LongPatterns, ::testing::Bool(), [](const auto& info) {
  return info.param ? "MachineCode" : "InterpreterOnly";
});

TEST(RulePattern, KeptPatternsStayWithinTheirBytes) {
  // Each of these compiles to some 250 KiB of machine code: 200 of them are three times the
  // bound. Each answer still belongs to its own pattern.
  for (int i = 0; i < 200; ++i) {
    const std::string pattern = repeated("\\w?+", 1'000) + "-" + std::to_string(i) + "$";
    EXPECT_EQ(match_pattern(pattern, "a-" + std::to_string(i)), kMatch) << i;
    EXPECT_EQ(match_pattern(pattern, "a-" + std::to_string(i + 1)), kNoMatch) << i;
    ASSERT_LE(kept_pattern_bytes(), kCacheBytes) << i;
  }
  EXPECT_GT(kept_pattern_bytes(), 0u);
}

TEST(RulePattern, TextThatIsNotUtf8NeverMatches) {
  EXPECT_EQ(match_pattern(".", "\xff"), kNoMatch);
  EXPECT_EQ(match_pattern("a", "a\xff"), kNoMatch);
}

TEST(RulePattern, ManyPatternsAndThreadsKeepTheirOwnAnswers) {
  // More distinct texts than the cache keeps, searched from several threads at once: each
  // answer must belong to its own pattern.
  constexpr int kPatterns = 1500;
  constexpr int kThreads = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kPatterns; ++i) {
          const int n = (i * 7 + t) % kPatterns;
          const std::string pattern = "^file-" + std::to_string(n) + "\\.txt$";
          if (match_pattern(pattern, "file-" + std::to_string(n) + ".txt") != kMatch) ++wrong;
          if (match_pattern(pattern, "file-" + std::to_string(n + 1) + ".txt") != kNoMatch) {
            ++wrong;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kavro::rules
