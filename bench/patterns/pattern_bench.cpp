// Rule pattern searches, measured on the matcher alone (rules::match_pattern, as the rule
// engine calls it for each rule with a pattern), each beside the baseline: the matcher as it was
// before its refusal followed PCRE2's reading, texts were capped and the cache was bounded by
// bytes (PCRE2 called the same way, the interpreter with a fixed step limit where the machine
// code cannot be made, 512 patterns kept whatever their size). Microseconds per search of a
// pattern already kept by its text and of a text seen for the first time (compiled, then
// searched); milliseconds until a runaway pattern ("(a+)+$" against 250 'a' and a '!') is given
// up; the worst searches with long patterns against a 255-byte name; and the memory the kept
// patterns take. Each figure is the median and range of three runs; each memory run is a
// process of its own.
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
#include <mutex>
#include <string>
#include <unordered_map>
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
// interpreter with its fixed step limit; compiled patterns kept by their text under a lock
// until there were 512.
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

  int search(const std::string& pattern, std::string_view text) {
    const Kept* kept = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto found = kept_.find(pattern);
      if (found == kept_.end()) {
        if (kept_.size() >= 512) kept_.clear();
        found = kept_.emplace(pattern, compile(pattern)).first;
      }
      kept = &found->second;
    }
    if (!kept->code) return PCRE2_ERROR_NOMATCH;
    pcre2_set_match_limit(context_, kept->jit ? 500'000 : 100'000);
    return pcre2_match(kept->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       0, data_, context_);
  }

 private:
  struct Kept {
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code;
    bool jit;
  };

  static Kept compile(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C,
                      &error, &offset, nullptr);
    const bool jit = code != nullptr && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    return {std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>(code, pcre2_code_free), jit};
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;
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
        for (int i = 0; i < count; ++i) baseline.search(large_pattern(length, i), "a");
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
  Runs cached_before{};
  Runs first_before{};
  Runs runaway_before{};
  int next_text = 0;
  const std::string invoice = R"(^invoice-\d{4}-\d+\b)";
  const std::string runaway_name = std::string(250, 'a') + "!";
  for (int run = 0; run < 3; ++run) {
    BaselineMatcher baseline;
    cached_before[run] = per_call_us(200'000, [&](int) { baseline.search(invoice, name); });
    cached[run] = per_call_us(
        200'000, [&](int) { expect(match_pattern(invoice, name), PatternMatch::kMatch); });
    first_before[run] = per_call_us(20'000, [&](int) {
      baseline.search(invoice + "|never" + std::to_string(next_text++), name);
    });
    first[run] = per_call_us(20'000, [&](int) {
      expect(match_pattern(invoice + "|never" + std::to_string(next_text++), name),
             PatternMatch::kMatch);
    });
    runaway_before[run] = per_call_us(200, [&](int) { baseline.search("(a+)+$", runaway_name); });
    runaway[run] = per_call_us(200, [&](int) {
      expect(match_pattern("(a+)+$", runaway_name), PatternMatch::kTooComplex);
    });
  }
  print_beside("search, pattern kept by its text", "us", 1.0, cached_before, cached);
  print_beside("search, new pattern text (compile + search)", "us", 1.0, first_before, first);
  print_beside("runaway pattern given up", "ms", 1e-3, runaway_before, runaway);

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
      before_first[run] = per_call_us(1, [&](int) { baseline.search(text, longest_name); });
      before_kept[run] = per_call_us(1, [&](int) { baseline.search(text, longest_name); });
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
