#pragma once
// The scheduler: cleans the automatic watched folders at up to four local times of day.
//
// Threading contract: one scheduler thread per process. The map of last run dates has its own
// mutex, taken only to read or write one slot's date, never across a clean and never together
// with another lock. The application handle given to `start` must outlive the scheduler.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/app_handle.hpp"
#include "util/result.hpp"

namespace kavro::scheduler {

using LocalDate = std::chrono::year_month_day;
using WallClock = std::chrono::system_clock;
using Instant = WallClock::time_point;

// Schedule slot (0 for schedule_time_1 .. 3 for schedule_time_4) to the local date it last ran.
struct LastRuns {
  std::mutex mutex;
  std::map<int, LocalDate> dates;
};
using SharedLastRuns = std::shared_ptr<LastRuns>;

inline constexpr std::chrono::seconds kCheckPeriod{60};

// A time of day as stored ("08:00" or "08:00:30"), trimmed of white space at both ends. Fails
// with "Invalid schedule time '{}': {}", the stored text with its control characters escaped
// (util::escape_control_characters).
struct TimeOfDay {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  bool operator==(const TimeOfDay&) const = default;
};
Result<TimeOfDay> parse_time_of_day(std::string_view stored);

// The first instant at which the local clock shows `time` on `date`; fails with
// "Invalid local time" when the clock skips it that day.
Result<Instant> local_moment(LocalDate date, TimeOfDay time);
// The local calendar date of an instant.
LocalDate local_date(Instant instant);

// One check: when the time of one or more slots lies after `previous_check` and not after
// `now`, runs one clean and marks every such slot as run. A slot that cannot be parsed or does
// not exist that day is skipped and reported in the result after the others were handled.
Result<void> check_and_run(AppHandle& app, LastRuns& last_runs, Instant previous_check,
                           Instant now);
// The first check: the minute before `now`.
Result<void> check_and_run(AppHandle& app, LastRuns& last_runs, Instant now);

class Scheduler {
 public:
  Scheduler();
  static Scheduler create() { return Scheduler(); }
  ~Scheduler();
  Scheduler(Scheduler&&) noexcept;
  Scheduler& operator=(Scheduler&&) noexcept;

  // Starts the scheduler thread once and returns at once.
  void start(AppHandle& app);

  SharedLastRuns last_runs;

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace kavro::scheduler
