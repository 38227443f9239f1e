// The whole program under a burst of files, as a new user meets it: the real `kavro` binary on
// a desktop of its own (Xvfb, session bus, tray host, notification server) with HOME and every
// XDG_* folder in a temporary folder, started for the first time (the hidden main page and the
// popup loaded), a grace period of 0 and the default rules. Files are written into the watched
// Downloads folder in one burst; the bench learns when each one is organized from inotify on
// that folder (the file leaves it), which the program does not see.
//
// Cases: 1,000 and 10,000 files with an empty history, 1,000 files with 100,000 history rows
// dated evenly over the last 30 days, and 10,000 files on a later start, where no popup exists
// and only the hidden main page listens (both pages share one web process, so the popup's cost
// is the difference). Case numbers in KAVRO_BENCH_CASES ("2,4") pick some. For each, three runs
// (KAVRO_BENCH_RUNS), each a fresh desktop and home: the time until the last file is organized
// (beside the time the burst took to write), the per-file latency (from the file's write to its
// leaving the folder) median and 99th percentile, the program's CPU time and its web process's,
// and when its event loop (the main thread) is idle again (its CPU flat for 1 s). For the 10,000
// file cases also the web process's CPU until 32 s after the last file, once the banners' 30 s
// timers have run. Each run also gives the size of the write-ahead log (kavro.db-wal) at the
// last file and after 5 s of idle. Baseline, timed in the same run: rules::manual_scan_folder over
// 10,000 files, as in bench/organize. Target: 10,000 files, popup open, organized within 2 x the
// baseline
// + 0.5 s.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "rules/rules.hpp"
#include "support/desktop.hpp"
#include "util/time.hpp"

namespace {

using namespace kavro::bench;
using namespace std::chrono_literals;

const std::vector<std::string> kSampleExtensions = {"jpg", "png", "pdf", "docx", "zip",
                                                    "gz",  "exe", "mp3", "flac", "mp4",
                                                    "mkv", "xyz", "csv", "iso"};
const std::vector<std::string> kRuleNames = {"Images", "Documents", "Archives", "Installers",
                                             "Music",  "Videos",    "Others"};

// The main thread's CPU may grow by this much in a second and still count as idle (the hidden
// page's 3-second poll costs a few milliseconds).
constexpr double kIdleCpuPerSecond = 0.02;

std::chrono::seconds seconds_from_environment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return std::chrono::seconds(text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback);
}

std::string file_name(int index) {
  return "file-" + std::to_string(index) + "." +
         kSampleExtensions[static_cast<size_t>(index) % kSampleExtensions.size()];
}

std::optional<int> index_of(const std::string& name) {
  if (!name.starts_with("file-")) return std::nullopt;
  const auto dot = name.find('.');
  if (dot == std::string::npos) return std::nullopt;
  try {
    return std::stoi(name.substr(5, dot - 5));
  } catch (...) {
    return std::nullopt;
  }
}

void write_file(const std::string& path, int index) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string content = "content " + std::to_string(index);
  (void)!::write(fd, content.data(), content.size());
  ::close(fd);
}

// ---- The baseline: the organizing road alone, in a process of its own ------------------------

// `kavro_bench_program --scan <folder> <files>`: a fresh database with the default rules, the
// files, and the time rules::manual_scan_folder takes for them, printed in seconds.
int scan_only(const std::string& folder, int files) {
  const std::string data = folder + "/data";
  std::filesystem::create_directories(data);
  if (!kavro::db::init_db(data) || !kavro::db::insert_default_rules()) return 1;
  const std::string scan = folder + "/scan";
  std::filesystem::create_directories(scan);
  for (int i = 0; i < files; ++i) write_file(scan + "/" + file_name(i), i);
  // The scan prints one line per file; the bench measures the work, not the terminal.
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  const auto start = Clock::now();
  auto scanned = kavro::rules::manual_scan_folder(scan);
  const double elapsed = seconds_between(start, Clock::now());
  ::dup2(saved, STDERR_FILENO);
  if (!scanned || scanned->size() != static_cast<size_t>(files)) return 1;
  std::printf("%.6f\n", elapsed);
  return 0;
}

