/*
 * Cleans the watched folders at up to four set times of day. A background thread sleeps for one
 * check period, then hands the stretch of time since its previous check to `check_and_run`, which
 * asks for the settings again on every call. `due_slots` turns the stored times into moments on
 * the dates of that window and picks those inside it; if there are any, one clean goes over the
 * automatic folders. The slots are marked in the shared `LastRuns` only after that clean has
 * succeeded, and the mark keeps a slot from running twice on one date. Errors travel up to the
 * thread's loop, which logs them and carries on.
 */
#include "scheduler/scheduler.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "db/db.hpp"
#include "rules/rules.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace kavro::scheduler {

namespace {

constexpr std::string_view kInvalidLocalTime = "Invalid local time";

// Reads one- or two-digit hours, or exactly two digits for minutes and seconds.
struct Reader {
  std::string_view text;
  // Index of the next unread character; it advances past what was accepted, so the calls must
  // follow the order of the text.
  std::size_t at = 0;

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Takes at most two digits and stops at the first other character: "9:05" gives 9 and leaves
  // `at` on the colon, while "123:00" gives 12 and the following `colon` fails on the 3. With two
  // digits at most, `value` cannot overflow.
  Result<int> number(std::size_t min_digits, int max_value) {
    std::size_t start = at;
    while (at < text.size() && at - start < 2 && is_digit(text[at])) ++at;
    if (at - start < min_digits) {
      return fail(at < text.size() ? "input contains invalid characters"
                                   : "premature end of input");
    }
    int value = 0;
    for (std::size_t i = start; i < at; ++i) value = value * 10 + (text[i] - '0');
    if (value > max_value) return fail("input is out of range");
    return value;
  }

