// How long another user of the database connection waits for it while undo_all_cmd takes back
// 2,000 moves, 20 of them 40 MB files that come back by copy from another file system (a tmpfs,
// /dev/shm) to the disk. The other user is a probe thread standing for the processing thread:
// it takes the connection every millisecond, as the processing thread does for each file of a
// burst, and reads the settings, and the bench keeps its longest wait for the lock.
//
// Measured in-process, the command alone (without the shell, the pages and the watcher's
// threads), on the process-wide connection as the program opens it. Baseline, timed in the same
// run: the same rows undone the way the command did before, the connection held from the first
// row's mark to the last row's settling, each file moved back under it. Three runs of each,
// alternating, every run with fresh files; median and range.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "commands/commands.hpp"
#include "db/db.hpp"
#include "support/desktop.hpp"
#include "util/fs.hpp"
#include "watcher/shared_state.hpp"

namespace {

using kavro::Result;
using kavro::bench::Clock;
using kavro::bench::seconds_between;
using kavro::bench::show;
using kavro::bench::spread;
namespace db = kavro::db;

constexpr int kMoves = 2000;
constexpr int kLargeEvery = 100;  // every hundredth move is a large file from the tmpfs
constexpr std::size_t kLargeBytes = 40u << 20;
constexpr int kRuns = 3;

std::string make_dir(const std::string& base, const char* name) {
  std::string pattern = base + "/kavro-bench-" + name + ".XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

std::string disk_base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/var/tmp";
}

std::string file_system_name(const std::string& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021994ul:
      return "tmpfs";
    case 0xEF53ul:
      return "ext4";
    case 0x58465342ul:
      return "xfs";
    case 0x9123683Eul:
      return "btrfs";
    case 0x794c7630ul:
      return "overlayfs";
    default:
      return "type 0x" + [&] {
        char text[32];
        std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(info.f_type));
        return std::string(text);
      }();
  }
}

bool write_bytes(const std::string& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20, 'k');
  std::size_t left = size;
  bool ok = true;
  while (ok && left > 0) {
    const std::size_t chunk = std::min(left, block.size());
    ok = ::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk);
    left -= chunk;
  }
  return ::close(fd) == 0 && ok;
}

struct World {
  std::string downloads;  // where every file returns (on the disk)
  std::string documents;  // where the small files were organized (on the disk)
  std::string far;        // where the large files were organized (the tmpfs)
};

// The files at their destinations and their rows, newest last; the sources are free.
bool lay_out(const World& world) {
  if (!db::clear_logs()) return false;
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::vector<db::ActionLog> logs;
  logs.reserve(kMoves);
  for (int i = 0; i < kMoves; ++i) {
    const bool large = i % kLargeEvery == kLargeEvery / 2;
    const std::string name =
        (large ? "video-" : "note-") + std::to_string(i) + (large ? ".mp4" : ".txt");
    const std::string destination = (large ? world.far : world.documents) + "/" + name;
    if (!write_bytes(destination, large ? kLargeBytes : 64)) return false;
    db::ActionLog log;
    log.timestamp =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(base + std::chrono::milliseconds(i));
    log.source_path = world.downloads + "/" + name;
    log.destination_path = destination;
    log.action = "move";
    log.file_name = name;
    log.file_type = large ? "Videos" : "Documents";
    logs.push_back(std::move(log));
  }
  auto written = db::with_transaction([&](db::Connection& c) -> Result<void> {
    for (const auto& log : logs)
      if (auto id = db::log_action(c, log); !id) return kavro::fail(id.error());
    return {};
  });
  return written.has_value();
}

