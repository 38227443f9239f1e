// The scheduler right after a start, on the real clock: its first check comes after the first
// 60-second sleep and looks only at the minute before it, so a time that fell just before a
// restart does not run again. And the folders it counts as automatic.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "scheduler/scheduler.hpp"
#include "watcher/engine_fixture.hpp"

namespace kavro::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class SchedulerStart : public testing::EngineFixture {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EngineFixture::SetUp();
    add_rule("Text", {"txt"}, "Sorted");
  }

  void schedule(int64_t per_day, std::optional<std::string> first,
                std::optional<std::string> second = std::nullopt) {
    update_settings([&](db::AppSettings& s) {
      s.schedule_enabled = true;
      s.schedule_times_per_day = per_day;
      s.schedule_time_1 = std::move(first);
      s.schedule_time_2 = std::move(second);
      s.schedule_time_3.reset();
      s.schedule_time_4.reset();
    });
  }
  static std::string clock_text(Instant instant) {
    std::time_t seconds = WallClock::to_time_t(instant);
    std::tm fields{};
    ::localtime_r(&seconds, &fields);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", fields.tm_hour, fields.tm_min,
                  fields.tm_sec);
    return text;
  }
  std::size_t done_events() {
    std::size_t count = 0;
    for (const auto& e : app_.events()) count += e.name == "scheduled-clean-done";
    return count;
  }
  static std::vector<int> ran_slots(LastRuns& runs) {
    std::lock_guard lock(runs.mutex);
    std::vector<int> slots;
    for (const auto& [slot, date] : runs.dates) slots.push_back(slot);
    return slots;
  }
};

TEST_F(SchedulerStart, FirstCheckComesAfterTheSleepAndSkipsATimeJustBeforeTheStart) {
  std::string folder = add_folder("silent");
  write_file(folder + "/a.txt");
  const Instant start = WallClock::now();
  // Slot 1 fell 20 seconds before this start (a run before a restart would have done it);
  // slot 2 falls 20 seconds after it, inside the minute the first check looks at.
  schedule(2, clock_text(start - 20s), clock_text(start + 20s));

  Scheduler scheduler = Scheduler::create();
  scheduler.start(app_);
  ASSERT_TRUE(eventually(
      [&] {
        auto slots = ran_slots(*scheduler.last_runs);
        return std::find(slots.begin(), slots.end(), 1) != slots.end();
      },
      180s));
  EXPECT_EQ(ran_slots(*scheduler.last_runs), std::vector<int>{1});
  EXPECT_EQ(done_events(), 1u);
  EXPECT_TRUE(exists(folder + "/Sorted/a.txt"));
}

TEST_F(SchedulerStart, EveryModeTextButManualAndPausedIsCleaned) {
  struct Case {
    const char* mode;
    bool cleaned;
  } cases[] = {{"silent", true},   {"Manual", true},  {"PAUSED", true}, {"manual ", true},
               {"auto", true},     {"", true},        {"manual", false}, {"paused", false}};
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Stored through storage directly: the folder commands refuse these texts.
    folders.push_back(add_folder("f" + std::to_string(i), cases[i].mode));
    write_file(folders.back() + "/a.txt");
  }
  schedule(1, "08:00");
  LastRuns runs;
  const Instant moment = *local_moment(std::chrono::year(2026) / 6 / 1, {8, 0, 0});
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(check_and_run(app_, runs, moment));
  const std::string out = ::testing::internal::GetCapturedStdout();
  int expected = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(exists(folders[i] + "/Sorted/a.txt"), cases[i].cleaned) << '"' << cases[i].mode << '"';
    expected += cases[i].cleaned;
  }
  EXPECT_NE(out.find("[scheduler] organized " + std::to_string(expected) + " files\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].payload, R"({"organized":)" + std::to_string(expected) + "}");
}

}  // namespace
}  // namespace kavro::scheduler
