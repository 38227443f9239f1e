// Organizing a folder of 10,000 files with the seven default rules, three ways, on the same
// generated tree: rules::manual_scan_folder, a bare renameat2 loop that moves the same files
// into the same folders (the physical limit), and the `organize` tool with an equivalent
// configuration. Prints each time and the ratios, and the scan's per-file cost split into
// storage, file system and matching.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "ignore/ignore.hpp"
#include "rules/logged_move.hpp"
#include "rules/rules.hpp"

// posix_spawnp takes the child's environment as an explicit argument, so run_organize hands this
// over to let the child inherit ours.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Divisor of the per-file figures as well as the size of each generated tree, so the two stay in
// step when it changes.
constexpr int kFiles = 10000;

// An empty extension list marks the catch-all rule: rule_for falls through to it, and
// organize_config writes a filter without conditions for it.
struct DefaultRule {
  const char* name;
  std::vector<std::string> extensions;
};

// The seven default rules, in priority order.
const std::vector<DefaultRule> kRules = {
    {"Images", {"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "ico"}},
    {"Documents", {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "rtf", "odt"}},
    {"Archives", {"zip", "rar", "7z", "tar", "gz", "bz2"}},
    {"Installers", {"exe", "msi", "msix", "appx"}},
    {"Music", {"mp3", "wav", "flac", "aac", "ogg", "wma", "m4a"}},
    {"Videos", {"mp4", "avi", "mkv", "mov", "wmv", "flv", "webm"}},
    {"Others", {}},
};

// Files take these in turn by index modulo 14. With 10,000 files the first four extensions get 715
// files each and the others 714. The last three belong to no listed rule, so 2,142 files end up in
// Others.
const std::vector<std::string> kSampleExtensions = {"jpg", "png", "pdf", "docx", "zip",
                                                    "gz",  "exe", "mp3", "flac", "mp4",
                                                    "mkv", "xyz", "csv", "iso"};

// The first rule listing the extension wins, and the comparison is case-sensitive. The Others
// entry has nothing to compare, so its name comes from the final return: "gz" gives Archives,
// "csv" gives Others.
std::string rule_for(const std::string& extension) {
  for (const auto& rule : kRules) {
    for (const auto& e : rule.extensions) {
      if (e == extension) return rule.name;
    }
  }
  return "Others";
}

void generate_tree(const std::string& folder) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) {
    const std::string& extension = kSampleExtensions[i % kSampleExtensions.size()];
    // The temporary stream closes at the end of the statement, so each file is written out before
    // the next one is made. Names and contents depend on the index alone, which is what makes the
    // trees identical.
    std::ofstream(folder + "/file-" + std::to_string(i) + "." + extension) << "content " << i;
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double time_manual_scan(const std::string& folder, size_t& moved) {
  // The scan prints one line per file; the bench measures the work, not the terminal.
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  // The clock starts after stderr is redirected and stops before it is restored, so neither step
  // is counted. The failure message waits until the real stderr is back, or it would go to
  // /dev/null.
  const auto start = Clock::now();
  auto scanned = kavro::rules::manual_scan_folder(folder);
  const double elapsed = seconds_since(start);
  ::dup2(saved, STDERR_FILENO);
  ::close(null);
  ::close(saved);
  moved = scanned ? scanned->size() : 0;
  if (!scanned) std::fprintf(stderr, "manual_scan_folder failed: %s\n", scanned.error().c_str());
  return elapsed;
}

double time_rename_loop(const std::string& folder, size_t& moved) {
  const auto start = Clock::now();
  // All names are collected before anything moves, because the loop creates folders and removes
  // entries in this same directory, and readdir need not give a stable listing while that happens.
  // The listing is part of the measured time here, unlike in time_file_system_calls.
  std::vector<std::string> names;
  DIR* directory = ::opendir(folder.c_str());
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(directory);
  // Looking up a new destination inserts false, so mkdir runs once per folder rather than once per
  // file.
  std::map<std::string, bool> made;
  for (const auto& name : names) {
    // The extension is whatever follows the last dot: "file-4.zip" gives "zip" and so the Archives
    // folder. Without a dot, rfind returns npos, adding 1 wraps to 0, and the whole name is taken
    // as the extension.
    const std::string destination = folder + "/" + rule_for(name.substr(name.rfind('.') + 1));
    if (!made[destination]) {
      ::mkdir(destination.c_str(), 0777);
      made[destination] = true;
    }
    const std::string source = folder + "/" + name;
    const std::string target = destination + "/" + name;
    // RENAME_NOREPLACE makes the call fail when the target exists instead of overwriting it. Only
    // successes are added to moved, which the caller must have set to zero.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      ++moved;
    }
  }
  return seconds_since(start);
}

// The per-file cost split into its three parts, each timed alone over 10,000 files.

// Storage: what the engine asks of the database for every file (the settings and rules, checked
// against the file once, and the marked log row with the identity of its file, written with the
// rows of its batch in one transaction) and the clearing of the marks at the end, without any file
// work.
double time_storage_calls() {
  // Needs the database opened by main. It adds its own rows to the log, so main runs it after the
  // scan has been timed.
  const auto start = Clock::now();
  kavro::rules::OrganizePass pass;
  std::vector<kavro::db::ActionLog> logs;
  std::vector<std::optional<kavro::db::FileIdentity>> identities;
  for (int i = 0; i < kFiles; ++i) {
    (void)kavro::db::kept_snapshot();
    kavro::db::ActionLog log;
    log.timestamp =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    log.source_path = "/bench/source-" + std::to_string(i);
    log.destination_path = "/bench/destination-" + std::to_string(i);
    log.action = "move";
    log.file_name = "source-" + std::to_string(i);
    log.file_type = "Others";
    logs.push_back(std::move(log));
    // The second number differs for each file, so no two rows share an identity. Entry n of this
    // list belongs to entry n of logs, which is why both are filled and cleared together.
    identities.push_back(kavro::db::FileIdentity{64769, 1000 + i, 4096, 1'700'000'000'000'000'000});
    // The second condition flushes the last batch, which may be shorter than kMoveBatch.
    if (logs.size() == kavro::rules::kMoveBatch || i + 1 == kFiles) {
      (void)pass.log_moves(logs, identities);
      logs.clear();
      identities.clear();
    }
  }
  pass.finish();
  return seconds_since(start);
}

// File system: the calls the engine makes for every file of a scan (the file's status, the
// write test, its folder's ignore file, the move), on a tree of its own.
double time_file_system_calls(const std::string& folder) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(folder.c_str());
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(directory);
  // Listing the folder is left out of this figure; only the calls repeated for each file are
  // timed.
  const auto start = Clock::now();
  for (const auto& name : names) {
    const std::string source = folder + "/" + name;
    struct stat status {};
    (void)::stat(source.c_str(), &status);
    // Nothing is written: opening for writing is itself the test. O_NONBLOCK keeps the open from
    // waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(source.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) ::close(fd);
    (void)kavro::ignore::kept_kavroignore(folder);
    const std::string destination = folder + "/" + rule_for(name.substr(name.rfind('.') + 1));
    const std::string target = destination + "/" + name;
    // The move is tried first, and the folder is made only after a failure. The first image fails,
    // Images is created and the move is repeated; later images succeed at once. The sample
    // extensions reach seven folders, so about seven files pay for the extra calls.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      ::mkdir(destination.c_str(), 0777);
      (void)::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    }
  }
  return seconds_since(start);
}

