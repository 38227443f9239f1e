#pragma once
// Rule name patterns: Perl-style regular expressions that know Unicode (\w, \d, \s and \b see
// letters, digits and spaces of every script; (?i) folds case by Unicode), searched unanchored
// in a file name. Look-around, back-references, recursion, conditions, callouts and control
// verbs are refused, judged on PCRE2's own reading of the pattern, and every search is bounded,
// so no pattern can make matching one name take long. Pattern texts are at most
// kMaxPatternLength bytes. Compiled patterns are kept by their text, within kCacheBytes; every
// function may be called on any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::rules {

enum class PatternMatch {
  kMatch,
  kNoMatch,
  kInvalid,     // does not compile, uses a refused construct or is too long
  kTooComplex,  // the search hit its step or depth bound before it could answer
};

// Longest pattern text, in bytes: a file name has at most 255, and a longer pattern makes the
// machine code, the cache and each search needlessly large.
inline constexpr size_t kMaxPatternLength = 4'096;
// Bytes the kept compiled patterns may take in all.
inline constexpr size_t kCacheBytes = 16 * 1024 * 1024;

PatternMatch match_pattern(const std::string& pattern, std::string_view text);

// Bytes the kept compiled patterns take now (texts, code and machine code).
size_t kept_pattern_bytes();

#ifdef KAVRO_TEST_HOOKS
// Compiles every pattern from now on without machine code, as on a system that forbids it
// (the interpreter and its own bounds then do every search), or with it again; forgets the
// kept patterns.
void use_machine_code_for_tests(bool allowed);
#endif

}  // namespace kavro::rules
