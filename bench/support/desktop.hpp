#pragma once
// What the benchmarks of the whole program share: a user's world in a temporary folder (HOME and
// every XDG_* folder), a desktop of its own (an Xvfb server, a session bus, a tray host and a
// notification server on it), the real `kavro` binary launched there, and readings of a running
// process tree (CPU time, PSS, windows). Nothing here is a stand-in for the program itself.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "util/result.hpp"

namespace kavro::bench {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to);

// The `kavro` binary: $KAVRO_PROGRAM, else the one built beside the benchmarks.
std::string program_path();

// A user's home and XDG folders under one temporary folder, removed by the destructor.
class UserWorld {
 public:
  UserWorld();
  ~UserWorld();
  UserWorld(const UserWorld&) = delete;
  UserWorld& operator=(const UserWorld&) = delete;

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string downloads() const { return home() + "/Downloads"; }
  std::string data_dir() const { return root_ + "/data/kavro"; }
  // HOME, XDG_* and the variables the desktop gives (DISPLAY, the bus), over this process's own.
  std::vector<std::string> environment(const std::vector<std::string>& desktop) const;

 private:
  std::string root_;
};

// A child process; killed (SIGKILL) and reaped by the destructor when it still runs.
class Child {
 public:
  // `environment` empty: this process's own. Output goes to `output` (empty: /dev/null).
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        const std::string& output = "", int pass_fd = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool ended();
  // Sends `signal` and waits up to `deadline` for the end; SIGKILL after that.
  void stop(int signal, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  int exit_status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

// An X server, a session bus, a StatusNotifierWatcher reporting a tray host (so the
// AppIndicator exports its item and menu, as on a desktop with a tray) and a notification
// server (dunst), each of its own; all stopped by the destructor.
class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Empty when it is up; else why it is not.
  const std::string& failure() const { return failure_; }
  // DISPLAY, DBUS_SESSION_BUS_ADDRESS and the variables that keep the accessibility bus away.
  std::vector<std::string> environment() const;
  const std::string& display() const { return display_; }

  // Bus names of the items registered with the tray host so far.
  std::vector<std::string> tray_items() const;
  // Clicks the entry labelled `label` in the menu of the tray item `item` (com.canonical.dbusmenu
  // Event "clicked"), as a desktop's tray does when the user picks it.
  Result<void> click_tray_entry(const std::string& item, const std::string& label);
  // Asks the tray item `item` for its status, as a tray does, and answers the seconds until the
  // answer came. The item answers from the program's main loop, so this is also how long the
  // loop kept the question waiting.
  Result<double> ask_tray_item(const std::string& item,
                               std::chrono::milliseconds deadline = std::chrono::seconds(600));

  struct State;

 private:
  std::string failure_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> notifications_;
  std::shared_ptr<State> state_;
};

// CPU time in seconds (user + system) of a process (all its threads) or of one of its threads.
double process_cpu_seconds(pid_t pid);
double thread_cpu_seconds(pid_t pid, pid_t thread);
// The process and every descendant.
std::vector<pid_t> process_tree(pid_t root);
// The short name of a process (its comm).
std::string process_name(pid_t pid);

struct TreeMemory {
  int processes = 0;
  int web_processes = 0;
  double pss_mib = 0;
  double private_mib = 0;  // pages of these processes alone (USS): not shared with any other
  // The tree's distinct resident pages, each counted once: what it costs if no program outside
  // the tree shares a page with it, not even the C library's (PSS shares a library's pages with
  // every process on the machine that maps it, so it falls when other programs run). Needs
  // root; 0 without.
  double alone_mib = 0;
  double llvm_mib = 0;  // of it, Mesa's LLVM (software GL under Xvfb)
  std::string parts;    // each process's name and share
};
TreeMemory tree_memory(pid_t root);

// One process's memory in KiB: its private pages (USS), the written ones among them (heap,
// stacks, data: what other programs mapping the same libraries cannot move, while the clean
// private pages of a library become shared when another program maps it too), its resident
// pages and the most it had resident since it started or since reset_peak_resident.
struct ProcessMemory {
  double private_kib = 0;
  double written_kib = 0;
  double resident_kib = 0;
  double peak_resident_kib = 0;
};
ProcessMemory process_memory(pid_t pid);
void reset_peak_resident(pid_t pid);

// Whether the X server shows a window titled `title` at `width`x`height`.
bool window_shown(const std::string& display, const std::string& title, int width, int height);

// Waits until the process tree's CPU time grows by less than `flat_cpu` seconds over `span`,
// polling every 100 ms, or until `deadline`; answers whether it settled.
bool wait_until_quiet(pid_t root, std::chrono::milliseconds span, double flat_cpu,
                      std::chrono::milliseconds deadline);

// Polls `condition` every 50 ms until it holds or `deadline` passes.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

// Prepares kavro.db in `data_dir` as an earlier start would have left it (the tables and the
// settings row, with first_run and the grace period as given) and hands the connection to
// `edit` for more. Uses a connection of its own, closed again at the end (which leaves
// everything in kavro.db).
Result<void> prepare_database(const std::string& data_dir, bool first_run, int grace_seconds,
                              const std::function<Result<void>(db::Connection&)>& edit = {});

// Median and range of a few figures.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};
Spread spread(std::vector<double> values);
// "median (low–high)" with `decimals` digits.
std::string show(const Spread& s, int decimals = 2);

}  // namespace kavro::bench
