// Folder watcher figures from one run:
//   1. 10,000 files written at once into a silent folder with grace period 0: time until all
//      are organized, and each file's overshoot (organized minus written) beyond the grace
//      period, median and 99th percentile (target p99 under 1 s);
//   2. watch set-up for 100 folders of 1,000 files each (target under 1 s), with the number of
//      inotify instances and threads the process holds once they are watched;
//   3. CPU time of the idle watcher with 10 folders, measured over 10 s and scaled to 60 s
//      (target under 0.1 s).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"
#include "watcher/folder_watcher.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavro::watcher::FolderWatcher;

// Records when each "file-organized" event arrives; everything else is dropped.
class TimingAppHandle : public kavro::AppHandle {
 public:
  void emit(const std::string& event, const std::string& payload) override {
    if (event != "file-organized") return;
    // The time is taken before the lock, so waiting for the mutex does not count towards a file's
    // arrival.
    auto at = Clock::now();
    std::lock_guard lock(mutex_);
    arrivals_.emplace_back(payload, at);
  }
  void notify(const std::string&, const std::string&) override {}
  void set_tray_tooltip(const std::string&) override {}
  // Work runs at once on the calling thread, since the bench has no main loop to hand it to.
  void post(std::function<void()> work) override { work(); }
  bool window_exists(const std::string&) override { return false; }
  void show_window(const std::string&) override {}
  void hide_window(const std::string&) override {}
  void close_window(const std::string&) override {}
  void focus_window(const std::string&) override {}
  kavro::Result<void> autostart_enable() override { return {}; }
  kavro::Result<void> autostart_disable() override { return {}; }
  kavro::Result<bool> autostart_is_enabled() override { return false; }
  kavro::Result<void> open_external(const std::string&) override { return {}; }
  std::string package_name() const override { return "Kavro"; }
  std::string package_version() const override { return "bench"; }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  // Answers a copy made under the lock, so the caller can walk it while further events are still
  // being added.
  std::vector<std::pair<std::string, Clock::time_point>> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    arrivals_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> arrivals_;
};

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// User plus system time of the whole process, so the work of the watcher's threads is counted
// along with the main thread's.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto as_seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return as_seconds(usage.ru_utime) + as_seconds(usage.ru_stime);
}

// Open inotify instances of this process and its threads, from /proc.
std::size_t inotify_instances() {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    // The comparison adds 1 or 0. A descriptor whose link cannot be read gives an empty path and
    // adds nothing.
    count += std::filesystem::read_symlink(fd.path(), ignored) == "anon_inode:inotify";
  }
  return count;
}
std::size_t threads() {
  std::size_t count = 0;
  std::error_code ignored;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    ++count;
  }
  return count;
}

// The temporary stream is closed at the end of the statement, so the content has been handed to
// the system when this returns.
void write_file(const std::string& path) { std::ofstream(path) << "benchmark content\n"; }

bool check(const kavro::Result<void>& result, const char* what) {
  if (!result) std::fprintf(stderr, "%s: %s\n", what, result.error().c_str());
  return bool(result);
}

void set_grace(int64_t seconds) {
  // The stored settings are read first so that the other fields are written back as they were.
  auto settings = kavro::db::get_settings();
  settings->grace_period_seconds = seconds;
  (void)kavro::db::update_settings(*settings);
}

// The parts share one database; a folder left in it would still be registered when the next part
// starts its watcher.
void remove_all_folders() {
  auto folders = kavro::db::get_watched_folders();
  if (!folders) return;
  for (const auto& folder : *folders) (void)kavro::db::remove_watched_folder(*folder.id);
}

// Writes the files while the watcher runs, waits for their events, then joins the two sets of
// times by file name. The write times stay on this thread and are looked up after the waiting
// ends, so they need no lock.
void burst(const std::string& root, TimingAppHandle& app) {
  constexpr int kFiles = 10'000;
  const std::string folder = root + "/burst";
  std::filesystem::create_directories(folder);
  (void)kavro::db::add_watched_folder(folder, "silent");
  set_grace(0);
  auto watcher = FolderWatcher::create(kavro::watcher::make_recent_moves(),
                                       kavro::watcher::make_pending_open_folder());
  if (!check(watcher->watch_folders(app), "watch")) return;
  std::unordered_map<std::string, Clock::time_point> written;
  const auto start = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "file-" + std::to_string(i) + ".txt";
    write_file(folder + "/" + name);
    // Stamped after the file is closed. An event that arrives before this line runs gives a
    // slightly negative overshoot.
    written[name] = Clock::now();
  }
  const auto all_written = Clock::now();
  while (app.count() < kFiles && Clock::now() - start < 300s) std::this_thread::sleep_for(5ms);
  const auto all_done = Clock::now();
  std::vector<double> overshoot;
  for (const auto& [payload, at] : app.arrivals()) {
    // The searched text is 8 characters long, hence the two eights. In {"file":"file-7.txt"} the
    // key is at 1, the name starts at 9 and the closing quote is at 19, so the length is 19 - 1 -
    // 8 = 10. The bench's names hold no quote that could end the search early.
    auto key = payload.find("\"file\":\"");
    auto name = payload.substr(key + 8, payload.find('"', key + 8) - key - 8);
    if (auto found = written.find(name); found != written.end()) {
      overshoot.push_back(seconds(at - found->second));
    }
  }
  std::sort(overshoot.begin(), overshoot.end());
  auto percentile = [&](double p) {
    // The index is cut down to a whole number: with 10,000 samples p99 takes 0.99 * 9999 =
    // 9899.01, so entry 9899, and the median takes entry 4999. The list must already be sorted; an
    // empty one answers 0.
    return overshoot.empty() ? 0.0 : overshoot[std::size_t(p * double(overshoot.size() - 1))];
  };
  std::printf(
      "burst: %zu of %d files organized; writing took %.3f s, all organized %.3f s after "
      "the first write\n",
      overshoot.size(), kFiles, seconds(all_written - start), seconds(all_done - start));
  std::printf("burst: overshoot beyond grace 0: median %.3f s, p99 %.3f s (target p99 < 1 s)\n",
              percentile(0.5), percentile(0.99));
  // The watcher goes first, then the folder rows it was started from and the arrivals it reported,
  // so the next part begins with none of them.
  watcher.reset();
  remove_all_folders();
  app.clear();
}

