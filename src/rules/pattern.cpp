#include "rules/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kavro::rules {
namespace {

// Steps one search may take. Compiled code runs some 500,000 steps in about a millisecond; the
// interpreter (used only where the machine code cannot be made) is slower per step, so it gets
// fewer. A file name is at most 255 bytes: sound patterns need a tiny fraction of either.
constexpr uint32_t kCompiledStepLimit = 500'000;
constexpr uint32_t kInterpretedStepLimit = 100'000;
// Nesting of backtracking points (interpreter only) and its memory, in KiB.
constexpr uint32_t kDepthLimit = 2'000;
constexpr uint32_t kHeapLimitKiB = 4'096;
// Distinct pattern texts kept; past this the cache starts over (edited rules leave old texts).
constexpr size_t kCacheLimit = 512;

constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Past a character class that starts at `i` ('['); a class may hold ']' first, POSIX names
// such as [:alpha:] and \Q...\E.
size_t skip_class(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size()) {
    const char c = p[j];
    if (c == '\\') {
      if (j + 1 < p.size() && p[j + 1] == 'Q') {
        const size_t end = p.find("\\E", j + 2);
        if (end == std::string_view::npos) return p.size();
        j = end + 2;
      } else {
        j += 2;
      }
    } else if (c == '[' && j + 1 < p.size() &&
               (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
      const char kind[] = {p[j + 1], ']', '\0'};
      const size_t end = p.find(kind, j + 2);
      j = end == std::string_view::npos ? j + 1 : end + 2;
    } else if (c == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return p.size();
}

// Applies the option letters of "(?letters)" or "(?letters:" to `extended`; answers where the
// letters end, or npos when this is not an option setting.
size_t read_options(std::string_view p, size_t start, bool& extended) {
  bool unset = false;
  bool value = extended;
  size_t j = start;
  for (; j < p.size(); ++j) {
    const char c = p[j];
    if (c == ')' || c == ':') break;
    if (c == '^') {
      value = false;
    } else if (c == '-') {
      unset = true;
    } else if (c == 'x') {
      value = !unset;
    } else if (!std::isalpha(static_cast<unsigned char>(c))) {
      return std::string_view::npos;
    }
  }
  if (j >= p.size()) return std::string_view::npos;
  extended = value;
  return j;
}

// Constructs whose search cannot be bounded by the name's length alone, or that the rule
// syntax never had: look-around (also \K), references and recursion (\g, \k and the group
// forms), conditions, callouts and every "(*" verb or leading option. Numbered back-references
// such as \1 are left to the compiled pattern's own count.
bool uses_refused_construct(std::string_view p) {
  std::vector<bool> extended_stack;
  bool extended = false;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      const char e = p[i + 1];
      if (e == 'Q') {
        const size_t end = p.find("\\E", i + 2);
        if (end == std::string_view::npos) return false;
        i = end + 2;
        continue;
      }
      if (e == 'g' || e == 'k' || e == 'K') return true;
      i += 2;
      continue;
    }
    if (c == '[') {
      i = skip_class(p, i);
      continue;
    }
    if (extended && c == '#') {
      const size_t end = p.find('\n', i);
      i = end == std::string_view::npos ? p.size() : end + 1;
      continue;
    }
    if (c == ')') {
      if (!extended_stack.empty()) {
        extended = extended_stack.back();
        extended_stack.pop_back();
      }
      ++i;
      continue;
    }
    if (c != '(') {
      ++i;
      continue;
    }
    const char next = i + 1 < p.size() ? p[i + 1] : '\0';
    if (next == '*') return true;
    if (next != '?') {
      extended_stack.push_back(extended);
      ++i;
      continue;
    }
    const char kind = i + 2 < p.size() ? p[i + 2] : '\0';
    const char after = i + 3 < p.size() ? p[i + 3] : '\0';
    if (kind == '=' || kind == '!' || kind == 'R' || kind == '&' || kind == '(' || kind == 'C' ||
        kind == '+' || is_digit(kind)) {
      return true;
    }
    if (kind == '<' && (after == '=' || after == '!')) return true;
    if (kind == '-' && is_digit(after)) return true;
    if (kind == 'P' && (after == '>' || after == '=')) return true;
    if (kind == '#') {
      const size_t end = p.find(')', i);
      i = end == std::string_view::npos ? p.size() : end + 1;
      continue;
    }
    bool inner = extended;
    const size_t end = read_options(p, i + 2, inner);
    if (end != std::string_view::npos && p[end] == ')') {
      extended = inner;  // "(?x)" changes the rest of the enclosing group
      i = end + 1;
      continue;
    }
    extended_stack.push_back(extended);
    if (end != std::string_view::npos) {
      extended = inner;  // "(?x:...)" changes this group only
      i = end + 1;
    } else {
      i += 2;
    }
  }
  return false;
}

struct Compiled {
  explicit Compiled(pcre2_code* compiled) : code(compiled) {
    jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  }
  ~Compiled() { pcre2_code_free(code); }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  pcre2_code* code;
  bool jit = false;
};

// Absent when the pattern does not compile or uses a refused construct.
std::shared_ptr<const Compiled> compile(const std::string& pattern) {
  if (uses_refused_construct(pattern)) return nullptr;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   kCompileOptions, &error, &offset, nullptr);
  if (code == nullptr) return nullptr;
  auto compiled = std::make_shared<const Compiled>(code);
  uint32_t back_references = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_BACKREFMAX, &back_references) != 0 ||
      back_references != 0) {
    return nullptr;
  }
  return compiled;
}

// Compiled patterns by text, shared by every thread that matches (the processing thread, the
// scheduler and the event loop). `cache_mutex` guards `cache`; a compiled pattern itself is
// read-only once made, so a search runs outside the lock on its own shared reference.
std::mutex cache_mutex;
std::unordered_map<std::string, std::shared_ptr<const Compiled>> cache;

std::shared_ptr<const Compiled> cached(const std::string& pattern) {
  std::lock_guard lock(cache_mutex);
  if (auto found = cache.find(pattern); found != cache.end()) return found->second;
  if (cache.size() >= kCacheLimit) cache.clear();
  auto compiled = compile(pattern);
  cache.emplace(pattern, compiled);
  return compiled;
}

// Each thread searches with its own match data and limits.
struct SearchState {
  SearchState()
      : data(pcre2_match_data_create(1, nullptr)), context(pcre2_match_context_create(nullptr)) {
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
  }
  ~SearchState() {
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  SearchState(const SearchState&) = delete;
  SearchState& operator=(const SearchState&) = delete;

  pcre2_match_data* data;
  pcre2_match_context* context;
};

}  // namespace

PatternMatch match_pattern(const std::string& pattern, std::string_view text) {
  const auto compiled = cached(pattern);
  if (!compiled) return PatternMatch::kInvalid;
  thread_local SearchState state;
  if (state.data == nullptr || state.context == nullptr) return PatternMatch::kNoMatch;
  pcre2_set_match_limit(state.context, compiled->jit ? kCompiledStepLimit : kInterpretedStepLimit);
  const int result = pcre2_match(compiled->code, reinterpret_cast<PCRE2_SPTR>(text.data()),
                                 text.size(), 0, 0, state.data, state.context);
  if (result >= 0) return PatternMatch::kMatch;
  switch (result) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
      return PatternMatch::kTooComplex;
    default:
      return PatternMatch::kNoMatch;
  }
}

}  // namespace kavro::rules
