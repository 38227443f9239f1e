#pragma once
// The signals that ask the program to stop: SIGTERM (a session that ends sends it), SIGINT and
// SIGHUP. They are taken by a thread of their own with sigwait, never by a handler and never on
// the main loop (which may be busy for a long time), and the program then ends as Quit does:
// the database checkpointed into kavro.db, status 0.
//
// The signals must be blocked in every other thread, and a library the program links starts a
// thread of its own while it is loaded, before main. So the entry blocks them earlier still,
// with block_stop_signals from its pre-initialisation array (run before any library's
// initializer), and main then calls take_stop_signals.

#include <spawn.h>

namespace kavro::app {

// Blocks the three signals in the calling thread, so in every thread started after it, and
// makes every child process start with them unblocked again (the web processes, xdg-open).
// Safe to call before any library is initialised.
void block_stop_signals();

// Blocks the signals (when not yet done) and starts the thread that waits for them.
void take_stop_signals();

// `given` (none: the defaults) with the child's blocked set made the caller's without the stop
// signals; what the program's posix_spawn and posix_spawnp hand on to the C library's.
posix_spawnattr_t unblocking_spawn_attributes(const posix_spawnattr_t* given);

}  // namespace kavro::app
