// Random patterns against PCRE2. A grammar builds patterns from the pieces that fool a reader of
// pattern text (escapes such as \c that take one more character, classes, POSIX names, \Q...\E,
// comments, (?x)) around refused constructs, and knows of each pattern whether a refused
// construct works in it; every pattern PCRE2 compiles must be refused exactly when one does.
//
// KAVRO_PATTERN_FUZZ=<count> sets how many patterns are made (20,000 by default) and
// KAVRO_PATTERN_FUZZ_SEED=<n> the seed. With KAVRO_PCRE2TEST=<path of pcre2test>, every
// accepted pattern, together with as many patterns of random characters, is also handed to
// pcre2test, whose listing of the compiled code must hold no assertion, reference, recursion,
// condition, callout or verb.
#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "rules/pattern.hpp"

namespace kavro::rules {
namespace {

bool pcre2_compiles(const std::string& pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C, &error,
                    &offset, nullptr);
  pcre2_code_free(code);
  return code != nullptr;
}

size_t env_number(const char* name, size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// Refused constructs, written where PCRE2 reads them as such.
const std::vector<std::string> kConstructs = {
    "(?=a)",
    "(?!b)",
    "(?<=a)",
    "(?<!b)",
    "(?*a)",
    "(?<*a)",
    "(*pla:a)",
    "(*nla:b)",
    "(*plb:a)",
    "(*nlb:b)",
    "(*napla:a)",
    "(*naplb:a)",
    "(*positive_lookahead:a)",
    "(*non_atomic_positive_lookbehind:a)",
    "\\K",
    "\\1",
    "\\g1",
    "\\g{1}",
    "\\g{-1}",
    "\\k<g1>",
    "\\k'g1'",
    "\\k{g1}",
    "\\g{g1}",
    "(?P=g1)",
    "(?R)",
    "(?1)",
    "(?-1)",
    "(?+1)",
    "(?&g1)",
    "(?P>g1)",
    "\\g<1>",
    "\\g'1'",
    "\\g<g1>",
    "(?(1)a|b)",
    "(?(<g1>)a)",
    "(?(R)a)",
    "(?(R1)a)",
    "(?(DEFINE)a)",
    "(?(?=a)a|b)",
    "(?(VERSION>=10)a)",
    "(?C)",
    "(?C1)",
    "(?C255)",
    "(?C'x')",
    "(?C{x})",
    "(*SKIP)",
    "(*PRUNE)",
    "(*COMMIT)",
    "(*THEN)",
    "(*F)",
    "(*ACCEPT)",
    "(*MARK:x)",
    "(*:x)",
    "(*SKIP:x)",
};
// Characters a construct's text is made of, and the traps: what follows \c, what a class holds.
constexpr std::string_view kControlled = "\\[]()#?:|*QEx a=<!{}'";
// (No "^": first in a class it would negate it.)
constexpr std::string_view kClassChars = "ab()?=!<*#|{}&:'.$+PRCK";
constexpr std::string_view kLetters = "abxyz";

class Generator {
 public:
  explicit Generator(uint64_t seed) : random_(seed) {}

  // A pattern, and whether a refused construct works in it.
  std::pair<std::string, bool> pattern() {
    text_.clear();
    live_ = false;
    extended_ = false;
    // Numbered and named references need a group to refer to.
    if (chance(0.5)) text_ += "(?<g1>a)";
    sequence(0);
    if (chance(0.05)) text_ += "\\Q" + inert_text("\\E");  // quoted up to the end
    // pcre2test reads a final backslash as escaping its delimiter.
    if (!text_.empty() && text_.back() == '\\') text_ += 'a';
    return {text_, live_};
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<>(0, 1)(random_) < p; }
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  char pick(std::string_view from) { return from[below(from.size())]; }
  const std::string& construct() { return kConstructs[below(kConstructs.size())]; }

  // Text with no `forbidden` in it: a construct's text, letters or trap characters.
  std::string inert_text(std::string_view forbidden) {
    std::string text;
    const size_t parts = 1 + below(3);
    for (size_t i = 0; i < parts; ++i) {
      text += chance(0.6) ? construct() : std::string(1, pick(kControlled));
    }
    std::string clean;
    for (const char c : text) {
      clean += c;
      if (clean.ends_with(forbidden)) clean.resize(clean.size() - forbidden.size());
    }
    return clean;
  }

  void sequence(int depth) {
    const size_t pieces = 1 + below(depth == 0 ? 6 : 3);
    for (size_t i = 0; i < pieces; ++i) piece(depth);
  }

  void quantifier() {
    static const std::vector<std::string> kQuantifiers = {"?",     "*",  "+",  "{2}",  "{0}",
                                                          "{1,3}", "??", "*+", "{0,1}"};
    if (chance(0.25)) text_ += kQuantifiers[below(kQuantifiers.size())];
  }

  void piece(int depth) {
    switch (below(depth < 3 ? 13 : 10)) {
      case 0:
        text_ += pick(kLetters);
        quantifier();
        break;
      case 1:  // \c takes exactly one more character, whatever it is
        text_ += "\\c";
        text_ += pick(kControlled);
        quantifier();
        break;
      case 2:  // an escaped character
        text_ += '\\';
        text_ += pick("()[]?*\\#:|{.");
        quantifier();
        break;
      case 3:
        character_class();
        quantifier();
        break;
      case 4:
        text_ += "\\Q" + inert_text("\\E") + "\\E";
        break;
      case 5:
        text_ += "(?#" + inert_text(")") + ")";
        break;
      case 6:
        if (extended_) {
          text_ += (chance(0.5) ? "#" : " #") + inert_text("\n") + "\n";
        } else {
          text_ += '#';  // a character while (?x) is off
        }
        break;
      case 7:
        option_setting();
        break;
      case 8:
      case 9:
        live_ = true;
        text_ += construct();
        quantifier();
        break;
      default:
        group(depth);
        quantifier();
        break;
    }
  }

  void option_setting() {
    static const std::vector<std::pair<std::string, bool>> kSettings = {
        {"(?x)", true}, {"(?-x)", false}, {"(?i)", false}, {"(?x-s)", true}, {"(?^i)", false}};
    const auto& [text, sets_extended] = kSettings[below(kSettings.size())];
    text_ += text;
    // None of them turns caseless matching off, which pcre2test's listing relies on below.
    extended_ = sets_extended || (extended_ && text == "(?i)");
  }

  void group(int depth) {
    static const std::vector<std::string> kOpenings = {"(",   "(?:", "(?<g2>", "(?'g3'", "(?P<g4>",
                                                       "(?|", "(?>", "(?i:",   "(?x:",   "(?-x:"};
    const std::string& opening = kOpenings[below(kOpenings.size())];
    const bool outer = extended_;
    text_ += opening;
    if (opening == "(?x:") extended_ = true;
    if (opening == "(?-x:") extended_ = false;
    sequence(depth + 1);
    if (chance(0.3)) {
      text_ += '|';
      sequence(depth + 1);
    }
    text_ += ')';
    extended_ = outer;  // a setting inside a group ends with it
  }

  // A class whose end lies where PCRE2 puts it. A raw "[" followed by ":", "." or "=" opens a
  // POSIX name only when the same character and a "]" follow before any other "]": a class with
  // such a "[" holds no POSIX name, and no ":]", ".]" or "=]" at all.
  void character_class() {
    std::vector<std::string> members;
    const size_t count = 1 + below(5);
    for (size_t i = 0; i < count; ++i) {
      switch (below(9)) {
        case 0:
          members.emplace_back(1, pick(kClassChars));
          break;
        case 1:
          members.push_back(std::string("\\c") + pick(kControlled));
          break;
        case 2:
          members.push_back("\\Q" + inert_text("\\E") + "\\E");
          break;
        case 3:
          members.push_back(std::string("[") + pick(":.=") + pick(kLetters));
          break;
        case 4:
          members.emplace_back("[:alpha:]");
          break;
        case 5:
          members.push_back(construct());
          break;
        case 6:
          members.emplace_back(chance(0.5) ? "\\]" : "\\\\");
          break;
        case 7:
          members.emplace_back("[");
          break;
        default:
          members.emplace_back(1, pick(kLetters));
          break;
      }
    }
    bool opener = false;
    for (size_t i = 0; i < members.size(); ++i) {
      const std::string_view next =
          i + 1 < members.size() ? std::string_view(members[i + 1]) : std::string_view();
      if ((members[i] == "[" && !next.empty() &&
           std::string_view(":.=").find(next[0]) != std::string_view::npos) ||
          (members[i].size() == 3 && members[i][0] == '[' && members[i] != "[:alpha:]")) {
        opener = true;
      }
    }
    std::string text;
    for (const auto& member : members) text += member == "[:alpha:]" && opener ? "\\d" : member;
    if (opener) {
      for (const char* closing : {":]", ".]", "=]"}) {
        for (size_t at = text.find(closing); at != std::string::npos; at = text.find(closing)) {
          text.erase(at, 1);
        }
      }
      if (std::string_view(":.=").find(text.back()) != std::string_view::npos) text += 'a';
    }
    text_ += chance(0.2) ? "[^" : "[";
    if (chance(0.15)) text_ += ']';  // a "]" first is a member
    text_ += text + "]";
  }

  std::mt19937_64 random_;
  std::string text_;
  bool live_ = false;
  bool extended_ = false;
};

// A pattern of random characters from those that make up constructs and their traps.
std::string noise(std::mt19937_64& random) {
  constexpr std::string_view kAlphabet = "()[]\\?*:=!<>#|QEcxKgkRPC1a-^'{}&\n ";
  std::string text;
  const size_t length = 1 + std::uniform_int_distribution<size_t>(0, 24)(random);
  for (size_t i = 0; i < length; ++i) {
    text += kAlphabet[std::uniform_int_distribution<size_t>(0, kAlphabet.size() - 1)(random)];
  }
  if (text.back() == '\\') text += 'a';
  return text;
}

// Lines of a pcre2test code listing that show a refused construct.
bool refused_line(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || (line.front() >= '0' && line.front() <= '9'))) {
    line.remove_prefix(1);
  }
  for (const std::string_view head :
       {"Assert", "Non-atomic assert", "Reverse", "Recurse", "Callout", "Cond"}) {
    if (line.starts_with(head)) return true;
  }
  if (line == "\\K") return true;
  for (const std::string_view verb :
       {"*MARK", "*THEN", "*FAIL", "*ACCEPT", "*PRUNE", "*COMMIT", "*SKIP"}) {
    if (line == verb || (line.starts_with(verb) && line.substr(verb.size()).starts_with(" "))) {
      return true;
    }
  }
  return line.starts_with("Max back reference");
}

