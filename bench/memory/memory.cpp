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
//
// Two more cases run with the three windows open, a grace period of 0 and the default rules:
// - soak: 20 bursts of 1,000 files into Downloads, each organized and the program settled
//   before the next; the USS of the program and of its web processes after each burst, and
//   their growth per burst after the first five (the slope of a least-squares line through the
//   readings after bursts 5 to 20). Target: under 50 KiB per burst for the program. Beside it,
//   the written pages alone: the clean private pages of a library turn shared, and leave the
//   USS, whenever another program on the machine maps the same library (jumps of 5 MiB here).
// - backlog: 200,000 "file-organized" events queued while the main loop cannot run (its thread
//   held still with ptrace, as a long Clean Now would hold it, while the processing thread
//   organizes 200,000 files), then the loop let go. The worst main-loop gap while the backlog
//   reaches the pages (the longest wait of a tray question asked back to back over D-Bus, which
//   the program answers on its main loop), the peak resident memory of the program and of its
//   web processes from the first file until the program is quiet again, and how long that took.
//   Beside it, in the same run: the worst wait of the same question over 5 s of an idle loop,
//   and the memory at rest before the files.
// KAVRO_BENCH_SOAK_BURSTS and KAVRO_BENCH_BACKLOG change the 20 bursts and the 200,000 events.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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

// ---- the program with its three windows, organizing bursts ------------------------------------

const std::vector<std::string> kExtensions = {"jpg", "png",  "pdf", "docx", "zip", "gz",  "exe",
                                              "mp3", "flac", "mp4", "mkv",  "xyz", "csv", "iso"};

int number_from_environment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

void write_files(const std::string& folder, const std::string& prefix, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    const std::string path = folder + "/" + prefix + "-" + std::to_string(i) + "." +
                             kExtensions[static_cast<size_t>(i) % kExtensions.size()];
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    const std::string content = "content " + std::to_string(i);
    (void)!::write(fd, content.data(), content.size());
    ::close(fd);
  }
}

int files_left(const std::string& folder) {
  int left = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    left += entry.is_regular_file(ec) ? 1 : 0;
  return left;
}

std::vector<pid_t> web_processes(pid_t root) {
  std::vector<pid_t> found;
  for (pid_t member : process_tree(root))
    if (process_name(member).starts_with("WebKitWebProces")) found.push_back(member);
  return found;
}

// The sum over the program's web processes.
ProcessMemory web_memory(pid_t root) {
  ProcessMemory sum;
  for (pid_t web : web_processes(root)) {
    const ProcessMemory one = process_memory(web);
    sum.private_kib += one.private_kib;
    sum.written_kib += one.written_kib;
    sum.resident_kib += one.resident_kib;
    sum.peak_resident_kib += one.peak_resident_kib;
  }
  return sum;
}

double web_cpu_seconds(pid_t root) {
  double total = 0;
  for (pid_t web : web_processes(root)) total += process_cpu_seconds(web);
  return total;
}

// A first start with a grace period of 0 (the popup shows itself), then Settings from the tray
// menu: the three windows, every page listening to "file-organized".
std::string start_with_three_windows(const UserWorld& world, Desktop& desktop,
                                     std::unique_ptr<Child>& program) {
  if (!desktop.failure().empty()) return "no desktop: " + desktop.failure();
  if (auto prepared = prepare_database(world.data_dir(), true, 0); !prepared)
    return "cannot prepare the database: " + prepared.error();
  program = std::make_unique<Child>(std::vector<std::string>{program_path()},
                                    world.environment(desktop.environment()),
                                    world.root() + "/kavro.log");
  if (!wait_for(
          [&] {
            return program->ended() || (!desktop.tray_items().empty() &&
                                        window_shown(desktop.display(), "Kavro", 300, 420));
          },
          60s) ||
      program->ended() || !settled(program->pid()))
    return "the program did not come up with its popup";
  if (auto clicked = desktop.click_tray_entry(desktop.tray_items().front(), "Settings"); !clicked)
    return "cannot pick Settings in the tray menu: " + clicked.error();
  if (!wait_for([&] { return window_shown(desktop.display(), "Kavro Settings", 900, 650); }, 60s) ||
      !settled(program->pid()))
    return "the settings window did not come up";
  return "";
}