void clear_out(const World& world) {
  for (const auto& folder : {world.downloads, world.documents, world.far}) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::size_t files_in(const std::string& folder) {
  std::error_code ignored;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Takes the connection every millisecond until stopped, keeping the longest wait for it.
class Probe {
 public:
  Probe()
      : thread_([this] {
          while (!stop_.load()) {
            const auto asked = Clock::now();
            Clock::time_point got;
            (void)db::with_connection([&](db::Connection& c) {
              got = Clock::now();
              return db::get_settings(c);
            });
            longest_ = std::max(longest_, seconds_between(asked, got));
            ++probes_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // Stops the probe; answers its longest wait in seconds.
  double finish() {
    stop_ = true;
    thread_.join();
    return longest_;
  }
  long probes() const { return probes_; }

 private:
  std::atomic<bool> stop_{false};
  double longest_ = 0;
  long probes_ = 0;
  std::thread thread_;
};

// The undo as the command made it before: every row marked, moved back and settled with the
// connection held from the first row to the last.
Result<int32_t> undo_all_holding_the_connection(kavro::watcher::RecentMoves& recent_moves) {
  auto rows = db::get_undoable_logs();
  if (!rows) return kavro::fail(rows.error());
  return db::with_connection([&](db::Connection& c) -> Result<int32_t> {
    int32_t undone = 0;
    for (const auto& [id, source, destination] : *rows) {
      auto mark =
          c.prepare("UPDATE action_logs SET in_flight=-1 WHERE id=?1 AND undone=0 AND in_flight=0");
      if (!mark || !mark->bind(1, id)) return kavro::fail("cannot mark");
      auto marked = mark->run();
      if (!marked) return kavro::fail(marked.error());
      if (*marked == 0) continue;
      kavro::watcher::record_undo_move(recent_moves, source);
      auto moved = kavro::util::try_move_no_replace(destination, source);
      kavro::watcher::record_undo_move(recent_moves, source);
      auto settle = c.prepare(moved ? "UPDATE action_logs SET undone=1, in_flight=0 WHERE id=?1"
                                    : "UPDATE action_logs SET in_flight=0 WHERE id=?1");
      if (!settle || !settle->bind(1, id)) return kavro::fail("cannot settle");
      if (auto settled = settle->run(); !settled) return kavro::fail(settled.error());
      if (moved) ++undone;
    }
    return undone;
  });
}

struct Figures {
  std::vector<double> longest_wait;
  std::vector<double> undo_seconds;
  std::vector<double> probes;
};

bool run_once(const World& world, kavro::app::AppState& state, bool before, Figures& figures) {
  if (!lay_out(world)) {
    std::fprintf(stderr, "cannot lay out the files and rows\n");
    return false;
  }
  ::sync();  // the copies' flushes should not pay for the files just written
  Probe probe;
  const auto start = Clock::now();
  auto undone = before ? undo_all_holding_the_connection(*state.recent_moves)
                       : kavro::commands::undo_all_cmd(state);
  const double elapsed = seconds_between(start, Clock::now());
  const double longest = probe.finish();
  const std::size_t back = files_in(world.downloads);
  clear_out(world);
  if (!undone || *undone != kMoves || back != static_cast<std::size_t>(kMoves)) {
    std::fprintf(stderr, "%s: %s, %zu files back\n", before ? "before" : "after",
                 undone ? std::to_string(*undone).c_str() : undone.error().c_str(), back);
    return false;
  }
  figures.longest_wait.push_back(longest * 1000);
  figures.undo_seconds.push_back(elapsed);
  figures.probes.push_back(static_cast<double>(probe.probes()));
  return true;
}

}  // namespace

int main() {
  const std::string root = make_dir(disk_base(), "undo");
  const std::string far = make_dir("/dev/shm", "undo");
  if (root.empty() || far.empty()) {
    std::fprintf(stderr, "cannot create the temporary folders\n");
    return 1;
  }
  const World world{root + "/Downloads", root + "/Documents", far};
  std::filesystem::create_directories(world.downloads);
  std::filesystem::create_directories(world.documents);
  std::filesystem::create_directories(root + "/data");
  struct stat near_status {
  }, far_status{};
  ::stat(world.downloads.c_str(), &near_status);
  ::stat(world.far.c_str(), &far_status);
  const std::string far_system = file_system_name(far);
  const std::string near_system = file_system_name(root);
  int status = 0;
  if (auto opened = db::init_db(root + "/data"); !opened) {
    std::fprintf(stderr, "database: %s\n", opened.error().c_str());
    status = 1;
  }
  auto state = kavro::app::make_app_state();
  Figures before;
  Figures after;
  for (int run = 0; run < kRuns && status == 0; ++run) {
    if (!run_once(world, *state, true, before) || !run_once(world, *state, false, after))
      status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::filesystem::remove_all(far, ignored);
  if (status != 0) return status;

  std::printf(
      "undo_all_cmd of %d moves, %d of them %zu MB files copied back from %s (%s) to %s (%s)%s\n",
      kMoves, kMoves / kLargeEvery, kLargeBytes >> 20, "/dev/shm", far_system.c_str(),
      disk_base().c_str(), near_system.c_str(),
      near_status.st_dev == far_status.st_dev ? ": THE SAME FILE SYSTEM, no copy is made" : "");
  std::printf(
      "measured in-process: the command alone, a probe thread taking the connection every ms "
      "in place of the processing thread; median (range) of %d runs\n",
      kRuns);
  std::printf("%-42s %26s %20s %16s\n", "undo", "probe's longest wait (ms)", "undo time (s)",
              "probes");
  std::printf("%-42s %26s %20s %16s\n", "before: connection held across the moves",
              show(spread(before.longest_wait), 1).c_str(),
              show(spread(before.undo_seconds), 2).c_str(), show(spread(before.probes), 0).c_str());
  std::printf("%-42s %26s %20s %16s\n", "after: connection free while a file moves",
              show(spread(after.longest_wait), 2).c_str(),
              show(spread(after.undo_seconds), 2).c_str(), show(spread(after.probes), 0).c_str());
  return 0;
}
