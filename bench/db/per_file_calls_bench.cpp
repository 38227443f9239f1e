// The storage calls that organizing makes for every file, each timed alone on the shared
// connection with the seven default rules: microseconds per call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "db/db.hpp"

namespace per_file_calls {
namespace {

// Prepares one database in a temporary folder with the default rules and one watched folder, then
// times four storage calls one after another and prints the mean for each. init_db has to come
// first, because the later calls name no database themselves. log_action is timed last, so the
// rows it adds are not yet there while the read calls are measured.
constexpr int kCalls = 10000;

// Divides the whole loop's time by the number of calls: 50000 microseconds in all give 5.0 per
// call. The small cost of calling through std::function is included.
double microseconds_per_call(const std::function<void(int)>& call) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) call(i);
  const std::chrono::duration<double, std::micro> elapsed =
      std::chrono::steady_clock::now() - start;
  return elapsed.count() / kCalls;
}

kavro::db::ActionLog sample_log(int i) {
  kavro::db::ActionLog log;
  // Takes the current time, cut to nanoseconds, for every row; this and the string building count
  // towards the log_action figure.
  log.timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  log.source_path = "/home/user/Downloads/file-" + std::to_string(i) + ".pdf";
  log.destination_path = "/home/user/Downloads/Documents/file-" + std::to_string(i) + ".pdf";
  log.action = "move";
  log.file_name = "file-" + std::to_string(i) + ".pdf";
  log.file_type = "Documents";
  return log;
}

}  // namespace

// Called from main() of the log_action benchmark, after its own figures.
int run() {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/var/tmp") + "/kavro-bench-calls.XXXXXX";
  // Fills in the random part of the name in place, so dir holds the real path from here on. On
  // failure nothing has been created, and the 1 becomes the program's exit code.
  if (mkdtemp(dir.data()) == nullptr) return 1;
  if (auto opened = kavro::db::init_db(dir); !opened) {
    std::fprintf(stderr, "init_db: %s\n", opened.error().c_str());
    return 1;
  }
  (void)kavro::db::insert_default_rules();
  (void)kavro::db::add_watched_folder("/home/user/Downloads", "silent");
  std::printf("\nper-file storage calls, %d calls each, microseconds per call\n", kCalls);
  std::printf("%-28s %8.1f\n", "db::get_settings",
              microseconds_per_call([](int) { (void)kavro::db::get_settings(); }));
  std::printf("%-28s %8.1f\n", "db::get_rules",
              microseconds_per_call([](int) { (void)kavro::db::get_rules(); }));
  std::printf("%-28s %8.1f\n", "db::get_watched_folders",
              microseconds_per_call([](int) { (void)kavro::db::get_watched_folders(); }));
  // The only call that uses the loop index, which gives each inserted row its own file name.
  std::printf("%-28s %8.1f\n", "db::log_action",
              microseconds_per_call([](int i) { (void)kavro::db::log_action(sample_log(i)); }));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}

}  // namespace per_file_calls