std::optional<double> time_scan(const char* self, int files) {
  UserWorld world;
  const std::string output = world.root() + "/scan.out";
  Child child({self, "--scan", world.root(), std::to_string(files)}, {}, output);
  if (!wait_for([&] { return child.ended(); }, 600s) || child.exit_status() != 0)
    return std::nullopt;
  FILE* in = std::fopen(output.c_str(), "r");
  double seconds = 0;
  const bool read = in != nullptr && std::fscanf(in, "%lf", &seconds) == 1;
  if (in != nullptr) std::fclose(in);
  return read ? std::optional<double>(seconds) : std::nullopt;
}

// ---- One run of the whole program -------------------------------------------------------------

struct Case {
  const char* name;
  int files;
  int history_rows;
  // A first start shows the popup; a later start has only the hidden main page.
  bool popup = true;
  // Also reads the web process's CPU once the banners' 30-second timers have run.
  bool until_banner_timers = false;
};

struct RunResult {
  std::string failure;  // empty when the run measured
  int organized = 0;
  int left = 0;          // regular files still in the folder at the end
  double last_s = 0;     // burst start to the last file organized
  double written_s = 0;  // burst start to the last file written
  double latency_median_ms = 0;
  double latency_p99_ms = 0;
  double cpu_s = 0;               // the program's CPU from the burst until its loop was idle
  double web_cpu_s = 0;           // its web processes' CPU over the same time
  double web_cpu_later_s = -1;    // ... from the burst until 32 s after the last file
  double idle_after_s = 0;        // the last file to the event loop idle (or the wait's end)
  bool idle = false;              // the loop went idle within the wait
  double log_at_last_mib = 0;     // kavro.db-wal when the last file was organized
  double log_after_idle_mib = 0;  // and 5 s later, nothing written meanwhile
};

double log_size_mib(const std::string& data_dir) {
  struct stat status {};
  if (::stat((data_dir + "/kavro.db-wal").c_str(), &status) != 0) return 0;
  return static_cast<double>(status.st_size) / (1024.0 * 1024.0);
}

// 100,000 moves of earlier days, dated evenly over the last 30 days, as a long-used program
// has them.
kavro::Result<void> add_history(kavro::db::Connection& connection, const std::string& downloads,
                                int rows) {
  if (rows <= 0) return {};
  auto begun = kavro::db::Transaction::begin(connection);
  if (!begun) return kavro::fail(begun.error());
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto step = std::chrono::nanoseconds(std::chrono::hours(24 * 30)) / rows;
  for (int i = 0; i < rows; ++i) {
    auto insert = connection.prepare(
        "INSERT INTO action_logs (timestamp, source_path, destination_path, action, file_name, "
        "file_type, undone) VALUES (?1, ?2, ?3, 'move', ?4, ?5, 0)");
    if (!insert) return kavro::fail(insert.error());
    const std::string name = "earlier-" + std::to_string(i) + ".pdf";
    const std::string& rule = kRuleNames[static_cast<size_t>(i) % kRuleNames.size()];
    (void)insert->bind(1, kavro::util::format_rfc3339_storage(now - step * (rows - i)));
    (void)insert->bind(2, downloads + "/" + name);
    (void)insert->bind(3, downloads + "/" + rule + "/" + name);
    (void)insert->bind(4, name);
    (void)insert->bind(5, rule);
    if (auto done = insert->run(); !done) return kavro::fail(done.error());
  }
  return begun->commit();
}

// Records when each file of the burst leaves the watched folder.
class DepartureLog {
 public:
  DepartureLog(const std::string& folder, int files) : times_(static_cast<size_t>(files)) {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM | IN_DELETE);
    reader_ = std::thread([this] { read_events(); });
  }
  ~DepartureLog() {
    stop_ = true;
    reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  DepartureLog(const DepartureLog&) = delete;
  DepartureLog& operator=(const DepartureLog&) = delete;

  bool watching() const { return fd_ >= 0; }
  int count() const { return count_.load(); }
  std::optional<Clock::time_point> last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::vector<std::optional<Clock::time_point>> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  void read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      const auto now = Clock::now();
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0) continue;
        const auto index = index_of(event->name);
        if (!index || *index < 0 || static_cast<size_t>(*index) >= times_.size()) continue;
        std::lock_guard lock(mutex_);
        if (times_[static_cast<size_t>(*index)]) continue;
        times_[static_cast<size_t>(*index)] = now;
        last_ = now;
        ++count_;
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  mutable std::mutex mutex_;
  std::vector<std::optional<Clock::time_point>> times_;
  std::optional<Clock::time_point> last_;
  std::thread reader_;
};

struct Sample {
  Clock::time_point when;
  double main_thread = 0;
  double program = 0;
  double tree = 0;
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t rank =
      static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
  return values[std::min(rank, values.size() - 1)];
}

