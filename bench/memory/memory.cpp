// Memory of the real program: the PSS of its whole process tree (kavro and its WebKit
// processes, from /proc/<pid>/smaps_rollup) with the hidden main page alone, with the popup open
// too (a first start shows it), and with the settings window opened from the tray menu over
// D-Bus as a desktop's tray does. Each run is the real `kavro` binary on a desktop of its own
// (Xvfb, session bus, tray host, notification server) with HOME and every XDG_* folder in a
// temporary folder; three runs (KAVRO_BENCH_RUNS), median and range. Target: under 200 MiB with
// the three windows. PSS shares a library's pages among every process on the machine that maps
// it, so it falls while other programs using WebKit or Mesa run (on this shared machine: from
// about 220 to 156 MiB). Printed beside it: the private part (USS, a lower bound) and the tree's
// resident pages each counted once, none shared with any other program (an upper bound).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/desktop.hpp"

namespace {

using namespace kavro::bench;
using namespace std::chrono_literals;

struct State {
  explicit State(const char* label) : name(label) {}
  const char* name;
  std::vector<double> pss_mib;
  std::vector<double> llvm_mib;
  std::vector<double> private_mib;
  std::vector<double> alone_mib;
  int processes = 0;
  int web_processes = 0;
  std::string parts;  // the last run's share per process
};

void record(State& state, const TreeMemory& memory) {
  state.pss_mib.push_back(memory.pss_mib);
  state.llvm_mib.push_back(memory.llvm_mib);
  state.private_mib.push_back(memory.private_mib);
  state.alone_mib.push_back(memory.alone_mib);
  state.processes = memory.processes;
  state.web_processes = memory.web_processes;
  state.parts = memory.parts;
  std::printf("   %-34s %6.1f MiB in %d processes (%d web); alone %6.1f MiB\n", state.name,
              memory.pss_mib, memory.processes, memory.web_processes, memory.alone_mib);
}

// The program settled: its whole tree's CPU flat for 2 s.
bool settled(pid_t pid) { return wait_until_quiet(pid, 2s, 0.04, 60s); }

bool has_web_process(pid_t pid) {
  for (pid_t member : process_tree(pid))
    if (process_name(member).starts_with("WebKitWebProces")) return true;
  return false;
}

// A later start: the user's Downloads watched with the default rules, no popup.
std::string measure_hidden(State& hidden) {
  UserWorld world;
  Desktop desktop;
  if (!desktop.failure().empty()) return "no desktop: " + desktop.failure();
  auto prepared = prepare_database(world.data_dir(), false, 300, [&](kavro::db::Connection& c) {
    if (auto added = kavro::db::add_watched_folder(c, world.downloads(), "silent"); !added)
      return kavro::Result<void>(kavro::fail(added.error()));
    return kavro::db::insert_default_rules(c);
  });
  if (!prepared) return "cannot prepare the database: " + prepared.error();
  Child program({program_path()}, world.environment(desktop.environment()),
                world.root() + "/kavro.log");
  if (!wait_for(
          [&] {
            return program.ended() ||
                   (!desktop.tray_items().empty() && has_web_process(program.pid()));
          },
          60s) ||
      program.ended() || !settled(program.pid()))
    return "the program did not come up";
  record(hidden, tree_memory(program.pid()));
  program.stop(SIGTERM);
  return "";
}

// A first start (the popup shows itself), then Settings from the tray menu.
std::string measure_windows(State& popup, State& three) {
  UserWorld world;
  Desktop desktop;
  if (!desktop.failure().empty()) return "no desktop: " + desktop.failure();
  if (auto prepared = prepare_database(world.data_dir(), true, 300); !prepared)
    return "cannot prepare the database: " + prepared.error();
  Child program({program_path()}, world.environment(desktop.environment()),
                world.root() + "/kavro.log");
  if (!wait_for(
          [&] {
            return program.ended() || (!desktop.tray_items().empty() &&
                                       window_shown(desktop.display(), "Kavro", 300, 420));
          },
          60s) ||
      program.ended() || !settled(program.pid()))
    return "the program did not come up with its popup";
  record(popup, tree_memory(program.pid()));
  if (auto clicked = desktop.click_tray_entry(desktop.tray_items().front(), "Settings"); !clicked)
    return "cannot pick Settings in the tray menu: " + clicked.error();
  if (!wait_for([&] { return window_shown(desktop.display(), "Kavro Settings", 900, 650); }, 60s) ||
      !settled(program.pid()))
    return "the settings window did not come up";
  record(three, tree_memory(program.pid()));
  program.stop(SIGTERM);
  return "";
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* runs_text = std::getenv("KAVRO_BENCH_RUNS");
  const int runs = std::max(1, runs_text != nullptr ? std::atoi(runs_text) : 3);
  std::printf("program: %s\n", program_path().c_str());
  std::printf("PSS of the whole process tree, median (range) of %d runs\n", runs);
  State hidden("hidden main page");
  State popup("main page + popup");
  State three("main page + popup + settings");
  for (int run = 0; run < runs; ++run) {
    std::printf("-- run %d of %d\n", run + 1, runs);
    if (auto failed = measure_hidden(hidden); !failed.empty())
      std::printf("   hidden main page: %s\n", failed.c_str());
    if (auto failed = measure_windows(popup, three); !failed.empty())
      std::printf("   windows: %s\n", failed.c_str());
  }
  std::printf("\n== figures\n");
  for (const State* state : {&hidden, &popup, &three}) {
    if (state->pss_mib.empty()) continue;
    std::printf("%-30s %s MiB (%d processes, %d web; of it Mesa's LLVM %s MiB)\n", state->name,
                show(spread(state->pss_mib), 1).c_str(), state->processes, state->web_processes,
                show(spread(state->llvm_mib), 1).c_str());
    std::printf("   of it private to the program (USS) %s MiB\n",
                show(spread(state->private_mib), 1).c_str());
    std::printf(
        "   each resident page once, as if no other program shared one (upper bound) %s MiB\n",
        show(spread(state->alone_mib), 1).c_str());
    std::printf("   last run:%s\n", state->parts.c_str());
  }
  std::printf("\n== targets\n");
  if (!three.pss_mib.empty()) {
    const Spread s = spread(three.pss_mib);
    std::printf("three windows under 200 MiB: %.1f MiB (highest %.1f)  %s\n", s.median, s.high,
                s.median < 200 ? "met" : "MISSED");
    const Spread alone = spread(three.alone_mib);
    if (alone.median > 0) {
      std::printf("three windows under 200 MiB, no page shared with other programs: %.1f MiB  %s\n",
                  alone.median, alone.median < 200 ? "met" : "MISSED");
    }
  } else {
    std::printf("three windows under 200 MiB: not measured  MISSED\n");
  }
  return 0;
}