// The patterns whose compiled code, as pcre2test lists it, holds a refused construct.
std::vector<std::string> listed_with_refused_code(const std::string& pcre2test,
                                                  const std::vector<std::string>& patterns) {
  char input_name[] = "/tmp/kavro-pattern-fuzz-XXXXXX";
  const int fd = mkstemp(input_name);
  if (fd < 0) return {"(could not write pcre2test input)"};
  close(fd);
  constexpr std::string_view kMark = "~zzmark~";
  {
    std::ofstream input(input_name);
    for (const auto& pattern : patterns) {
      // Caseless ("i"), so that a quoted "\K" is listed as "/i \K", unlike the construct.
      input << '~' << pattern << "~BIi,utf,ucp,dollar_endonly,never_backslash_c\n\n"
            << kMark << "\n\n";
    }
  }
  const std::string command = pcre2test + " -q " + input_name;
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::string> refused;
  if (pipe == nullptr) return {"(could not run pcre2test)"};
  std::string output;
  char buffer[65536];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  pclose(pipe);
  unlink(input_name);
  size_t index = 0;
  bool flagged = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line == kMark) {
      if (flagged && index < patterns.size()) refused.push_back(patterns[index]);
      ++index;
      flagged = false;
    } else if (refused_line(line)) {
      flagged = true;
    }
  }
  if (index != patterns.size())
    refused.push_back("(pcre2test listed " + std::to_string(index) + " of " +
                      std::to_string(patterns.size()) + ")");
  return refused;
}