RunResult run_once(const Case& c) {
  RunResult result;
  UserWorld world;
  Desktop desktop;
  if (!desktop.failure().empty()) {
    result.failure = "no desktop: " + desktop.failure();
    return result;
  }
  // A later start finds what the first start left: the default rules and Downloads watched.
  auto as_left = [&](kavro::db::Connection& connection) -> kavro::Result<void> {
    if (!c.popup) {
      if (auto rules = kavro::db::insert_default_rules(connection); !rules) return rules;
      if (auto added = kavro::db::add_watched_folder(connection, world.downloads(), "silent");
          !added) {
        return kavro::fail(added.error());
      }
    }
    return add_history(connection, world.downloads(), c.history_rows);
  };
  if (auto prepared = prepare_database(world.data_dir(), c.popup, 0, as_left); !prepared) {
    result.failure = "cannot prepare the database: " + prepared.error();
    return result;
  }
  Child program({program_path()}, world.environment(desktop.environment()),
                world.root() + "/kavro.log");
  const pid_t pid = program.pid();
  // The tray up, the popup shown on a first start, the pages loaded and settled.
  const bool up = wait_for(
      [&] {
        return program.ended() ||
               (!desktop.tray_items().empty() &&
                (!c.popup || window_shown(desktop.display(), "Kavro", 300, 420)));
      },
      60s);
  if (!up || program.ended()) {
    result.failure = "the program did not come up";
    return result;
  }
  if (!wait_until_quiet(pid, 1s, 0.02, 60s)) {
    result.failure = "the program did not settle after its start";
    return result;
  }

  DepartureLog departures(world.downloads(), c.files);
  if (!departures.watching()) {
    result.failure = "cannot watch the folder";
    return result;
  }
  auto tree_cpu = [&] {
    double total = 0;
    for (pid_t member : process_tree(pid)) total += process_cpu_seconds(member);
    return total;
  };
  auto sample = [&] {
    return Sample{Clock::now(), thread_cpu_seconds(pid, pid), process_cpu_seconds(pid), tree_cpu()};
  };
  std::vector<Sample> samples{sample()};
  const Sample start = samples.front();

  std::vector<Clock::time_point> written(static_cast<size_t>(c.files));
  for (int i = 0; i < c.files; ++i) {
    write_file(world.downloads() + "/" + file_name(i), i);
    written[static_cast<size_t>(i)] = Clock::now();
  }
  result.written_s = seconds_between(start.when, written.back());

  const auto stall = seconds_from_environment("KAVRO_BENCH_STALL_SECONDS", 60);
  const auto idle_wait = seconds_from_environment("KAVRO_BENCH_IDLE_WAIT_SECONDS", 60);
  int seen = 0;
  auto progress = Clock::now();
  std::optional<Clock::time_point> idle_at;
  std::optional<Clock::time_point> done_at;  // all organized, or the organizing stalled
  for (;;) {
    std::this_thread::sleep_for(100ms);
    samples.push_back(sample());
    const auto now = samples.back().when;
    if (program.ended()) {
      result.failure = "the program ended during the run";
      return result;
    }
    if (const int count = departures.count(); count != seen) {
      seen = count;
      progress = now;
    }
    if (!done_at && (seen == c.files || now - progress > stall)) {
      done_at = departures.last().value_or(start.when);
      result.log_at_last_mib = log_size_mib(world.data_dir());
    }
    if (!done_at) continue;
    // The first moment at or after the last file from which the main thread stays flat for 1 s.
    for (size_t i = 0; i < samples.size() && !idle_at; ++i) {
      if (samples[i].when < *done_at) continue;
      for (size_t j = i + 1; j < samples.size(); ++j) {
        if (samples[j].when - samples[i].when < 1s) continue;
        if (samples[j].main_thread - samples[i].main_thread <
            kIdleCpuPerSecond * seconds_between(samples[i].when, samples[j].when)) {
          idle_at = samples[i].when;
        }
        break;
      }
    }
    if (idle_at || now - *done_at > idle_wait) break;
  }

  const Sample end = [&] {
    if (!idle_at) return samples.back();
    for (const auto& s : samples)
      if (s.when >= *idle_at) return s;
    return samples.back();
  }();
  result.organized = departures.count();
  result.last_s = seconds_between(start.when, departures.last().value_or(start.when));
  result.cpu_s = end.program - start.program;
  result.web_cpu_s = (end.tree - end.program) - (start.tree - start.program);
  result.idle = idle_at.has_value();
  result.idle_after_s = seconds_between(*done_at, idle_at.value_or(samples.back().when));
  std::vector<double> latencies;
  const auto times = departures.times();
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i]) latencies.push_back(1000.0 * seconds_between(written[i], *times[i]));
  }
  result.latency_median_ms = percentile(latencies, 0.5);
  result.latency_p99_ms = percentile(latencies, 0.99);
  std::this_thread::sleep_until(*done_at + 5s);
  result.log_after_idle_mib = log_size_mib(world.data_dir());
  if (c.until_banner_timers) {
    const auto later = *done_at + 32s;
    while (Clock::now() < later && !program.ended()) std::this_thread::sleep_for(100ms);
    const Sample last = sample();
    result.web_cpu_later_s = (last.tree - last.program) - (start.tree - start.program);
  }
  program.stop(SIGTERM);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(world.downloads(), ec))
    result.left += entry.is_regular_file() ? 1 : 0;
  return result;
}

