#include "app/stop_signals.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstdio>

#include "app/run.hpp"

namespace kavro::app {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// A child inherits the blocked set across fork and exec; the programs we start (WebKit's web
// processes, xdg-open) must still stop when asked.
void unblock_in_child() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

// The attributes of a spawn with the stop signals taken out of the child's blocked set.
posix_spawnattr_t unblocking_spawn_attributes(const posix_spawnattr_t* given) {
  posix_spawnattr_t attributes;
  if (given != nullptr) {
    attributes = *given;  // a plain value in glibc; the caller's own stays as it was
  } else {
    posix_spawnattr_init(&attributes);
  }
  short flags = 0;
  posix_spawnattr_getflags(&attributes, &flags);
  sigset_t mask;
  if ((flags & POSIX_SPAWN_SETSIGMASK) != 0) {
    posix_spawnattr_getsigmask(&attributes, &mask);
  } else {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  }
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&mask, signal);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
  return attributes;
}

namespace {

void* wait_for_stop(void*) {
  const sigset_t set = stop_set();
  for (;;) {
    int received = 0;
    if (sigwait(&set, &received) == 0) exit_now(0);
  }
  return nullptr;
}

}  // namespace

void block_stop_signals() {
  static bool blocked = false;
  if (blocked) return;
  blocked = true;
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_atfork(nullptr, nullptr, unblock_in_child);
}

void take_stop_signals() {
  block_stop_signals();
  // A plain detached pthread: it lives until the process ends and is never joined.
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&thread, &attributes, wait_for_stop, nullptr) != 0) {
    // Without the thread the signals would stay pending for good: let them act as before.
    std::fprintf(stderr, "[app] cannot start the signal thread; stop signals end at once\n");
    unblock_in_child();
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace kavro::app

namespace {

using SpawnFunction = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                              const posix_spawnattr_t*, char* const[], char* const[]);

SpawnFunction next_spawn(const char* name) {
  return reinterpret_cast<SpawnFunction>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// GLib starts WebKit's web processes (and anything a GLib spawn starts) through posix_spawn,
// which keeps the parent's blocked set and runs no fork handler. These definitions in the
// program come before the C library's, so every child starts with the stop signals unblocked.
extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[],
                           char* const envp[]) {
  static const SpawnFunction next = next_spawn("posix_spawn");
  if (next == nullptr) return ENOSYS;
  posix_spawnattr_t unblocked = kavro::app::unblocking_spawn_attributes(attributes);
  return next(pid, path, actions, &unblocked, argv, envp);
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[],
                            char* const envp[]) {
  static const SpawnFunction next = next_spawn("posix_spawnp");
  if (next == nullptr) return ENOSYS;
  posix_spawnattr_t unblocked = kavro::app::unblocking_spawn_attributes(attributes);
  return next(pid, file, actions, &unblocked, argv, envp);
}
