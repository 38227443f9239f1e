#pragma once
// Rule name patterns: Perl-style regular expressions that know Unicode (\w, \d, \s and \b see
// letters, digits and spaces of every script; (?i) folds case by Unicode), searched unanchored
// in a file name. Look-around, back-references, recursion, conditions and control verbs are
// refused, and every search is bounded, so no pattern can make matching one name take long.
// Compiled patterns are kept by their text; every function may be called on any thread.
#include <string>
#include <string_view>

namespace kavro::rules {

enum class PatternMatch {
  kMatch,
  kNoMatch,
  kInvalid,     // does not compile, or uses a refused construct
  kTooComplex,  // the search hit its step or depth bound before it could answer
};

PatternMatch match_pattern(const std::string& pattern, std::string_view text);

}  // namespace kavro::rules
