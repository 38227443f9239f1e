// How long another process's open() of a file waits while Kavro moves that file (1 GiB) to
// another file system. The source lives on tmpfs (/dev/shm), the target in the benchmark's
// temporary folder on the disk, so the final flush really writes 1 GiB to the disk. This measures
// the move primitive alone (kavro::util::try_move_no_replace), not the whole program.
//
// The opener, a process of its own, opens and closes the source every 5 ms, starting either at
// the copy's first byte (the copy then gives way: the open breaks the lease and the move stops)
// or at the start of the final flush (until the move ends). The baseline is the order the
// primitive had before: the same calls with the lease held through the final flush, written out
// here. Each figure is the median and range of three runs, baseline and primitive alternating.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "util/fs.hpp"

namespace {

constexpr int64_t kFileSize = int64_t{1} << 30;
constexpr int kRuns = 3;
constexpr int kOpenIntervalMs = 5;

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Another program: after `begin`, opens and closes the file every few milliseconds until
// `finish`, and reports its longest open().
class Opener {
 public:
  explicit Opener(const std::string& path) {
    int go[2];
    int result[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(result[0]);
      run(path, go[0], result[1]);
    }
    ::close(go[0]);
    ::close(result[1]);
    go_ = go[1];
    result_ = result[0];
  }
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  ~Opener() { (void)finish(); }

