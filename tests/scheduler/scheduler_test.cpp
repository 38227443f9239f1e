// Scheduled cleans on the local clock of a fixed zone with a summer-time change.
#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "watcher/engine_fixture.hpp"

namespace kavro::scheduler {
namespace {

using namespace std::chrono_literals;
using std::chrono::year;

// Berlin is two hours ahead of UTC on this day, so 08:00 local is 06:00 UTC.
constexpr LocalDate kSummerDay = year(2026) / 6 / 1;
constexpr LocalDate kSpringForward = year(2026) / 3 / 29;  // 02:00 -> 03:00 in Berlin
constexpr LocalDate kFallBack = year(2026) / 10 / 25;      // 03:00 -> 02:00 in Berlin

// Builds an instant from a UTC date and an offset without touching the local-time code, so
// expected values do not depend on what is being tested.
Instant utc(LocalDate date, std::chrono::seconds time_of_day) {
  return std::chrono::sys_days(date) + time_of_day;
}

class BerlinTime : public ::testing::Test {
 protected:
  // The zone is process-wide, and tzset makes the C library read the changed variable.
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
};

// Blanks around the text are dropped, the hour may have one digit and seconds are optional, but
// minutes need two digits: 8:05 parses while 12:5 ends too early. Errors quote the text as stored,
// blanks included.
TEST_F(BerlinTime, ParsesStoredTimes) {
  struct Case {
    const char* stored;
    std::optional<TimeOfDay> time;
    const char* error;
  } cases[] = {
      {"08:00", TimeOfDay{8, 0, 0}, ""},
      {"23:59", TimeOfDay{23, 59, 0}, ""},
      {"8:05", TimeOfDay{8, 5, 0}, ""},
      {"08:00:30", TimeOfDay{8, 0, 30}, ""},
      {" \t07:15 ", TimeOfDay{7, 15, 0}, ""},
      {"8h30", std::nullopt, "Invalid schedule time '8h30': input contains invalid characters"},
      {"", std::nullopt, "Invalid schedule time '': premature end of input"},
      {"  ", std::nullopt, "Invalid schedule time '  ': premature end of input"},
      {"24:00", std::nullopt, "Invalid schedule time '24:00': input is out of range"},
      {"12:60", std::nullopt, "Invalid schedule time '12:60': input is out of range"},
      {"12:5", std::nullopt, "Invalid schedule time '12:5': premature end of input"},
      {"12:00:00:00", std::nullopt, "Invalid schedule time '12:00:00:00': trailing input"},
      {"١٢:٠٠", std::nullopt, "Invalid schedule time '١٢:٠٠': input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_time_of_day(c.stored);
    // The error column is read only for cases without a time; the good ones leave it empty.
    if (c.time) {
      ASSERT_TRUE(parsed) << c.stored << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.time) << c.stored;
    } else {
      ASSERT_FALSE(parsed) << c.stored;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST_F(BerlinTime, LocalMomentsAcrossSummerTimeChanges) {
  // Summer time is UTC+2, winter time UTC+1. On the March day 01:59:59 is still winter time,
  // 00:59:59 UTC, and 03:00:00 is 01:00:00 UTC, exactly one second later. A time between them does
  // not exist and gives an error.
  EXPECT_EQ(local_moment(kSummerDay, {8, 0, 0}), utc(kSummerDay, 6h));
  EXPECT_EQ(local_moment(kSpringForward, {1, 59, 59}), utc(kSpringForward, 59min + 59s));
  auto skipped = local_moment(kSpringForward, {2, 30, 0});
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), "Invalid local time");
  EXPECT_EQ(local_moment(kSpringForward, {3, 0, 0}), utc(kSpringForward, 1h));
  // 02:30 happens twice on the last Sunday of October; the first one counts.
  EXPECT_EQ(local_moment(kFallBack, {2, 30, 0}), utc(kFallBack, 30min));
  // 22:30 UTC is 00:30 in Berlin, already the next day.
  EXPECT_EQ(local_date(utc(kSummerDay, 22h + 30min)), year(2026) / 6 / 2);
}

// Drives check_and_run directly with chosen instants, so no thread or real waiting is involved.
// The fixture gives one rule and one silent folder; runs_ carries the record of slots that ran
// from one check to the next within a test.
class SchedulerCheck : public testing::EngineFixture {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    EngineFixture::SetUp();
    add_rule("Text", {"txt"}, "Sorted");
    silent_ = add_folder("silent");
  }

  // Position in the list is the slot number: the first time is slot 0, stored as schedule_time_1.
  void schedule(int64_t per_day, std::vector<std::optional<std::string>> times,
                bool enabled = true) {
    // Fills missing entries with nullopt, so a shorter list also clears times that an earlier call
    // stored.
    times.resize(4);
    update_settings([&](db::AppSettings& s) {
      s.schedule_enabled = enabled;
      s.schedule_times_per_day = per_day;
      s.schedule_time_1 = times[0];
      s.schedule_time_2 = times[1];
      s.schedule_time_3 = times[2];
      s.schedule_time_4 = times[3];
    });
  }
  // Dereferences the result unchecked, so pass only times that exist on that date, not 02:30 on
  // kSpringForward.
  Instant at(LocalDate date, TimeOfDay time) { return *local_moment(date, time); }
  // dates is ordered by slot, so the result is ascending and can be compared with a plain list.
  std::vector<int> ran_slots() {
    std::lock_guard lock(runs_.mutex);
    std::vector<int> slots;
    for (const auto& [slot, date] : runs_.dates) slots.push_back(slot);
    return slots;
  }
  std::size_t done_events() { return done_events(app_); }
  static std::size_t done_events(const testing::FakeAppHandle& app) {
    std::size_t count = 0;
    for (const auto& e : app.events()) count += e.name == "scheduled-clean-done";
    return count;
  }

  // Maps each slot to the local date it last ran for, which is what stops a second run on the same
  // day.
  LastRuns runs_;
  std::string silent_;
};

// The window excludes its start and includes its end. With a slot at 08:00, a check from 07:59 to
// 08:00 runs it and the following one from 08:00 to 08:01 does not, so neighbouring checks never
// share a slot time. The last case shows that a late check with a ten-minute window still catches
// it.
TEST_F(SchedulerCheck, SlotIsDueInsideItsWindowOnly) {
  schedule(1, {"08:00"});
  const Instant moment = at(kSummerDay, {8, 0, 0});
  struct Case {
    std::chrono::seconds previous;  // relative to the slot's moment
    std::chrono::seconds now;
    bool due;
  } cases[] = {
      {-60s, 0s, true}, {-1s, 59s, true}, {0s, 60s, false}, {-61s, -1s, false}, {-600s, 5s, true},
  };
  for (const auto& c : cases) {
    // New for each case: a slot recorded for the day would keep the later cases from running.
    LastRuns runs;
    testing::FakeAppHandle app;
    ASSERT_TRUE(check_and_run(app, runs, moment + c.previous, moment + c.now));
    EXPECT_EQ(done_events(app), c.due ? 1u : 0u) << c.previous.count() << "/" << c.now.count();
  }
  // The first check looks at the minute before it.
  for (auto [offset, due] : {std::pair{0s, true}, {59s, true}, {60s, false}, {-1s, false}}) {
    LastRuns runs;
    testing::FakeAppHandle app;
    // Without a previous instant the window is the minute before now: at 08:00:59 it starts at
    // 07:59:59 and holds the slot, at 08:01:00 it starts at 08:00:00 and does not.
    ASSERT_TRUE(check_and_run(app, runs, moment + offset));
    EXPECT_EQ(done_events(app), due ? 1u : 0u) << offset.count();
  }
}

TEST_F(SchedulerCheck, CleansAutomaticExistingFoldersOnceADay) {
  std::string manual = add_folder("manual", "manual");
  std::string paused = add_folder("paused", "paused");
  std::string disabled = add_folder("disabled");
  set_folder_enabled(disabled, false);
  std::string gone = add_folder("gone");
  // The folder stays registered while its directory is gone; the check must pass over it without
  // failing.
  std::filesystem::remove_all(gone);
  for (const auto& folder : {silent_, manual, paused, disabled}) write_file(folder + "/a.txt");
  schedule(1, {"08:00:30"});
  const Instant moment = at(kSummerDay, {8, 0, 30});

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(check_and_run(app_, runs_, moment - 30s, moment + 30s));
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(exists(silent_ + "/Sorted/a.txt"));
  for (const auto& folder : {manual, paused, disabled}) EXPECT_TRUE(exists(folder + "/a.txt"));
  EXPECT_NE(out.find("[scheduler] running scheduled clean\n"), std::string::npos);
  EXPECT_NE(out.find("[scheduler] organized 1 files\n"), std::string::npos);
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].name, "scheduled-clean-done");
  EXPECT_EQ(app_.events()[0].payload, R"({"organized":1})");

