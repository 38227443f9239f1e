#pragma once
// The shared values that the folder watcher, its threads and the commands hold together. Each is
// reference-counted and guarded by its own mutex; a holder locks it for a short section only.
//
// Lock contract:
// - Every mutex here is taken alone: never two of these at once, and never while the database
//   connection is held, except `RecentMoves`, which may come after the connection (order:
//   AppState watcher lock -> database connection -> recent moves). The undo commands take it
//   alone, between their statements, while the file moves back.
// - No file-system work, database call, event emission or tooltip update happens under any of
//   these locks.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kavro::watcher {

// The watcher's time spans (grace period, the window after an undo, the passes) run on the
// monotonic clock; steady_clock is CLOCK_MONOTONIC on Linux.
using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

// A value and the mutex that guards it.
template <typename T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};

  template <typename Work>
  auto with(Work&& work) {
    std::lock_guard lock(mutex);
    return std::forward<Work>(work)(value);
  }
  template <typename Work>
  auto with(Work&& work) const {
    std::lock_guard lock(mutex);
    return std::forward<Work>(work)(value);
  }
};

// Paths (as text, invalid UTF-8 replaced by U+FFFD) that the undo commands moved back, to the
// monotonic instant of that move. The undo commands take the instant after the move succeeded,
// so that every event the move caused was read before it and is judged against it.
using RecentMovesMap = std::unordered_map<std::string, MonoInstant>;
using RecentMoves = Guarded<RecentMovesMap>;
using SharedRecentMoves = std::shared_ptr<RecentMoves>;

// The destination folder of the last organized batch, taken (read and cleared) by whoever opens
// it.
using PendingOpenFolder = Guarded<std::optional<std::string>>;
using SharedPendingOpenFolder = std::shared_ptr<PendingOpenFolder>;

inline SharedRecentMoves make_recent_moves() { return std::make_shared<RecentMoves>(); }
inline SharedPendingOpenFolder make_pending_open_folder() {
  return std::make_shared<PendingOpenFolder>();
}

// Records that the undo commands put `path_text` back at `instant`.
inline void record_undo_move(RecentMoves& moves, const std::string& path_text,
                             MonoInstant instant = MonoClock::now()) {
  moves.with([&](RecentMovesMap& map) { map[path_text] = instant; });
}

// Reads and clears the slot.
inline std::optional<std::string> take_pending_open_folder(PendingOpenFolder& slot) {
  return slot.with([](std::optional<std::string>& folder) {
    std::optional<std::string> taken = std::move(folder);
    folder.reset();
    return taken;
  });
}

}  // namespace kavro::watcher