TEST(PatternFuzz, RefusedExactlyWhenARefusedConstructWorks) {
  const size_t count = env_number("KAVRO_PATTERN_FUZZ", 20'000);
  const uint64_t seed = env_number("KAVRO_PATTERN_FUZZ_SEED", 19);
  Generator generator(seed);
  size_t compiled = 0;
  size_t live = 0;
  size_t accepted_live = 0;
  size_t refused_inert = 0;
  std::vector<std::string> accepted;
  for (size_t i = 0; i < count; ++i) {
    const auto [pattern, has_live] = generator.pattern();
    const bool refused = match_pattern(pattern, "ab") == PatternMatch::kInvalid;
    if (!pcre2_compiles(pattern)) {
      EXPECT_TRUE(refused) << pattern;
      continue;
    }
    ++compiled;
    if (has_live) ++live;
    if (has_live && !refused) {
      ++accepted_live;
      ADD_FAILURE() << "accepted although a refused construct works: " << pattern;
    }
    if (!has_live && refused) {
      ++refused_inert;
      ADD_FAILURE() << "refused although no refused construct works: " << pattern;
    }
    if (!refused) accepted.push_back(pattern);
  }
  std::printf(
      "[ fuzz     ] seed %llu: %zu patterns, %zu compile in PCRE2, %zu of them with a "
      "working refused construct; accepted with one: %zu, refused without one: %zu\n",
      static_cast<unsigned long long>(seed), count, compiled, live, accepted_live, refused_inert);

  const char* pcre2test = std::getenv("KAVRO_PCRE2TEST");
  if (pcre2test == nullptr || *pcre2test == '\0') return;
  std::mt19937_64 random(seed);
  size_t noise_accepted = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string pattern = noise(random);
    if (pattern.find('~') == std::string::npos &&
        match_pattern(pattern, "ab") != PatternMatch::kInvalid) {
      accepted.push_back(pattern);
      ++noise_accepted;
    }
  }
  const auto listed = listed_with_refused_code(pcre2test, accepted);
  for (const auto& pattern : listed) ADD_FAILURE() << "pcre2test lists refused code: " << pattern;
  std::printf(
      "[ fuzz     ] pcre2test: %zu accepted patterns listed (%zu of random characters), "
      "%zu with refused code\n",
      accepted.size(), noise_accepted, listed.size());
}

}  // namespace
}  // namespace kavro::rules