  // A later check of the same day whose window still holds the time runs nothing.
  write_file(silent_ + "/b.txt");
  // This window runs from 07:59:50 to 08:01:20 and still contains 08:00:30, so only the date
  // recorded in runs_ prevents another clean.
  ASSERT_TRUE(check_and_run(app_, runs_, moment - 40s, moment + 50s));
  EXPECT_EQ(done_events(), 1u);
  EXPECT_TRUE(exists(silent_ + "/b.txt"));
}

// A due slot with nothing to clean still counts as a clean: it sends its event, with zero files.
TEST_F(SchedulerCheck, DueSlotWithoutAutomaticFoldersReportsZero) {
  set_folder_mode(silent_, "manual");
  schedule(1, {"08:00"});
  ASSERT_TRUE(check_and_run(app_, runs_, at(kSummerDay, {8, 0, 0})));
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].payload, R"({"organized":0})");
}

TEST_F(SchedulerCheck, ScheduleOffDoesNothing) {
  schedule(1, {"08:00"}, false);
  ASSERT_TRUE(check_and_run(app_, runs_, at(kSummerDay, {8, 0, 0})));
  EXPECT_TRUE(app_.events().empty());
  // No date is recorded, so switching the schedule on later leaves the day's slot free to run.
  EXPECT_TRUE(ran_slots().empty());
}