// The slope of the least-squares line through the readings (one per burst), per burst.
double slope(const std::vector<double>& values) {
  const double n = static_cast<double>(values.size());
  if (values.size() < 2) return 0;
  double mean_x = 0, mean_y = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    mean_x += static_cast<double>(i) / n;
    mean_y += values[i] / n;
  }
  double covariance = 0, variance = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    covariance += (static_cast<double>(i) - mean_x) * (values[i] - mean_y);
    variance += (static_cast<double>(i) - mean_x) * (static_cast<double>(i) - mean_x);
  }
  return covariance / variance;
}

struct SoakFigures {
  std::vector<double> main_kib_per_burst, main_written_kib_per_burst;
  std::vector<double> web_kib_per_burst, web_written_kib_per_burst;
};

constexpr int kSoakFiles = 1000;
constexpr int kSoakSkipped = 5;

std::string measure_soak(SoakFigures& figures, int bursts) {
  UserWorld world;
  Desktop desktop;
  std::unique_ptr<Child> program;
  if (auto failed = start_with_three_windows(world, desktop, program); !failed.empty())
    return failed;
  const pid_t pid = program->pid();
  std::vector<ProcessMemory> main, web;
  for (int burst = 1; burst <= bursts; ++burst) {
    write_files(world.downloads(), "soak" + std::to_string(burst), 0, kSoakFiles);
    if (!wait_for([&] { return files_left(world.downloads()) == 0; }, 300s))
      return "burst " + std::to_string(burst) + " was not organized";
    if (!settled(pid)) return "the program did not settle after burst " + std::to_string(burst);
    if (burst < kSoakSkipped) continue;
    main.push_back(process_memory(pid));
    web.push_back(web_memory(pid));
  }
  if (main.size() < 2) return "too few bursts";
  auto slope_of = [](const std::vector<ProcessMemory>& readings, double ProcessMemory::*field) {
    std::vector<double> values;
    for (const auto& reading : readings) values.push_back(reading.*field);
    return slope(values);
  };
  figures.main_kib_per_burst.push_back(slope_of(main, &ProcessMemory::private_kib));
  figures.main_written_kib_per_burst.push_back(slope_of(main, &ProcessMemory::written_kib));
  figures.web_kib_per_burst.push_back(slope_of(web, &ProcessMemory::private_kib));
  figures.web_written_kib_per_burst.push_back(slope_of(web, &ProcessMemory::written_kib));
  std::printf(
      "   soak: program USS %.1f -> %.1f MiB, %.0f KiB per burst (written %.0f); web %.1f -> %.1f "
      "MiB, %.0f KiB per burst (written %.0f); bursts %d to %d\n",
      main.front().private_kib / 1024, main.back().private_kib / 1024,
      figures.main_kib_per_burst.back(), figures.main_written_kib_per_burst.back(),
      web.front().private_kib / 1024, web.back().private_kib / 1024,
      figures.web_kib_per_burst.back(), figures.web_written_kib_per_burst.back(), kSoakSkipped,
      bursts);
  std::string readings;
  for (size_t i = 0; i < main.size(); ++i) {
    char one[64];
    std::snprintf(one, sizeof one, " %.1f(%.1f)/%.1f(%.1f)", main[i].private_kib / 1024,
                  main[i].written_kib / 1024, web[i].private_kib / 1024, web[i].written_kib / 1024);
    readings += one;
  }
  std::printf("   soak readings from burst %d on, program/web USS (written) MiB:%s\n", kSoakSkipped,
              readings.c_str());
  program->stop(SIGTERM);
  return "";
}

// Holds one thread of a child of ours still with ptrace (the process's other threads run on)
// and lets it go again. It is stopped only while it waits in poll, that is between two turns of
// its main loop, so that it holds none of the program's locks meanwhile.
class HeldThread {
 public:
  explicit HeldThread(pid_t thread) : thread_(thread) {
    for (int attempt = 0; attempt < 500 && !held_; ++attempt) {
      if (::ptrace(PTRACE_SEIZE, thread_, nullptr, nullptr) != 0) return;
      int status = 0;
      if (::ptrace(PTRACE_INTERRUPT, thread_, nullptr, nullptr) == 0 &&
          ::waitpid(thread_, &status, __WALL) == thread_ && waiting_in_poll()) {
        held_ = true;
        return;
      }
      ::ptrace(PTRACE_DETACH, thread_, nullptr, nullptr);
      std::this_thread::sleep_for(10ms);
    }
  }
  ~HeldThread() { release(); }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