struct CaseFigures {
  std::vector<double> last_s, per_file_ms, median_ms, p99_ms, cpu_s, web_cpu_s, web_cpu_later_s,
      idle_after_s;
  std::vector<double> log_at_last_mib, log_after_idle_mib;
  int failed = 0;
  int never_idle = 0;
  int incomplete = 0;
};

void add(CaseFigures& figures, const Case& c, const RunResult& r) {
  if (!r.failure.empty()) {
    std::printf("   run failed: %s\n", r.failure.c_str());
    ++figures.failed;
    return;
  }
  std::printf(
      "   run: %d/%d organized (%d left) last after %.2f s (written in %.2f s), latency median "
      "%.0f ms p99 %.0f ms, "
      "CPU %.2f s (web %.2f s), loop idle %s%.2f s after the last",
      r.organized, c.files, r.left, r.last_s, r.written_s, r.latency_median_ms, r.latency_p99_ms,
      r.cpu_s, r.web_cpu_s, r.idle ? "" : "not yet ", r.idle_after_s);
  std::printf(", log %.2f MiB then %.3f MiB after 5 s idle", r.log_at_last_mib,
              r.log_after_idle_mib);
  if (r.web_cpu_later_s >= 0) std::printf("; web %.2f s by 32 s after it", r.web_cpu_later_s);
  std::printf("\n");
  std::fflush(stdout);
  if (r.organized < c.files) ++figures.incomplete;
  if (!r.idle) ++figures.never_idle;
  figures.last_s.push_back(r.last_s);
  figures.per_file_ms.push_back(1000.0 * r.last_s / c.files);
  figures.median_ms.push_back(r.latency_median_ms);
  figures.p99_ms.push_back(r.latency_p99_ms);
  figures.cpu_s.push_back(r.cpu_s);
  figures.web_cpu_s.push_back(r.web_cpu_s);
  if (r.web_cpu_later_s >= 0) figures.web_cpu_later_s.push_back(r.web_cpu_later_s);
  figures.idle_after_s.push_back(r.idle_after_s);
  figures.log_at_last_mib.push_back(r.log_at_last_mib);
  figures.log_after_idle_mib.push_back(r.log_after_idle_mib);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Whether KAVRO_BENCH_CASES (numbers from 1, comma-separated) names the case; all when unset.
bool chosen(size_t number) {
  const char* list = std::getenv("KAVRO_BENCH_CASES");
  if (list == nullptr || *list == '\0') return true;
  const std::string text = std::string(",") + list + ",";
  return text.find("," + std::to_string(number) + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--scan") return scan_only(argv[2], std::atoi(argv[3]));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = std::max(
      1, std::atoi(std::getenv("KAVRO_BENCH_RUNS") != nullptr ? std::getenv("KAVRO_BENCH_RUNS")
                                                              : "3"));
  const Case cases[] = {
      {"1,000 files, empty history", 1000, 0},
      {"10,000 files, empty history", 10000, 0, true, true},
      {"1,000 files, 100,000 history rows", 1000, 100000},
      {"10,000 files, empty history, a later start (no popup)", 10000, 0, false, true}};
  std::printf("program: %s\n", program_path().c_str());
  std::printf("each figure: median (range) of %d runs; every run a fresh desktop and home\n", runs);

  std::vector<double> scans;
  CaseFigures figures[std::size(cases)];
  for (int run = 0; run < runs; ++run) {
    std::printf("-- run %d of %d\n", run + 1, runs);
    if (auto scan = time_scan(argv[0], 10000)) {
      std::printf(" baseline rules::manual_scan_folder, 10,000 files: %.2f s\n", *scan);
      scans.push_back(*scan);
    } else {
      std::printf(" baseline rules::manual_scan_folder failed\n");
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (!chosen(i + 1)) continue;
      std::printf(" %s\n", cases[i].name);
      add(figures[i], cases[i], run_once(cases[i]));
    }
  }

  std::printf("\n== figures\n");
  const Spread scan = spread(scans);
  std::printf("%-36s %s s\n", "baseline manual_scan_folder 10,000", show(scan).c_str());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& f = figures[i];
    if (!chosen(i + 1)) continue;
    std::printf("%s%s\n", cases[i].name,
                f.failed > 0 ? (" (" + std::to_string(f.failed) + " runs failed)").c_str() : "");
    if (f.last_s.empty()) continue;
    std::printf("  %-34s %s s%s\n", "until the last is organized", show(spread(f.last_s)).c_str(),
                f.incomplete > 0 ? " (some runs did not organize every file)" : "");
    std::printf("  %-34s %s ms\n", "per file (that time / files)",
                show(spread(f.per_file_ms), 3).c_str());
    std::printf("  %-34s %s ms\n", "latency median", show(spread(f.median_ms), 0).c_str());
    std::printf("  %-34s %s ms\n", "latency 99th percentile", show(spread(f.p99_ms), 0).c_str());
    std::printf("  %-34s %s s\n", "program CPU", show(spread(f.cpu_s)).c_str());
    std::printf("  %-34s %s s\n", "its web processes' CPU", show(spread(f.web_cpu_s)).c_str());
    if (!f.web_cpu_later_s.empty()) {
      std::printf("  %-34s %s s\n", "... until 32 s after the last",
                  show(spread(f.web_cpu_later_s)).c_str());
    }
    std::printf("  %-34s %s s%s\n", "event loop idle after the last",
                show(spread(f.idle_after_s)).c_str(),
                f.never_idle > 0 ? " (some runs not idle by the wait's end: a lower bound)" : "");
    std::printf("  %-34s %s MiB\n", "log at the last file",
                show(spread(f.log_at_last_mib)).c_str());
    std::printf("  %-34s %s MiB\n", "log after 5 s of idle",
                show(spread(f.log_after_idle_mib), 3).c_str());
  }

  std::printf("\n== targets\n");
  auto median_of = [](const std::vector<double>& values) { return spread(values).median; };
  const auto& one = figures[0];
  const auto& ten = figures[1];
  const auto& history = figures[2];
  const auto& hidden = figures[3];
  if (!ten.last_s.empty() && !scans.empty()) {
    const double limit = 2 * scan.median + 0.5;
    const double got = median_of(ten.last_s);
    std::printf(
        "10,000 files organized, popup open, within 2 x baseline + 0.5 s (%.2f s): %.2f s  %s\n",
        limit, got, verdict(ten.incomplete == 0 && got <= limit));
  }
  if (!ten.web_cpu_later_s.empty() && !hidden.web_cpu_later_s.empty()) {
    // Both pages live in one web process: the popup's share is what its page adds.
    std::printf(
        "web process CPU for 10,000 files, by 32 s after the last: %.2f s with the popup open, "
        "%.2f s with the hidden page alone\n",
        median_of(ten.web_cpu_later_s), median_of(hidden.web_cpu_later_s));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (figures[i].idle_after_s.empty()) continue;
    const double got = median_of(figures[i].idle_after_s);
    std::printf("event loop idle within 1 s of the last file, %s: %.2f s  %s\n", cases[i].name, got,
                verdict(figures[i].never_idle == 0 && got <= 1.0));
  }
  if (!one.per_file_ms.empty() && !ten.per_file_ms.empty()) {
    const double ratio = median_of(ten.per_file_ms) / median_of(one.per_file_ms);
    std::printf("per-file cost at 10,000 at most 1.25 x that at 1,000: %.2fx  %s\n", ratio,
                verdict(ratio <= 1.25));
  }
  if (!one.last_s.empty() && !history.last_s.empty()) {
    const double ratio = median_of(history.last_s) / median_of(one.last_s);
    std::printf("1,000 files with the long history within 1.5 x the empty history: %.2fx  %s\n",
                ratio, verdict(history.incomplete == 0 && ratio <= 1.5));
  }
  return 0;
}
