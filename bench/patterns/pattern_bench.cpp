// Rule pattern searches: microseconds per search of a pattern already kept by its text, of a
// pattern text seen for the first time (compiled, then searched), and milliseconds until a
// runaway pattern ("(a+)+$" against 250 'a' and a '!') is given up as too complex. Each figure
// is the median and range of three runs.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "rules/pattern.hpp"

namespace {

using kavro::rules::match_pattern;
using kavro::rules::PatternMatch;
using Clock = std::chrono::steady_clock;

// Microseconds per call of `call(i)` over `calls` calls.
double per_call_us(int calls, const std::function<void(int)>& call) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) call(i);
  const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
  return spent.count() / calls;
}

void print(const char* what, const char* unit, double scale, std::array<double, 3> runs) {
  std::sort(runs.begin(), runs.end());
  std::printf("%-44s %10.3f %s  (%.3f .. %.3f)\n", what, runs[1] * scale, unit, runs[0] * scale,
              runs[2] * scale);
}

int failures = 0;
void expect(PatternMatch got, PatternMatch wanted) {
  if (got != wanted) ++failures;
}

}  // namespace

int main() {
  const std::string name = "invoice-2024-0042 Übersicht.pdf";
  std::array<double, 3> cached{};
  std::array<double, 3> first{};
  std::array<double, 3> runaway{};
  int next_text = 0;
  for (int run = 0; run < 3; ++run) {
    cached[run] = per_call_us(200'000, [&](int) {
      expect(match_pattern(R"(^invoice-\d{4}-\d+\b)", name), PatternMatch::kMatch);
    });
    first[run] = per_call_us(20'000, [&](int) {
      const std::string text = R"(^invoice-\d{4}-\d+\b|never)" + std::to_string(next_text++);
      expect(match_pattern(text, name), PatternMatch::kMatch);
    });
    const std::string subject = std::string(250, 'a') + "!";
    runaway[run] = per_call_us(
        200, [&](int) { expect(match_pattern("(a+)+$", subject), PatternMatch::kTooComplex); });
  }
  std::printf("%-44s %10s\n", "rule pattern search", "median (range)");
  print("search, pattern kept by its text", "us", 1.0, cached);
  print("search, new pattern text (compile + search)", "us", 1.0, first);
  print("runaway pattern given up", "ms", 1e-3, runaway);
  if (failures != 0) {
    std::printf("%d searches gave an unexpected answer\n", failures);
    return 1;
  }
  return 0;
}