// The count is held between 1 and 4: 0 and -3 give one slot, 7 gives four.
TEST_F(SchedulerCheck, CountOfSlotsIsClamped) {
  struct Case {
    int64_t per_day;
    std::vector<int> slots;
  } cases[] = {{0, {0}}, {-3, {0}}, {2, {0, 1}}, {4, {0, 1, 2, 3}}, {7, {0, 1, 2, 3}}};
  for (const auto& c : cases) {
    // All four times are alike and due, so the number of slots that ran depends on per_day alone.
    schedule(c.per_day, {"08:00", "08:00", "08:00", "08:00"});
    // Otherwise the slots recorded by the previous case would appear in this one's result.
    runs_.dates.clear();
    ASSERT_TRUE(check_and_run(app_, runs_, at(kSummerDay, {8, 0, 0})));
    EXPECT_EQ(ran_slots(), c.slots) << c.per_day;
  }
}

TEST_F(SchedulerCheck, BadSlotIsReportedAndLaterSlotsStillRun) {
  // Slot 0 cannot be read, slot 1 has no time and slot 2 has blanks around a good one. The error
  // of slot 0 is kept and returned after the others were handled.
  schedule(3, {"8h30", std::nullopt, " 08:00 "});
  auto checked = check_and_run(app_, runs_, at(kSummerDay, {8, 0, 0}));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Invalid schedule time '8h30': input contains invalid characters");
  EXPECT_EQ(ran_slots(), std::vector<int>{2});
}