// Matching: the file filter, the rule choice over the kept rules and the destination template,
// with no system call at all.
double time_matching(size_t& matched) {
  // The rules are fetched before the clock starts, so the figure holds no storage cost. The paths
  // below are made up and need no files on disk.
  const auto tables = kavro::db::kept_snapshot();
  if (!tables.rules) return 0;
  const auto start = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const std::string& extension = kSampleExtensions[i % kSampleExtensions.size()];
    kavro::rules::FileInfo file;
    file.path = "/home/user/Downloads/file-" + std::to_string(i) + "." + extension;
    if (kavro::rules::should_ignore_file(file.path)) continue;
    file.name = file.path.substr(file.path.rfind('/') + 1);
    file.extension = extension;
    for (const auto& rule : *tables.rules) {
      if (!kavro::rules::matches_rule(file, rule)) continue;
      matched += kavro::rules::resolve_destination(rule.destination, file).empty() ? 0 : 1;
      // Stops at the first rule that matches, so the order of the kept rules decides, and a file
      // counts at most once.
      break;
    }
  }
  return seconds_since(start);
}

// Rules are written in kRules order, with the catch-all last so that it finds only what the others
// left. The destinations lie inside the scanned folder, and "subfolders: false" keeps later rules
// from picking up files already moved there.
std::string organize_config(const std::string& folder) {
  std::string yaml = "rules:\n";
  for (const auto& rule : kRules) {
    yaml += "  - name: \"" + std::string(rule.name) + "\"\n";
    yaml += "    locations:\n      - \"" + folder + "\"\n";
    yaml += "    subfolders: false\n";
    yaml += "    filters:\n";
    if (rule.extensions.empty()) {
      yaml += "      - name\n";
    } else {
      yaml += "      - extension:\n";
      for (const auto& e : rule.extensions) yaml += "          - " + e + "\n";
    }
    yaml += "    actions:\n";
    yaml += "      - move:\n          dest: \"" + folder + "/" + rule.name +
            "/\"\n          on_conflict: rename_new\n";
  }
  return yaml;
}