  bool held() const { return held_; }
  void release() {
    if (held_) ::ptrace(PTRACE_DETACH, thread_, nullptr, nullptr);
    held_ = false;
  }

 private:
  bool waiting_in_poll() const {
    FILE* in = std::fopen(("/proc/" + std::to_string(thread_) + "/syscall").c_str(), "r");
    if (in == nullptr) return false;
    long number = -1;
    const bool read = std::fscanf(in, "%ld", &number) == 1;
    std::fclose(in);
    return read && (number == 7 || number == 271);  // poll, ppoll (x86-64)
  }

  pid_t thread_;
  bool held_ = false;
};

// Asks the tray item back to back until stopped and keeps the longest wait.
class LoopProbe {
 public:
  LoopProbe(Desktop& desktop, std::string item)
      : thread_([this, &desktop, item = std::move(item)] {
          while (!stop_) {
            auto asked = desktop.ask_tray_item(item);
            if (!asked) {
              failed_ = true;
              break;
            }
            ++questions_;
            if (*asked > worst_) worst_ = *asked;
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~LoopProbe() { finish(); }
  LoopProbe(const LoopProbe&) = delete;
  LoopProbe& operator=(const LoopProbe&) = delete;

  // Stops asking; the longest wait in seconds (negative when a question failed).
  double finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return failed_ || questions_ == 0 ? -1 : worst_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> questions_{0};
  std::atomic<double> worst_{0};
  std::thread thread_;
};

struct BacklogFigures {
  std::vector<double> idle_gap_s, gap_s, quiet_after_s, main_cpu_s, web_cpu_s;
  std::vector<double> rest_main_mib, rest_web_mib, peak_main_mib, peak_web_mib;
};

constexpr int kBacklogChunk = 4000;  // files written at a time, well inside inotify's queue

std::string measure_backlog(BacklogFigures& figures, int events) {
  UserWorld world;
  Desktop desktop;
  std::unique_ptr<Child> program;
  if (auto failed = start_with_three_windows(world, desktop, program); !failed.empty())
    return failed;
  const pid_t pid = program->pid();
  const std::string item = desktop.tray_items().front();

  LoopProbe idle(desktop, item);
  std::this_thread::sleep_for(5s);
  const double idle_gap = idle.finish();
  if (idle_gap < 0) return "the tray item does not answer";
  const ProcessMemory rest_main = process_memory(pid);
  const ProcessMemory rest_web = web_memory(pid);
  reset_peak_resident(pid);
  for (pid_t web : web_processes(pid)) reset_peak_resident(web);

  double quiet_after = 0;
  double gap = 0;
  double main_cpu = 0;
  double web_cpu = 0;
  {
    HeldThread hold(pid);
    if (!hold.held()) return "cannot hold the main thread still (ptrace)";
    for (int from = 0; from < events; from += kBacklogChunk) {
      write_files(world.downloads(), "backlog", from, std::min(kBacklogChunk, events - from));
      if (!wait_for([&] { return files_left(world.downloads()) == 0; }, 300s))
        return "the files were not organized while the main loop was held";
    }
    // The last pass's events are queued once its moves are in the log; give it a moment.
    std::this_thread::sleep_for(1s);
    const double main_cpu_before = process_cpu_seconds(pid);
    const double web_cpu_before = web_cpu_seconds(pid);
    hold.release();
    const auto released = Clock::now();
    LoopProbe probe(desktop, item);
    if (!wait_until_quiet(pid, 2s, 0.04, 1800s)) return "the program did not settle";
    quiet_after = seconds_between(released, Clock::now()) - 2;
    gap = probe.finish();
    if (gap < 0) return "the tray item stopped answering";
    main_cpu = process_cpu_seconds(pid) - main_cpu_before;
    web_cpu = web_cpu_seconds(pid) - web_cpu_before;
  }
  const ProcessMemory main = process_memory(pid);
  const ProcessMemory web = web_memory(pid);
  figures.idle_gap_s.push_back(idle_gap);
  figures.gap_s.push_back(gap);
  figures.quiet_after_s.push_back(quiet_after);
  figures.main_cpu_s.push_back(main_cpu);
  figures.web_cpu_s.push_back(web_cpu);
  figures.rest_main_mib.push_back(rest_main.resident_kib / 1024);
  figures.rest_web_mib.push_back(rest_web.resident_kib / 1024);
  figures.peak_main_mib.push_back(main.peak_resident_kib / 1024);
  figures.peak_web_mib.push_back(web.peak_resident_kib / 1024);
  std::printf(
      "   backlog of %d: worst main-loop gap %.3f s (idle loop %.3f s), quiet %.1f s after the "
      "loop was let go (CPU: program %.1f s, web %.1f s); peak resident: program %.0f MiB (at "
      "rest %.0f), web %.0f MiB (at rest %.0f)\n",
      events, gap, idle_gap, quiet_after, main_cpu, web_cpu, main.peak_resident_kib / 1024,
      rest_main.resident_kib / 1024, web.peak_resident_kib / 1024, rest_web.resident_kib / 1024);
  program->stop(SIGTERM);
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
  const int bursts =
      std::max(kSoakSkipped + 1, number_from_environment("KAVRO_BENCH_SOAK_BURSTS", 20));
  const int backlog = number_from_environment("KAVRO_BENCH_BACKLOG", 200000);
  SoakFigures soak;
  BacklogFigures queued;
  for (int run = 0; run < runs; ++run) {
    std::printf("-- run %d of %d\n", run + 1, runs);
    if (auto failed = measure_hidden(hidden); !failed.empty())
      std::printf("   hidden main page: %s\n", failed.c_str());
    if (auto failed = measure_windows(popup, three); !failed.empty())
      std::printf("   windows: %s\n", failed.c_str());
    if (auto failed = measure_soak(soak, bursts); !failed.empty())
      std::printf("   soak: %s\n", failed.c_str());
    if (auto failed = measure_backlog(queued, backlog); !failed.empty())
      std::printf("   backlog: %s\n", failed.c_str());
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
  if (!soak.main_kib_per_burst.empty()) {
    std::printf("soak, USS growth per burst of %d files after the first %d (three windows):\n",
                kSoakFiles, kSoakSkipped);
    std::printf("   program %s KiB, web processes %s KiB\n",
                show(spread(soak.main_kib_per_burst), 0).c_str(),
                show(spread(soak.web_kib_per_burst), 0).c_str());
    std::printf(
        "   of it written pages (which other programs sharing libraries do not move): program %s "
        "KiB, web processes %s KiB\n",
        show(spread(soak.main_written_kib_per_burst), 0).c_str(),
        show(spread(soak.web_written_kib_per_burst), 0).c_str());
  }
  if (!queued.gap_s.empty()) {
    std::printf("backlog of %d queued events (three windows):\n", backlog);
    std::printf("   worst main-loop gap %s s (idle loop, same run: %s s)\n",
                show(spread(queued.gap_s), 3).c_str(), show(spread(queued.idle_gap_s), 3).c_str());
    std::printf("   peak resident, program %s MiB (at rest %s MiB)\n",
                show(spread(queued.peak_main_mib), 0).c_str(),
                show(spread(queued.rest_main_mib), 0).c_str());
    std::printf("   peak resident, web processes %s MiB (at rest %s MiB)\n",
                show(spread(queued.peak_web_mib), 0).c_str(),
                show(spread(queued.rest_web_mib), 0).c_str());
    std::printf("   quiet again after %s s; CPU meanwhile: program %s s, web processes %s s\n",
                show(spread(queued.quiet_after_s), 1).c_str(),
                show(spread(queued.main_cpu_s), 1).c_str(),
                show(spread(queued.web_cpu_s), 1).c_str());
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
  if (!soak.main_kib_per_burst.empty()) {
    const Spread s = spread(soak.main_kib_per_burst);
    std::printf(
        "program USS growth under 50 KiB per burst of %d files: %.0f KiB (highest %.0f; of it "
        "written pages %.0f KiB)  %s\n",
        kSoakFiles, s.median, s.high, spread(soak.main_written_kib_per_burst).median,
        s.median < 50 ? "met" : "MISSED");
  } else {
    std::printf("program USS growth under 50 KiB per burst: not measured  MISSED\n");
  }
  return 0;
}
