// Rule pattern searches, measured on the matcher alone (rules::match_pattern, as the rule
// engine calls it for each rule with a pattern): microseconds per search of a pattern already
// kept by its text, of a pattern text seen for the first time (compiled, then searched), and
// milliseconds until a runaway pattern ("(a+)+$" against 250 'a' and a '!') is given up as too
// complex. Then the worst searches with long patterns and the memory of the kept patterns,
// each beside the baseline: the matcher as it was before texts were capped and the cache was
// bounded by bytes (PCRE2 called the same way, interpreter when the machine code cannot be
// made, 512 patterns kept whatever their size). Each figure is the median and range of three
// runs; each memory run is a process of its own.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rules/pattern.hpp"

namespace {

using kavro::rules::match_pattern;
using kavro::rules::PatternMatch;
using Clock = std::chrono::steady_clock;
using Runs = std::array<double, 3>;

// Microseconds per call of `call(i)` over `calls` calls.
double per_call_us(int calls, const std::function<void(int)>& call) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) call(i);
  const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
  return spent.count() / calls;
}

void print(const char* what, const char* unit, double scale, Runs runs) {
  std::sort(runs.begin(), runs.end());
  std::printf("%-58s %10.3f %s  (%.3f .. %.3f)\n", what, runs[1] * scale, unit, runs[0] * scale,
              runs[2] * scale);
}

void print_beside(const char* what, const char* unit, double scale, Runs before, Runs after) {
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  std::printf("%-58s %10.3f %s  (%.3f .. %.3f)  baseline %10.3f %s  (%.3f .. %.3f)\n", what,
              after[1] * scale, unit, after[0] * scale, after[2] * scale, before[1] * scale, unit,
              before[0] * scale, before[2] * scale);
}

int failures = 0;
void expect(PatternMatch got, PatternMatch wanted) {
  if (got != wanted) ++failures;
}