// Runs organize with its output discarded; answers the exit status (-1 when it cannot start).
int run_organize(const std::string& config, double& elapsed) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"organize", "run", config};
  // These pointers refer to the strings in args, which must stay alive and unchanged until the
  // spawn. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, "organize", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly. On this path elapsed keeps the caller's value.
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  // The time covers the whole process, including its start-up and its reading of the
  // configuration.
  elapsed = seconds_since(start);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Looks at the top level only, so files already moved into the rule folders are not counted; zero
// means that everything was moved.
size_t count_left(const std::string& folder) {
  size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    left += entry.is_regular_file() ? 1 : 0;
  }
  return left;
}

}  // namespace

int main() {
  const char* base = std::getenv("KAVRO_BENCH_ROOT");
  std::string root = std::string(base != nullptr ? base : "/tmp") + "/kavro-bench-XXXXXX";
  // mkdtemp replaces the X characters inside root itself, so paths can be built from it only after
  // this call.
  if (::mkdtemp(root.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string data = root + "/data";
  std::filesystem::create_directories(data);
  if (auto opened = kavro::db::init_db(data); !opened) {
    std::fprintf(stderr, "init_db: %s\n", opened.error().c_str());
    return 1;
  }
  if (auto inserted = kavro::db::insert_default_rules(); !inserted) {
    std::fprintf(stderr, "insert_default_rules: %s\n", inserted.error().c_str());
    return 1;
  }

  // Each timed run empties its tree by moving the files, so each needs a fresh one.
  generate_tree(root + "/scan");
  generate_tree(root + "/loop");
  generate_tree(root + "/calls");
  generate_tree(root + "/organize");

  size_t scan_moved = 0;
  const double scan = time_manual_scan(root + "/scan", scan_moved);
  size_t loop_moved = 0;
  const double loop = time_rename_loop(root + "/loop", loop_moved);
  std::printf("files: %d\n", kFiles);
  std::printf("rules::manual_scan_folder: %.3f s (%zu moved)\n", scan, scan_moved);
  std::printf("renameat2 loop:            %.3f s (%zu moved)\n", loop, loop_moved);
  std::printf("manual_scan_folder / rename loop: %.2fx\n", scan / loop);
  const double storage = time_storage_calls();
  const double file_system = time_file_system_calls(root + "/calls");
  size_t matched = 0;
  const double matching = time_matching(matched);
  // For example, 0.5 s over 10,000 files is 50 us per file.
  const auto per_file = [](double seconds) { return seconds * 1e6 / kFiles; };
  std::printf("per-file cost of the scan: %.1f us (rename loop: %.1f us)\n", per_file(scan),
              per_file(loop));
  std::printf("  storage:     %6.1f us (%.0f%% of the scan)\n", per_file(storage),
              100.0 * storage / scan);
  std::printf("  file system: %6.1f us (%.0f%%)\n", per_file(file_system),
              100.0 * file_system / scan);
  std::printf("  matching:    %6.1f us (%.0f%%, %zu matched)\n", per_file(matching),
              100.0 * matching / scan, matched);
  // What remains of the scan after the three parts. As these are timed separately, it is an
  // estimate and can even come out negative.
  std::printf("  the rest:    %6.1f us (reports, paths, the log row's texts)\n",
              per_file(scan - storage - file_system - matching));

  const std::string config = root + "/organize.yaml";
  // The temporary stream is closed here, so the configuration is complete on disk before organize
  // reads it.
  std::ofstream(config) << organize_config(root + "/organize");
  double organize = 0;
  const int status = run_organize(config, organize);
  // A failed organize run is only reported; the figures above still stand and the exit status
  // stays 0.
  if (status != 0) {
    std::printf(
        "organize: could not run (%s)\n",
        status < 0 ? "not found or killed" : ("exit status " + std::to_string(status)).c_str());
  } else {
    std::printf("organize run:              %.3f s (%zu left unmoved)\n", organize,
                count_left(root + "/organize"));
    std::printf("organize / manual_scan_folder: %.1fx\n", organize / scan);
  }
  // With an error code passed in, a failed clean-up is ignored instead of throwing.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
