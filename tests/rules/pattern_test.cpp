#include "rules/pattern.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kavro::rules {
namespace {

struct Case {
  const char* pattern;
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
