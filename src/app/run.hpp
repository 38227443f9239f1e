#pragma once
// Start-up: the shared state, the single-instance decision, the shell with its setup step and
// command handler, and the event loop.
#include "app/app_state.hpp"
#include "util/app_handle.hpp"
#include "util/result.hpp"

namespace kavro::app {

// Sets WEBKIT_DISABLE_DMABUF_RENDERER to "1" when it is absent or not valid UTF-8; a value the
// user set stays.
void apply_renderer_default();

// Builds and runs the application; does not come back while it runs. The process always ends
// through exit_now (checkpoint, fflush, _exit), so no destructor of a running thread or shared
// value runs.
[[noreturn]] void run();

// The setup step: data folder, database (fatal on failure), first-run defaults, tray in the
// stored language (its error is returned), popup on a first run, start at login re-applied,
// watches and scheduler.
Result<void> setup(AppHandle& handle, AppState& state);

// A later launch of the program: opens the pending folder with xdg-open, then shows the popup,
// else the settings window, else nothing. Runs on the hand-over thread.
void on_second_instance(AppHandle& handle, AppState& state);

// Ends the process with `status`: abandons cross-device copies in flight (their temporary
// files removed), checkpoints the database into kavro.db (waiting db::kBusyTimeout at most),
// flushes the standard streams and calls _exit. Any thread; when two threads call it, the first
// one's end wins.
[[noreturn]] void exit_now(int status);

}  // namespace kavro::app
