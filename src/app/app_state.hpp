#pragma once
// The one value every command can reach: the folder watcher behind the AppState watcher lock,
// the map of recent undo moves, the pending folder slot and the scheduler.
//
// Lock contract: each of the four values has its own mutex; nothing locks AppState as a whole.
// The watcher lock comes before the database connection and before the watcher's inner values;
// the database connection comes before `recent_moves`; `pending_open_folder` and the
// scheduler's map are taken alone.
//
// In the application AppState is created once by start-up and never destroyed: its threads run
// until the process ends.
#include <memory>
#include <mutex>

#include "scheduler/scheduler.hpp"
#include "watcher/folder_watcher.hpp"
#include "watcher/shared_state.hpp"

namespace kavro::app {

// The folder watcher and the AppState watcher lock that guards it.
struct WatcherSlot {
  WatcherSlot(watcher::SharedRecentMoves recent_moves,
              watcher::SharedPendingOpenFolder pending_open_folder, watcher::TooltipUpdate tooltip)
      : watcher(std::move(recent_moves), std::move(pending_open_folder), std::move(tooltip)) {}

  std::mutex mutex;
  watcher::FolderWatcher watcher;
};

struct AppState {
  std::shared_ptr<WatcherSlot> watcher;
  watcher::SharedRecentMoves recent_moves;
  watcher::SharedPendingOpenFolder pending_open_folder;
  scheduler::Scheduler scheduler;
};

// Creates the shared values in their order: recent moves, pending folder slot, the watcher
// sharing both, the scheduler. `tooltip` is how the watcher shows the waiting count.
std::unique_ptr<AppState> make_app_state(
    watcher::TooltipUpdate tooltip = watcher::set_english_tooltip);

}  // namespace kavro::app
