#include "rules/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavro::rules {
namespace {

// Steps one search may take. Compiled code runs some 500,000 steps in about a millisecond
// whatever the pattern's size. In the interpreter (used only where the machine code cannot be
// made) one step walks the pattern's code, so its cost grows with the code's size: the steps
// allowed shrink with the size, keeping steps × bytes under a bound worth about ten
// milliseconds. A file name is at most 255 bytes: sound patterns need a tiny fraction of either.
constexpr uint32_t kCompiledStepLimit = 500'000;
constexpr uint32_t kInterpretedStepLimit = 100'000;
constexpr uint64_t kInterpretedStepBytes = 12'000'000;
// Nesting of backtracking points (interpreter only) and its memory, in KiB.
constexpr uint32_t kDepthLimit = 2'000;
constexpr uint32_t kHeapLimitKiB = 4'096;
// Past kCacheBytes the cache starts over (edited rules leave old texts); a kept pattern of the
// longest text costs well under 1 MiB. Besides its text, code and machine code, one kept
// pattern costs its map node and shared holder.
constexpr size_t kEntryOverhead = 160;

constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;

// Whether patterns are turned into machine code (tests switch it off); guarded by `cache_mutex`,
// like the cache whose patterns it made.
bool machine_code_allowed = true;

// One item of the pattern as PCRE2 itself read it: where it starts and how far it reaches
// (up to the next item: its quantifier, white space and comments included).
struct Item {
  size_t start = 0;
  size_t length = 0;
  auto operator<=>(const Item&) const = default;
};

int collect_item(pcre2_callout_enumerate_block* block, void* items) {
  static_cast<std::vector<Item>*>(items)->push_back(
      {static_cast<size_t>(block->pattern_position), static_cast<size_t>(block->next_item_length)});
  return 0;
}

int count_callout(pcre2_callout_enumerate_block*, void* count) {
  ++*static_cast<size_t*>(count);
  return 0;
}

// Whether an item, read by PCRE2 as one, is none of the refused constructs. Only the item's
// head matters, and PCRE2 has already told where each item begins, so escapes such as "\c",
// quoted text, comments and character classes never hide or fake a head. A character class is
// one item and its contents are characters. A character quoted by \Q...\E is an item of its
// own, so its text never reaches the quoted characters after it ("(" quoted is followed within
// its item only by "\E" or a quantifier).
bool allowed_item(std::string_view item) {
  if (item.size() < 2) return true;
  if (item[0] == '\\') {
    // \g and \k are references and calls, \K moves the match's start (a look-behind in effect).
    // A numbered back-reference such as \1 is counted by PCRE2 itself (see below).
    return item[1] != 'g' && item[1] != 'k' && item[1] != 'K';
  }
  if (item[0] != '(') return true;
  // "(*": verbs and the long names of look-around, atomic groups and script runs.
  if (item[1] == '*') return false;
  if (item[1] != '?') return true;  // a capturing group
  // Of the "(?" forms only these are kept: non-capturing, branch-reset and atomic groups, named
  // groups and option settings. Everything else (look-around, references, recursion and
  // subroutine calls, conditions, callouts) is refused.
  if (item.size() < 3) return false;
  const char kind = item[2];
  if (kind == ':' || kind == '|' || kind == '>' || kind == '\'') return true;
  if (kind == 'P') return item.size() > 3 && item[3] == '<';
  if (kind == '<') return item.size() > 3 && item[3] != '=' && item[3] != '!' && item[3] != '*';
  for (size_t i = 2; i < item.size(); ++i) {
    const char c = item[i];
    if (c == ':' || c == ')') return true;
    if (std::string_view("imnsxJU^-").find(c) == std::string_view::npos) return false;
  }
  return false;
}

// Whether PCRE2, reading the pattern item by item, finds only allowed items. The pattern is
// compiled once more with a callout before every item that produces code, and the callouts give
// each item's place. Text between items produced no code (an option setting that changed
// nothing, an empty \Q\E, a comment), so nothing of it can act in a search.
bool reads_allowed_items(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* marked =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    kCompileOptions | PCRE2_AUTO_CALLOUT, &error, &offset, nullptr);
  if (marked == nullptr) return false;
  std::vector<Item> items;
  const int enumerated = pcre2_callout_enumerate(marked, collect_item, &items);
  pcre2_code_free(marked);
  if (enumerated != 0 || items.empty()) return false;
  // A group repeated a fixed number of times is compiled once per repeat: the same items again.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  // The last callout stands at the pattern's end; its length is not an item's (PCRE2 leaves
  // there the length of a final option setting that produced no code, such as "(?^)").
  if (items.back().start != pattern.size()) return false;
  items.back().length = 0;
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    const Item& item = items[i];
    // Items that overlap are not a reading this check understands.
    if (item.start + item.length > items[i + 1].start) return false;
    if (!allowed_item(pattern.substr(item.start, item.length))) return false;
  }
  return true;
}