std::string repeated(std::string_view piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The matcher as it was: every text compiled, machine code where PCRE2 can make it, else the
// interpreter with its fixed step limit; compiled patterns kept until there were 512.
class BaselineMatcher {
 public:
  BaselineMatcher()
      : data_(pcre2_match_data_create(1, nullptr)), context_(pcre2_match_context_create(nullptr)) {
    pcre2_set_depth_limit(context_, 2'000);
    pcre2_set_heap_limit(context_, 4'096);
  }
  ~BaselineMatcher() {
    kept_.clear();
    pcre2_match_context_free(context_);
    pcre2_match_data_free(data_);
  }
  BaselineMatcher(const BaselineMatcher&) = delete;
  BaselineMatcher& operator=(const BaselineMatcher&) = delete;

  // Compiles and keeps `pattern` (the cache started over at 512 texts); answers its index.
  size_t keep(const std::string& pattern) {
    if (kept_.size() >= 512) kept_.clear();
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C,
                      &error, &offset, nullptr);
    const bool jit = code != nullptr && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    kept_.push_back(
        {std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>(code, pcre2_code_free), jit});
    return kept_.size() - 1;
  }

  int search(size_t index, std::string_view text) {
    const Kept& kept = kept_[index];
    if (!kept.code) return PCRE2_ERROR_NOMATCH;
    pcre2_set_match_limit(context_, kept.jit ? 500'000 : 100'000);
    return pcre2_match(kept.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       0, data_, context_);
  }

 private:
  struct Kept {
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code;
    bool jit;
  };
  std::vector<Kept> kept_;
  pcre2_match_data* data_;
  pcre2_match_context* context_;
};

// Resident memory of this process, in bytes.
double resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Growth of resident memory while `work` runs, in a child process of its own so that no run
// inherits what an earlier one left.
double growth_in_child(const std::function<void()>& work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const double before = resident_bytes();
    work();
    const double grown = resident_bytes() - before;
    if (write(pipe_fds[1], &grown, sizeof grown) != sizeof grown) _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  double grown = -1;
  if (child < 0 || read(pipe_fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(pipe_fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  if (grown < 0) ++failures;
  return grown;
}

// Distinct patterns of about `length` bytes that PCRE2 turns into large machine code.
std::string large_pattern(size_t length, int n) {
  const std::string tail = "-" + std::to_string(n) + "$";
  return repeated("\\w?", (length - tail.size()) / 3) + tail;
}

}  // namespace

int main() {
  std::printf("%-58s %10s\n", "rule pattern search (matcher alone)", "median (range)");
  // Memory of the kept patterns, first, while this process holds none: the 511 texts of 24 KB
  // that once took half a GiB, and 2,000 texts of the longest length accepted.
  struct Fill {
    const char* what;
    size_t length;
    int count;
  };
  for (const auto& [what, length, count] :
       {Fill{"memory, 511 patterns of 24 KB kept", 24'000, 511},
        Fill{"memory, 2,000 patterns of 4 KB kept", kavro::rules::kMaxPatternLength, 2'000}}) {
    Runs before{};
    Runs after{};
    for (int run = 0; run < 3; ++run) {
      before[run] = growth_in_child([&] {
        BaselineMatcher baseline;
        for (int i = 0; i < count; ++i)
          baseline.search(baseline.keep(large_pattern(length, i)), "a");
      });
      after[run] = growth_in_child([&] {
        for (int i = 0; i < count; ++i) match_pattern(large_pattern(length, i), "a");
      });
    }
    print_beside(what, "MiB", 1.0 / (1024 * 1024), before, after);
  }
  const std::string name = "invoice-2024-0042 Übersicht.pdf";
  const std::string longest_name(255, 'a');
  Runs cached{};
  Runs first{};
  Runs runaway{};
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
  print("search, pattern kept by its text", "us", 1.0, cached);
  print("search, new pattern text (compile + search)", "us", 1.0, first);
  print("runaway pattern given up", "ms", 1e-3, runaway);

  // The longest search: ".?" 30,000 times and "[\x00\x01]" against a 255-byte name, too long
  // for machine code. Then the longest text still accepted, and a short one whose repeats make
  // large code. Each first search of a text includes its compilation.
  struct Long {
    const char* what;
    std::string pattern;
    PatternMatch expected;
  };
  const std::vector<Long> long_patterns = {
      {"'.?' x 30,000", repeated(".?", 30'000) + "[\\x00\\x01]", PatternMatch::kInvalid},
      {"'.?' x 2,040 (longest accepted)", repeated(".?", 2'040) + "[\\x00\\x01]",
       PatternMatch::kTooComplex},
      {"'(?:.? x 10){400}'", "(?:" + repeated(".?", 10) + "){400}[\\x00\\x01]",
       PatternMatch::kTooComplex},
  };
  for (const auto& [what, pattern, expected] : long_patterns) {
    Runs before_first{};
    Runs before_kept{};
    Runs after_first{};
    Runs after_kept{};
    for (int run = 0; run < 3; ++run) {
      // A text of its own in each run, so that each first search compiles.
      const std::string text = pattern + "|" + repeated("q", static_cast<size_t>(run + 1));
      BaselineMatcher baseline;
      size_t kept = 0;
      before_first[run] =
          per_call_us(1, [&](int) { baseline.search(kept = baseline.keep(text), longest_name); });
      before_kept[run] = per_call_us(1, [&](int) { baseline.search(kept, longest_name); });
      after_first[run] =
          per_call_us(1, [&](int) { expect(match_pattern(text, longest_name), expected); });
      after_kept[run] =
          per_call_us(1, [&](int) { expect(match_pattern(text, longest_name), expected); });
    }
    print_beside(("worst search, " + std::string(what) + ", first").c_str(), "ms", 1e-3,
                 before_first, after_first);
    print_beside(("worst search, " + std::string(what) + ", kept").c_str(), "ms", 1e-3, before_kept,
                 after_kept);
  }

  if (failures != 0) {
    std::printf("%d searches or readings gave an unexpected answer\n", failures);
    return 1;
  }
  return 0;
}
