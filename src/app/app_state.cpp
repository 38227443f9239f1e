/*
 * Builds the AppState by creating the recent-move map and the pending folder slot first, handing
 * them to the watcher slot, and then moving them into the state, so that watcher and commands
 * share the same objects.
 */
#include "app/app_state.hpp"

namespace kavro::app {

std::unique_ptr<AppState> make_app_state(watcher::TooltipUpdate tooltip) {
  auto recent_moves = watcher::make_recent_moves();
  auto pending_open_folder = watcher::make_pending_open_folder();
  auto slot = std::make_shared<WatcherSlot>(recent_moves, pending_open_folder, std::move(tooltip));
  auto scheduler = scheduler::Scheduler::create();
  return std::unique_ptr<AppState>(new AppState{std::move(slot), std::move(recent_moves),
                                                std::move(pending_open_folder),
                                                std::move(scheduler)});
}

}  // namespace kavro::app