  void begin() {
    if (go_ >= 0 && !begun_) (void)!::write(go_, "g", 1);
    begun_ = true;
  }
  // The longest open() in nanoseconds (0 when it never began).
  int64_t finish() {
    if (pid_ <= 0) return 0;
    ::close(go_);
    int64_t longest = 0;
    if (::read(result_, &longest, sizeof longest) != sizeof longest) longest = -1;
    ::close(result_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return longest;
  }

 private:
  [[noreturn]] static void run(const std::string& path, int go, int result) {
    char byte = 0;
    int64_t longest = 0;
    if (::read(go, &byte, 1) == 1) {
      for (;;) {
        const int64_t start = now_ns();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        longest = std::max(longest, now_ns() - start);
        if (fd >= 0) ::close(fd);
        pollfd stop{go, POLLIN, 0};
        if (::poll(&stop, 1, kOpenIntervalMs) != 0) break;  // the write end closed: done
      }
    }
    (void)!::write(result, &longest, sizeof longest);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int go_ = -1;
  int result_ = -1;
  bool begun_ = false;
};

enum class From { kFirstByte, kFinalFlush };

// When the opener starts and how long the flush took, seen from inside the move.
struct Moment {
  Opener* opener = nullptr;
  From from = From::kFirstByte;
  int64_t flush_ns = 0;
};
Moment g_moment;

void ignore_signal(int) {}

// The previous order: the lease is taken on the open source and held through the copy, the
// final flush and the removal of the source.
bool baseline_move(const std::string& source, const std::string& target) {
  const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (from < 0) return false;
  struct stat before {};
  bool moved = false;
  if (::fstat(from, &before) == 0 && ::fcntl(from, F_SETLEASE, F_WRLCK) == 0) {
    const std::string temporary = target + ".baseline.tmp";
    const int to = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // As the primitive did, a broken lease is let go at once, before any clean-up.
    const auto broken = [from] {
      if (::fcntl(from, F_GETLEASE) == F_WRLCK) return false;
      ::fcntl(from, F_SETLEASE, F_UNLCK);
      return true;
    };
    bool whole = to >= 0;
    static std::array<char, 1 << 16> buffer{};
    for (bool first = true; whole;) {
      const ssize_t got = ::read(from, buffer.data(), buffer.size());
      if (got <= 0) {
        whole = got == 0;
        break;
      }
      if (first && g_moment.from == From::kFirstByte) g_moment.opener->begin();
      first = false;
      whole = ::write(to, buffer.data(), static_cast<size_t>(got)) == got && !broken();
    }
    if (whole && ::fchmod(to, before.st_mode & 07777) == 0) {
      if (g_moment.from == From::kFinalFlush) g_moment.opener->begin();
      const int64_t start = now_ns();
      whole = ::fsync(to) == 0;
      g_moment.flush_ns = now_ns() - start;
      struct stat after {};
      whole = whole && !broken() && ::fstat(from, &after) == 0 && after.st_size == before.st_size;
    } else {
      whole = false;
    }
    if (to >= 0) ::close(to);
    if (whole &&
        ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      if (!broken() && ::unlink(source.c_str()) == 0) {
        moved = true;
      } else {
        ::unlink(target.c_str());
      }
    }
    ::unlink(temporary.c_str());
    ::fcntl(from, F_SETLEASE, F_UNLCK);
  }
  ::close(from);
  return moved;
}

// The seam entries through which the primitive's copy tells when it reads and flushes.
ssize_t read_noting_first_byte(int fd, void* data, size_t size) {
  const ssize_t got = ::read(fd, data, size);
  if (got > 0 && g_moment.from == From::kFirstByte) g_moment.opener->begin();
  return got;
}

int fsync_noting_flush(int fd) {
  if (g_moment.from == From::kFinalFlush) g_moment.opener->begin();
  const int64_t start = now_ns();
  const int flushed = ::fsync(fd);
  g_moment.flush_ns = now_ns() - start;
  return flushed;
}

bool primitive_move(const std::string& source, const std::string& target) {
  return kavro::util::try_move_no_replace(source, target).has_value();
}

bool write_source(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  bool written = true;
  for (int64_t done = 0; written && done < kFileSize; done += static_cast<int64_t>(block.size())) {
    written = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  return ::close(fd) == 0 && written;
}

struct Run {
  double wait_s = 0;
  double flush_s = 0;
  bool moved = false;
};

Run measure(const std::function<bool(const std::string&, const std::string&)>& move, From from,
            const std::string& source, const std::string& target) {
  Run run;
  if (!write_source(source)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    std::exit(1);
  }
  ::sync();  // earlier runs' dirty pages do not share this flush
  Opener opener(source);
  g_moment = Moment{&opener, from, 0};
  run.moved = move(source, target);
  run.wait_s = static_cast<double>(opener.finish()) / 1e9;
  run.flush_s = static_cast<double>(g_moment.flush_ns) / 1e9;
  g_moment = Moment{};
  ::unlink(source.c_str());
  ::unlink(target.c_str());
  return run;
}

struct Spread {
  double median;
  double low;
  double high;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

std::string figure(const std::vector<double>& values) {
  const Spread s = spread(values);
  char text[96];
  std::snprintf(text, sizeof text, "%.3f ms [%.3f .. %.3f]", s.median * 1e3, s.low * 1e3,
                s.high * 1e3);
  return text;
}

std::string file_system_name(const std::string& path) {
  struct statfs status {};
  if (::statfs(path.c_str(), &status) != 0) return "unknown";
  switch (status.f_type) {
    case TMPFS_MAGIC:
      return "tmpfs";
    case EXT4_SUPER_MAGIC:
      return "ext2/3/4";
    case XFS_SUPER_MAGIC:
      return "xfs";
    case BTRFS_SUPER_MAGIC:
      return "btrfs";
    case OVERLAYFS_SUPER_MAGIC:
      return "overlayfs";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "type 0x%lx", static_cast<unsigned long>(status.f_type));
      return text;
    }
  }
}

}  // namespace

int main() {
  const char* root = std::getenv("KAVRO_TEST_ROOT");
  const std::string disk = root != nullptr && *root != '\0' ? root : "/tmp";
  const std::string far = "/dev/shm";
  struct stat disk_status {};
  struct stat far_status {};
  if (::stat(disk.c_str(), &disk_status) != 0 || ::stat(far.c_str(), &far_status) != 0 ||
      ::access(far.c_str(), W_OK) != 0 || disk_status.st_dev == far_status.st_dev) {
    std::printf("cross-device copy: skipped (%s and %s are not two writable file systems)\n",
                far.c_str(), disk.c_str());
    return 0;
  }
  // The baseline holds leases too; a lease break must not end the benchmark.
  struct sigaction harmless {};
  harmless.sa_handler = ignore_signal;
  harmless.sa_flags = SA_RESTART;
  sigemptyset(&harmless.sa_mask);
  ::sigaction(SIGIO, &harmless, nullptr);

  const std::string source = far + "/kavro-copy-bench-" + std::to_string(::getpid()) + ".bin";
  const std::string target = disk + "/kavro-copy-bench-" + std::to_string(::getpid()) + ".bin";
  kavro::util::fs_calls().read = read_noting_first_byte;
  kavro::util::fs_calls().fsync = fsync_noting_flush;

  struct Column {
    const char* name;
    std::function<bool(const std::string&, const std::string&)> move;
  };
  const Column columns[] = {{"lease held through flush (before)", baseline_move},
                            {"lease let go for flush (now)", primitive_move}};
  const From moments[] = {From::kFirstByte, From::kFinalFlush};
  // [moment][column] -> runs
  std::vector<Run> runs[2][2];
  for (int run = 0; run < kRuns; ++run) {
    for (int m = 0; m < 2; ++m) {
      for (int c = 0; c < 2; ++c)
        runs[m][c].push_back(measure(columns[c].move, moments[m], source, target));
    }
  }

  std::printf(
      "cross-device move of a 1 GiB file, source %s (%s), target %s (%s); the move "
      "primitive alone\n",
      far.c_str(), file_system_name(far).c_str(), disk.c_str(), file_system_name(disk).c_str());
  std::printf(
      "longest open() of the source by another process (one open every %d ms), median "
      "[range] of %d runs\n",
      kOpenIntervalMs, kRuns);
  std::printf("%-36s %-36s %-36s\n", "opener starts at", columns[0].name, columns[1].name);
  const char* moment_names[] = {"the copy's first byte", "the start of the final flush"};
  for (int m = 0; m < 2; ++m) {
    std::vector<double> waits[2];
    for (int c = 0; c < 2; ++c) {
      for (const Run& r : runs[m][c]) waits[c].push_back(r.wait_s);
    }
    std::printf("%-36s %-36s %-36s\n", moment_names[m], figure(waits[0]).c_str(),
                figure(waits[1]).c_str());
  }
  std::vector<double> flushes[2];
  for (int c = 0; c < 2; ++c) {
    for (const Run& r : runs[1][c]) flushes[c].push_back(r.flush_s);
  }
  std::printf("%-36s %-36s %-36s\n", "final flush (opener from the flush)",
              figure(flushes[0]).c_str(), figure(flushes[1]).c_str());
  std::string made[2];
  for (int c = 0; c < 2; ++c) {
    for (int m = 0; m < 2; ++m) {
      int moved = 0;
      for (const Run& r : runs[m][c]) moved += r.moved ? 1 : 0;
      made[c] += (m == 0 ? "" : ", ") + std::to_string(moved) + " of " + std::to_string(kRuns);
    }
  }
  std::printf("%-36s %-36s %-36s\n", "moves made (first byte, flush)", made[0].c_str(),
              made[1].c_str());
  return 0;
}