TEST_F(SchedulerCheck, AnUnreadableStoredTimeIsReportedEveryMinuteWithItsControlBytesShown) {
  using namespace std::string_literals;
  const struct {
    // A std::string, because a C string would end at the zero byte and turn the first case into a
    // valid 08:00.
    std::string stored;
    std::string shown;
    const char* reason;
  } cases[] = {
      {"08:00\0"s, "08:00\\x00", "input contains invalid characters"},
      {"08:\r00", "08:\\r00", "input contains invalid characters"},
      {"08:00\n[scheduler] organized 0 files", "08:00\\n[scheduler] organized 0 files",
       "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    schedule(1, {c.stored});
    // Shows that storage keeps the control bytes, so the error below comes from reading the time
    // and not from a changed text.
    ASSERT_EQ(db::get_settings()->schedule_time_1, c.stored);
    // Control bytes appear as escapes, which keeps the message on one line. Unescaped, the third
    // text would print what looks like a separate scheduler line.
    const std::string expected = "Invalid schedule time '" + c.shown + "': " + c.reason;
    const Instant start = at(kSummerDay, {8, 0, 0});
    for (int minute = 0; minute < 3; ++minute) {
      const Instant now = start + std::chrono::minutes(minute);
      // The windows follow one another without a gap, as in the running scheduler. A slot that
      // cannot be read gets no date in runs_, so nothing silences the next report.
      auto checked = check_and_run(app_, runs_, now - kCheckPeriod, now);
      ASSERT_FALSE(checked) << c.shown;
      EXPECT_EQ(checked.error(), expected);
    }
  }
  EXPECT_EQ(done_events(), 0u);
}

TEST_F(SchedulerCheck, SummerTimeGapIsReportedAndOtherSlotsRun) {
  // On this day 02:30 is skipped by the clock and 03:00 is the instant of the check. The first
  // slot's error must not cost the second its run.
  schedule(2, {"02:30", "03:00"});
  auto checked = check_and_run(app_, runs_, at(kSpringForward, {3, 0, 0}));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Invalid local time");
  EXPECT_EQ(ran_slots(), std::vector<int>{1});
}

TEST_F(SchedulerCheck, RepeatedHourRunsAtItsFirstOccurrenceOnly) {
  schedule(1, {"02:30"});
  // The first 02:30 is still summer time, 00:30 UTC; the second is winter time, 01:30 UTC.
  const Instant first = utc(kFallBack, 30min);
  const Instant second = utc(kFallBack, 1h + 30min);
  ASSERT_TRUE(check_and_run(app_, runs_, first - 30s, first + 30s));
  EXPECT_EQ(done_events(), 1u);
  LastRuns fresh;  // even without the day's record, the second 02:30 is not a slot time
  ASSERT_TRUE(check_and_run(app_, fresh, second - 30s, second + 30s));
  EXPECT_EQ(done_events(), 1u);
}

TEST_F(SchedulerCheck, WindowAcrossMidnightRunsTheLateSlot) {
  schedule(1, {"23:59:50"});
  const Instant before = at(kSummerDay, {23, 59, 30});
  ASSERT_TRUE(check_and_run(app_, runs_, before, before + 60s));
  EXPECT_EQ(done_events(), 1u);
  std::lock_guard lock(runs_.mutex);
  // The check ends at 00:00:30 on the next day, but the slot is recorded under the day its time
  // belongs to. The next day's 23:59:50 therefore remains free.
  EXPECT_EQ(runs_.dates.at(0), kSummerDay);
}

// However many slot times a window holds, it gets one clean, and each slot that was due is marked
// as run.
TEST_F(SchedulerCheck, SeveralSlotTimesInOneWindowRunOneClean) {
  const LocalDate next_day = year(2026) / 6 / 2;
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> times;
    Instant previous;
    Instant now;
    std::map<int, LocalDate> already_ran;
    // A slot is marked with the date of its own latest time in the window. Over the long suspend
    // 08:00 passes on both days, and only the second date remains.
    std::map<int, LocalDate> ran_after;
  } cases[] = {
      {"a suspend over three slot times",
       {"08:00", "12:00", "18:00"},
       at(kSummerDay, {7, 0, 0}),
       at(kSummerDay, {19, 0, 0}),
       {},
       {{0, kSummerDay}, {1, kSummerDay}, {2, kSummerDay}}},
      {"two slots set alike",
       {"08:00", "08:00"},
       at(kSummerDay, {7, 59, 30}),
       at(kSummerDay, {8, 0, 30}),
       {},
       {{0, kSummerDay}, {1, kSummerDay}}},
      {"a window across midnight",
       {"23:59:50", "00:00:10"},
       at(kSummerDay, {23, 59, 30}),
       at(next_day, {0, 0, 30}),
       {},
       {{0, kSummerDay}, {1, next_day}}},
      {"one slot ran already",
       {"08:00", "12:00"},
       at(kSummerDay, {7, 0, 0}),
       at(kSummerDay, {13, 0, 0}),
       {{0, kSummerDay}},
       {{0, kSummerDay}, {1, kSummerDay}}},
      {"a suspend over a day",
       {"08:00"},
       at(kSummerDay, {7, 0, 0}),
       at(next_day, {9, 0, 0}),
       {},
       {{0, next_day}}},
  };
  for (const auto& c : cases) {
    // The count is 4 although the cases set fewer times; slots without a time are skipped without
    // an error.
    schedule(4, c.times);
    write_file(silent_ + "/a.txt");
    write_file(silent_ + "/b.txt");
    LastRuns runs;
    runs.dates = c.already_ran;
    testing::FakeAppHandle app;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(check_and_run(app, runs, c.previous, c.now)) << c.what;
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(app.events().size(), 1u) << c.what;
    EXPECT_EQ(app.events()[0].payload, R"({"organized":2})") << c.what;
    // First and last occurrence being the same rules out a second announced clean.
    EXPECT_EQ(out.find("[scheduler] running scheduled clean\n"),
              out.rfind("[scheduler] running scheduled clean\n"))
        << c.what << ": " << out;
    EXPECT_NE(out.find("[scheduler] organized 2 files\n"), std::string::npos) << c.what;
    EXPECT_EQ(runs.dates, c.ran_after) << c.what;
    // Clears the sorted files so the next round's a.txt and b.txt do not meet files of the same
    // name.
    std::filesystem::remove_all(silent_ + "/Sorted");
  }
}

// A failure to read the settings is passed on to the caller and not taken for a schedule that is
// off.
TEST_F(SchedulerCheck, UnreadableSettingsFailTheCheck) {
  db::reset_db_for_tests();
  auto checked = check_and_run(app_, runs_, WallClock::now());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Database not initialized");
}

TEST(SchedulerThread, StartsAtOnceAndStopsWithTheScheduler) {
  testing::FakeAppHandle app;
  // Held by pointer so the test picks the moment of destruction. The app handle is declared first
  // and so outlives the scheduler that uses it.
  auto scheduler = std::make_unique<Scheduler>(Scheduler::create());
  scheduler->start(app);
  scheduler->start(app);  // a second start changes nothing
  const auto before = std::chrono::steady_clock::now();
  scheduler.reset();
  // Half of the scheduler's 60-second sleep: destruction has to interrupt the sleep, since waiting
  // it out would exceed the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace kavro::scheduler
