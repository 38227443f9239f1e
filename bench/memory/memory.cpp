// Memory and start-up of the desktop shell with the real embedded front end: the whole process
// tree's PSS (the program and its WebKit children, from /proc/<pid>/smaps_rollup) with the hidden
// main window alone and with the popup and settings windows open too, and the time until the
// pages are ready (their script has called the backend). Targets: one web process for the three
// pages, under 200 MiB in all, start-up under 1 s.
//
// Without a display it starts itself again under `xvfb-run -a dbus-run-session`.
#include <glib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "shell/shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct TreeMemory {
  std::size_t processes = 0;
  std::size_t web_processes = 0;
  long long pss_kib = 0;
  long long llvm_kib = 0;
  std::string parts;  // each process's name and share
};

// The PSS in KiB of one process's mappings of Mesa's LLVM (software GL under Xvfb).
long long llvm_pss_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  long long total = 0;
  bool llvm = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(' ') > line.find('-')) {
      llvm = line.find("libLLVM") != std::string::npos;
    } else if (llvm && line.starts_with("Pss:")) {
      total += std::stoll(line.substr(4));
    }
  }
  return total;
}

// The PSS of one process in KiB, and of it the anonymous (heap) part.
std::pair<long long, long long> pss_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long long pss = 0, anonymous = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pss:")) pss = std::stoll(line.substr(4));
    if (line.starts_with("Pss_Anon:")) anonymous = std::stoll(line.substr(9));
  }
  return {pss, anonymous};
}

// This process and every descendant, found through the parent ids in /proc/<pid>/stat.
TreeMemory tree_memory() {
  std::set<int> tree{getpid()};
  std::vector<std::pair<int, int>> parents;  // (pid, parent)
  std::vector<std::pair<int, std::string>> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    const int pid = std::atoi(text.c_str());
    parents.emplace_back(pid, parent);
    names.emplace_back(pid, text.substr(text.find('(') + 1, close - text.find('(') - 1));
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      if (tree.contains(parent) && tree.insert(pid).second) grew = true;
    }
  }
  TreeMemory memory;
  for (const auto& [pid, name] : names) {
    if (!tree.contains(pid)) continue;
    ++memory.processes;
    if (name.starts_with("WebKitWebProces")) ++memory.web_processes;
    const auto [pss, anonymous] = pss_of(pid);
    memory.pss_kib += pss;
    memory.llvm_kib += llvm_pss_of(pid);
    memory.parts += " " + name + " " + std::to_string(pss / 1024) + " MiB (heap " +
                    std::to_string(anonymous / 1024) + " MiB);";
  }
  return memory;
}

void print_memory(const char* when, const TreeMemory& memory) {
  std::printf("%-36s %2zu processes (%zu web) PSS %8.1f MiB\n", when, memory.processes,
              memory.web_processes, static_cast<double>(memory.pss_kib) / 1024.0);
  std::printf("   %s\n   of it Mesa's LLVM (software GL): %.1f MiB\n", memory.parts.c_str(),
              static_cast<double>(memory.llvm_kib) / 1024.0);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The settings every page loads first; enough for the front end to draw its view.
json default_settings() {
  return {{"id", 1},
          {"language", "en"},
          {"theme", "system"},
          {"telemetry_enabled", false},
          {"first_run", false},
          {"autostart", true},
          {"grace_period_seconds", 300},
          {"lock_check_enabled", true},
          {"schedule_enabled", false},
          {"schedule_times_per_day", 1},
          {"schedule_time_1", nullptr},
          {"schedule_time_2", nullptr},
          {"schedule_time_3", nullptr},
          {"schedule_time_4", nullptr}};
}

json answer_for(const std::string& cmd) {
  if (cmd == "get_settings_cmd") return default_settings();
  if (cmd.starts_with("get_") && cmd.ends_with("s_cmd")) return json::array();
  if (cmd == "get_version_cmd") return json::array({"0.1.4", "2026-07-11"});
  if (cmd == "get_downloads_folder") return "/tmp";
  return nullptr;
}

// Runs the main loop until `done` holds or the deadline passes; a short tick keeps it waking.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

int measure() {
  const auto start = Clock::now();
  kavro::shell::Shell shell(kavro::app_context());
  int pages_ready = 0;
  shell.set_command_handler([&](const std::string& cmd, const json&, kavro::shell::Reply reply) {
    if (cmd == "get_settings_cmd") ++pages_ready;
    reply.ok(answer_for(cmd));
    return true;
  });
  if (!shell.create_window(shell.context().main_window)) return 1;
  if (!pump_until([&] { return pages_ready >= 1; }, std::chrono::milliseconds(30000))) {
    std::printf("the main page never called the backend\n");
    return 1;
  }
  const double main_ms = ms_since(start);
  std::printf("%-36s %8.1f ms\n", "start-up to the main page ready", main_ms);
  pump_for(std::chrono::seconds(2));
  const TreeMemory hidden = tree_memory();
  print_memory("hidden main window:", hidden);

  const auto opened = Clock::now();
  (void)shell.create_window({.label = "popup",
                             .url = "/#/popup",
                             .title = "Kavro",
                             .width = 300,
                             .height = 420,
                             .decorated = false,
                             .always_on_top = true,
                             .skip_taskbar = true});
  (void)shell.create_window({.label = "settings",
                             .url = "/#/settings",
                             .title = "Kavro Settings",
                             .width = 900,
                             .height = 650,
                             .min_width = 700,
                             .min_height = 500});
  if (!pump_until([&] { return pages_ready >= 3; }, std::chrono::milliseconds(30000))) {
    std::printf("the popup and settings pages never called the backend\n");
    return 1;
  }
  const double others_ms = ms_since(opened);
  std::printf("%-36s %8.1f ms\n", "popup and settings pages ready", others_ms);
  std::printf("%-36s %8.1f ms\n", "all three pages ready (no settling)", main_ms + others_ms);
  pump_for(std::chrono::seconds(2));
  const TreeMemory all = tree_memory();
  print_memory("main + popup + settings:", all);
  std::printf("targets: one web process (%s), total < 200 MiB (%s)\n",
              all.web_processes == 1 ? "met" : "MISSED",
              all.pss_kib < 200 * 1024 ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("KAVRO_BENCH_REEXEC") == nullptr) {
    setenv("KAVRO_BENCH_REEXEC", "1", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                            const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return 1;
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  return measure();
}