  Result<void> colon() {
    if (at >= text.size()) return fail("premature end of input");
    if (text[at] != ':') return fail("input contains invalid characters");
    ++at;
    return {};
  }
};

// Succeeds only when the whole text is used up, so "09:30:15" read without seconds fails with
// "trailing input".
Result<TimeOfDay> parse_with(std::string_view text, bool with_seconds) {
  Reader reader{text};
  TimeOfDay time;
  auto hours = reader.number(1, 23);
  if (!hours) return fail(hours.error());
  if (auto sep = reader.colon(); !sep) return fail(sep.error());
  auto minutes = reader.number(2, 59);
  if (!minutes) return fail(minutes.error());
  time.hours = *hours;
  time.minutes = *minutes;
  if (with_seconds) {
    if (auto sep = reader.colon(); !sep) return fail(sep.error());
    auto seconds = reader.number(2, 59);
    if (!seconds) return fail(seconds.error());
    time.seconds = *seconds;
  }
  if (reader.at != text.size()) return fail("trailing input");
  return time;
}

std::tm local_tm(Instant instant) {
  std::time_t seconds = WallClock::to_time_t(instant);
  std::tm fields{};
  ::localtime_r(&seconds, &fields);
  return fields;
}

// Tells whether a moment really reads as the wanted wall time, since mktime shifts a time that
// does not exist instead of refusing it. `tm_year` counts from 1900 and `tm_mon` from 0, hence the
// offsets.
bool shows(const std::tm& fields, LocalDate date, TimeOfDay time) {
  return fields.tm_year + 1900 == static_cast<int>(date.year()) &&
         fields.tm_mon + 1 == static_cast<int>(static_cast<unsigned>(date.month())) &&
         fields.tm_mday == static_cast<int>(static_cast<unsigned>(date.day())) &&
         fields.tm_hour == time.hours && fields.tm_min == time.minutes &&
         fields.tm_sec == time.seconds;
}

bool folder_exists(const std::string& path) {
  // `c_str()` would end at the first NUL, and stat would then look at a shorter, different path.
  if (util::has_nul(path)) return false;
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Any mode text other than these two counts as automatic.
bool is_automatic(const db::WatchedFolder& folder) {
  return folder.enabled && folder.mode != "paused" && folder.mode != "manual";
}

// Cleans every automatic folder that exists; fails only when the folder list cannot be read.
Result<std::size_t> run_scheduled_clean(AppHandle& app) {
  std::cout << "[scheduler] running scheduled clean" << std::endl;
  auto folders = db::get_watched_folders();
  if (!folders) return fail(folders.error());
  std::size_t total = 0;
  for (const auto& folder : *folders) {
    if (!is_automatic(folder) || !folder_exists(folder.path)) continue;
    auto moved = rules::manual_scan_folder(folder.path);
    // A folder that fails is logged and the remaining ones are still cleaned; it adds nothing to
    // the total.
    if (moved) {
      total += moved->size();
    } else {
      std::cerr << "[scheduler] failed to clean " << folder.path << ": " << moved.error()
                << std::endl;
    }
  }
  std::cout << "[scheduler] organized " << total << " files" << std::endl;
  try {
    app.emit("scheduled-clean-done", nlohmann::json{{"organized", total}}.dump());
  } catch (...) {
    // A page that cannot be reached does not undo the clean.
  }
  return total;
}

std::optional<std::string> slot_time(const db::AppSettings& settings, int slot) {
  switch (slot) {
    case 0:
      return settings.schedule_time_1;
    case 1:
      return settings.schedule_time_2;
    case 2:
      return settings.schedule_time_3;
    default:
      return settings.schedule_time_4;
  }
}

bool ran_on(LastRuns& last_runs, int slot, LocalDate date) {
  std::lock_guard lock(last_runs.mutex);
  auto found = last_runs.dates.find(slot);
  return found != last_runs.dates.end() && found->second == date;
}

void mark_ran(LastRuns& last_runs, int slot, LocalDate date) {
  std::lock_guard lock(last_runs.mutex);
  // Holds one date per slot, the last one marked. When a slot is due on both dates of a window,
  // `due_slots` lists the earlier date first, so the later one remains.
  last_runs.dates[slot] = date;
}

struct DueSlot {
  int slot = 0;
  // The date the slot's time belongs to, not that of the check: a 23:59 slot found just after
  // midnight is marked for the day before.
  LocalDate date;
};

// The slots whose time on some date lies after `previous_check` and not after `now` and that
// have not run on that date. A time that cannot be parsed, or that does not exist today, adds
// its error and is passed over.
std::vector<DueSlot> due_slots(const db::AppSettings& settings, LastRuns& last_runs,
                               Instant previous_check, Instant now,
                               std::vector<std::string>& errors) {
  // Clamped before the cast, so an out-of-range 64-bit count cannot wrap: 0 becomes 1 and 9
  // becomes 4.
  const int slots = static_cast<int>(std::clamp<int64_t>(settings.schedule_times_per_day, 1, 4));
  ::tzset();
  // A window that crosses midnight holds times of both dates.
  std::vector<LocalDate> dates{local_date(previous_check)};
  // From here on `dates.back()` is the date of `now`, which the check for a time missing today
  // relies on.
  if (LocalDate today = local_date(now); today != dates.front()) dates.push_back(today);
  std::vector<DueSlot> due;
  for (int slot = 0; slot < slots; ++slot) {
    auto stored = slot_time(settings, slot);
    if (!stored) continue;
    auto time = parse_time_of_day(*stored);
    if (!time) {
      errors.push_back(time.error());
      continue;
    }
    bool invalid_today = false;
    for (LocalDate date : dates) {
      auto moment = local_moment(date, *time);
      if (!moment) {
        invalid_today = invalid_today || date == dates.back();
        continue;
      }
      // The window excludes its start and includes its end. A time exactly at `now` is due in this
      // check and not in the next, whose window starts there.
      if (*moment <= previous_check || *moment > now) continue;
      // Needed when the clock is set back and a later window passes over the same time again.
      if (ran_on(last_runs, slot, date)) continue;
      due.push_back(DueSlot{slot, date});
    }
    if (invalid_today) errors.emplace_back(kInvalidLocalTime);
  }
  return due;
}

std::string join_errors(const std::vector<std::string>& errors) {
  std::string joined;
  for (const auto& error : errors) {
    if (!joined.empty()) joined += "; ";
    joined += error;
  }
  return joined;
}

}  // namespace

// Tries hours and minutes first, then the form with seconds. When both fail, the reason given is
// that of the longer form: "7:5" ends with "premature end of input", because minutes need two
// digits.
Result<TimeOfDay> parse_time_of_day(std::string_view stored) {
  std::string_view text = util::trim_unicode_white_space(stored);
  if (auto short_form = parse_with(text, false)) return short_form;
  auto long_form = parse_with(text, true);
  if (long_form) return long_form;
  // The stored text goes into a log line: a NUL or a line break in it is shown, not written.
  return fail("Invalid schedule time '" + util::escape_control_characters(stored) +
              "': " + long_form.error());
}

Result<Instant> local_moment(LocalDate date, TimeOfDay time) {
  // Ask for the wall time under each daylight-saving reading; keep the readings that really
  // show it and take the earliest, so a repeated hour counts at its first occurrence.
  std::optional<std::time_t> earliest;
  for (int dst : {-1, 0, 1}) {
    // Filled anew for each reading, because mktime rewrites the fields it is given.
    std::tm fields{};
    fields.tm_year = static_cast<int>(date.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    fields.tm_hour = time.hours;
    fields.tm_min = time.minutes;
    fields.tm_sec = time.seconds;
    fields.tm_isdst = dst;
    std::time_t moment = ::mktime(&fields);
    if (moment == static_cast<std::time_t>(-1)) continue;
    std::tm shown{};
    ::localtime_r(&moment, &shown);
    // Where clocks jump from 02:00 to 03:00, 02:30 comes back as another hour under every reading,
    // so nothing is kept and the call fails.
    if (!shows(shown, date, time)) continue;
    if (!earliest || moment < *earliest) earliest = moment;
  }
  if (!earliest) return fail(std::string(kInvalidLocalTime));
  return WallClock::from_time_t(*earliest);
}

LocalDate local_date(Instant instant) {
  std::tm fields = local_tm(instant);
  return LocalDate{std::chrono::year(fields.tm_year + 1900),
                   std::chrono::month(static_cast<unsigned>(fields.tm_mon + 1)),
                   std::chrono::day(static_cast<unsigned>(fields.tm_mday))};
}

Result<void> check_and_run(AppHandle& app, LastRuns& last_runs, Instant previous_check,
                           Instant now) {
  auto settings = db::get_settings();
  if (!settings) return fail(settings.error());
  if (!settings->schedule_enabled) return {};
  std::vector<std::string> errors;
  const std::vector<DueSlot> due = due_slots(*settings, last_runs, previous_check, now, errors);
  // However many slot times the window holds (after a suspend, or two slots set alike), one
  // clean organizes everything there is; a second one would find nothing left to do.
  if (!due.empty()) {
    // A failure here returns before the marks are set, so these slots do not count as having run.
    if (auto cleaned = run_scheduled_clean(app); !cleaned) return fail(cleaned.error());
    for (const auto& slot : due) mark_ran(last_runs, slot.slot, slot.date);
  }
  // Reported only after the clean, so one unreadable time does not hold up the other slots.
  if (!errors.empty()) return fail(join_errors(errors));
  return {};
}

// Serves the first check, which has no previous one: the window is the single period ending at
// `now`.
Result<void> check_and_run(AppHandle& app, LastRuns& last_runs, Instant now) {
  return check_and_run(app, last_runs, now - kCheckPeriod, now);
}

// Lives on the heap at a fixed address, because the running thread keeps a raw pointer to it while
// the `Scheduler` itself may be moved.
struct Scheduler::Thread {
  // Not owned; it must outlive the thread.
  AppHandle* app = nullptr;
  SharedLastRuns last_runs;
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by `mutex`.
  bool stopping = false;
  std::thread thread;

  // Sleeps first, then checks; the window of each check starts where the previous one ended.
  void scheduler_loop() {
    std::optional<Instant> previous;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        // Returns true only once `stopping` is set; a spurious wake-up goes back to waiting. The
        // lock is released before the check, so the destructor can set the flag while a clean is
        // running.
        if (wake.wait_for(lock, kCheckPeriod, [this] { return stopping; })) return;
      }
      const Instant now = WallClock::now();
      try {
        auto checked = previous ? check_and_run(*app, *last_runs, *previous, now)
                                : check_and_run(*app, *last_runs, now);
        if (!checked) std::cerr << "[scheduler] error: " << checked.error() << std::endl;
      } catch (const std::exception& error) {
        std::cerr << "[scheduler] error: " << error.what() << std::endl;
      }
      // Set after a failed check as well, so consecutive windows adjoin without overlapping.
      previous = now;
    }
  }

  ~Thread() {
    {
      // Setting the flag under the lock keeps it from falling between the loop's test of
      // `stopping` and its sleep, where the notification would be missed.
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    // Waits for a clean in progress to finish, so the thread never uses members that are already
    // destroyed.
    if (thread.joinable()) thread.join();
  }
};

Scheduler::Scheduler() : last_runs(std::make_shared<LastRuns>()) {}
// Defaulted here, where `Thread` is a complete type that the owning pointer can delete.
Scheduler::~Scheduler() = default;
Scheduler::Scheduler(Scheduler&&) noexcept = default;
Scheduler& Scheduler::operator=(Scheduler&&) noexcept = default;

void Scheduler::start(AppHandle& app) {
  // A second call changes nothing, even with another `app`.
  if (thread_) return;
  thread_ = std::make_unique<Thread>();
  thread_->app = &app;
  thread_->last_runs = last_runs;
  // Started last, since the new thread reads `app` and `last_runs` without a lock.
  thread_->thread = std::thread([thread = thread_.get()] { thread->scheduler_loop(); });
}

}  // namespace kavro::scheduler