struct Compiled {
  explicit Compiled(pcre2_code* compiled) : code(compiled) {
    if (machine_code_allowed) jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    size_t size = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size) == 0) code_bytes = size;
    if (jit && pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &size) == 0) machine_bytes = size;
    step_limit = kCompiledStepLimit;
    if (!jit) {
      step_limit = static_cast<uint32_t>(std::clamp<uint64_t>(
          kInterpretedStepBytes / std::max<size_t>(code_bytes, 1), 1, kInterpretedStepLimit));
    }
  }
  ~Compiled() { pcre2_code_free(code); }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  pcre2_code* code;
  bool jit = false;
  size_t code_bytes = 0;
  size_t machine_bytes = 0;
  uint32_t step_limit = 0;
};

// Absent when the pattern does not compile or uses a refused construct.
std::shared_ptr<const Compiled> compile(const std::string& pattern) {
  // Options at the very start, such as (*LIMIT_MATCH=...) or (*NO_JIT), are read before the
  // first item; every one is refused, as are the verbs written the same way.
  if (pattern.starts_with("(*")) return nullptr;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   kCompileOptions, &error, &offset, nullptr);
  if (code == nullptr) return nullptr;
  uint32_t back_references = 0;
  size_t callouts = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_BACKREFMAX, &back_references) != 0 ||
      back_references != 0 || pcre2_callout_enumerate(code, count_callout, &callouts) != 0 ||
      callouts != 0 || !reads_allowed_items(pattern)) {
    pcre2_code_free(code);
    return nullptr;
  }
  return std::make_shared<const Compiled>(code);
}

size_t cost(const std::string& pattern, const std::shared_ptr<const Compiled>& compiled) {
  size_t bytes = kEntryOverhead + pattern.size();
  if (compiled) bytes += sizeof(Compiled) + compiled->code_bytes + compiled->machine_bytes;
  return bytes;
}

// Compiled patterns by text, shared by every thread that matches (the processing thread, the
// scheduler and the event loop). `cache_mutex` guards `cache` and `cache_bytes`; a compiled
// pattern itself is read-only once made, so a search runs outside the lock on its own shared
// reference.
std::mutex cache_mutex;
std::unordered_map<std::string, std::shared_ptr<const Compiled>> cache;
size_t cache_bytes = 0;

void clear_cache_locked() {
  cache.clear();
  cache_bytes = 0;
  // Machine code lives in blocks of its own that PCRE2 keeps for later patterns; hand the
  // empty ones back.
  pcre2_jit_free_unused_memory(nullptr);
}

std::shared_ptr<const Compiled> cached(const std::string& pattern) {
  std::lock_guard lock(cache_mutex);
  if (auto found = cache.find(pattern); found != cache.end()) return found->second;
  auto compiled = compile(pattern);
  const size_t bytes = cost(pattern, compiled);
  if (cache_bytes + bytes > kCacheBytes) clear_cache_locked();
  cache.emplace(pattern, compiled);
  cache_bytes += bytes;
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
  // Refused before the cache, so that no long text is kept even as a refusal.
  if (pattern.size() > kMaxPatternLength) return PatternMatch::kInvalid;
  const auto compiled = cached(pattern);
  if (!compiled) return PatternMatch::kInvalid;
  thread_local SearchState state;
  if (state.data == nullptr || state.context == nullptr) return PatternMatch::kNoMatch;
  pcre2_set_match_limit(state.context, compiled->step_limit);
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

size_t kept_pattern_bytes() {
  std::lock_guard lock(cache_mutex);
  return cache_bytes;
}

#ifdef KAVRO_TEST_HOOKS
void use_machine_code_for_tests(bool allowed) {
  std::lock_guard lock(cache_mutex);
  machine_code_allowed = allowed;
  clear_cache_locked();
}
#endif

}  // namespace kavro::rules
