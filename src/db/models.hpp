/*
 * Carries values only: the records hold no logic beyond their member defaults and member-wise
 * equality. The optional id is empty in a record built from scratch, while the row readers in
 * storage.cpp fill it from the database. ScheduleSettings repeats the schedule members of
 * AppSettings with the same names, types and defaults, so a change to one of them belongs in both.
 */
#pragma once
// The five plain records that carry Kavro's data between storage, engine, commands and pages.
// Fields are in their declared order, which is also the order of their JSON members.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::db {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Rule {
  std::optional<int64_t> id;
  std::string name;
  int32_t priority = 0;
  bool enabled = true;
  std::vector<std::string> extensions;
  std::optional<std::string> pattern;
  std::string destination;
  std::string action = "move";
  int64_t folder_id = 0;
  // The id takes part in the comparison, so a rule built in memory differs from the same rule read
  // back after its insert.
  bool operator==(const Rule&) const = default;
};

struct WatchedFolder {
  std::optional<int64_t> id;
  std::string path;
  bool enabled = true;
  std::string mode = "silent";
  bool operator==(const WatchedFolder&) const = default;
};

struct ActionLog {
  std::optional<int64_t> id;
  // Value-initialised to the Unix epoch, not to the current time, so whoever builds a log entry
  // has to set it.
  Timestamp timestamp{};
  std::string source_path;
  std::optional<std::string> destination_path;
  std::string action;
  std::string file_name;
  std::string file_type;
  bool undone = false;
  bool operator==(const ActionLog&) const = default;
};

struct AppSettings {
  std::optional<int64_t> id;
  std::string language = "en";
  std::string theme = "system";
  bool telemetry_enabled = false;
  bool first_run = true;
  bool autostart = true;
  // The default of 300 is repeated in row_to_settings as the fallback for an unreadable column;
  // keep both equal.
  int64_t grace_period_seconds = 300;
  bool lock_check_enabled = true;
  bool schedule_enabled = false;
  int64_t schedule_times_per_day = 1;
  std::optional<std::string> schedule_time_1;
  std::optional<std::string> schedule_time_2;
  std::optional<std::string> schedule_time_3;
  std::optional<std::string> schedule_time_4;
  bool operator==(const AppSettings&) const = default;
};

struct ScheduleSettings {
  bool schedule_enabled = false;
  int64_t schedule_times_per_day = 1;
  std::optional<std::string> schedule_time_1;
  std::optional<std::string> schedule_time_2;
  std::optional<std::string> schedule_time_3;
  std::optional<std::string> schedule_time_4;
  bool operator==(const ScheduleSettings&) const = default;
};

}  // namespace kavro::db