// The files exist before the watcher does, so the timed call meets full folders; creating and
// registering them is outside the measured span.
void set_up_many(const std::string& root, TimingAppHandle& app) {
  constexpr int kFolders = 100;
  constexpr int kFilesEach = 1'000;
  for (int f = 0; f < kFolders; ++f) {
    std::string folder = root + "/many/" + std::to_string(f);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kFilesEach; ++i) write_file(folder + "/f" + std::to_string(i) + ".txt");
    (void)kavro::db::add_watched_folder(folder, "silent");
  }
  // The long grace period keeps the 100,000 files waiting, so organizing them does not mix with
  // the set-up time and they can still be counted as queued.
  set_grace(300);
  auto watcher = FolderWatcher::create(kavro::watcher::make_recent_moves(),
                                       kavro::watcher::make_pending_open_folder());
  const auto start = Clock::now();
  bool ok = check(watcher->watch_folders(app), "watch");
  const auto done = Clock::now();
  std::printf("set-up: %d folders of %d files, %zu queued, %s, %.3f s (target < 1 s)\n", kFolders,
              kFilesEach, watcher->pending_files().size(), ok ? "ok" : "failed",
              seconds(done - start));
  // Read before the watcher is destroyed, while its inotify descriptors and threads still exist.
  std::printf(
      "set-up: %zu folders watched with %zu inotify instance(s), %zu threads in the process\n",
      watcher->watched_folders().size(), inotify_instances(), threads());
  watcher.reset();
  remove_all_folders();
}

// The folders are new and empty, so the grace period left by an earlier part has no file to act
// on.
void idle(const std::string& root, TimingAppHandle& app) {
  constexpr auto kSpan = 10s;
  for (int f = 0; f < 10; ++f) {
    std::string folder = root + "/idle/" + std::to_string(f);
    std::filesystem::create_directories(folder);
    (void)kavro::db::add_watched_folder(folder, "silent");
  }
  auto watcher = FolderWatcher::create(kavro::watcher::make_recent_moves(),
                                       kavro::watcher::make_pending_open_folder());
  (void)check(watcher->watch_folders(app), "watch");
  // Read after watch_folders has returned, to leave that call's cost out. The main thread then
  // sleeps and adds next to nothing.
  const double before = cpu_seconds();
  std::this_thread::sleep_for(kSpan);
  const double used = cpu_seconds() - before;
  // The factor 6 scales 10 s to 60 s: 0.0100 s used prints as 0.0600 s per minute.
  std::printf("idle: 10 folders, %.4f s CPU in 10 s, %.4f s per 60 s (target < 0.1 s)\n", used,
              used * 6);
  watcher.reset();
  remove_all_folders();
}

}  // namespace

// With an argument ("burst", "setup" or "idle") only that part runs, e.g. under a profiler.
int main(int argc, char** argv) {
  // An argument that names no part runs none of them; the folders are still created and removed,
  // and the status is 0.
  const std::string only = argc > 1 ? argv[1] : "";
  std::string pattern = "/tmp/kavro-bench-watch.XXXXXX";
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real path.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string root = pattern;
  if (!check(kavro::db::create_data_dir(root + "/data"), "data dir") ||
      !check(kavro::db::init_db(root + "/data"), "database")) {
    return 1;
  }
  // The rule covers the .txt names that the parts write; burst waits for such files to be
  // organized.
  kavro::db::Rule rule;
  rule.name = "Text";
  rule.extensions = {"txt"};
  rule.destination = "Sorted";
  (void)kavro::db::add_rule(rule);
  // One handle serves all the parts and outlives each part's watcher, which is given a reference
  // to it.
  TimingAppHandle app;
  if (only.empty() || only == "burst") burst(root, app);
  if (only.empty() || only == "setup") set_up_many(root, app);
  if (only.empty() || only == "idle") idle(root, app);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
