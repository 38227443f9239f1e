// Thin wrappers over single storage operations, and the schedule pair.
#include <algorithm>

#include "commands/commands.hpp"

namespace kavro::commands {

// Forwards the front end's rule, folder, log and settings requests to one storage call each and
// hands back its result or error unchanged. The schedule is a view of six fields in the general
// settings: reading it loads the settings and copies those fields out, and writing it loads them,
// replaces the six and stores the whole record again.
Result<std::vector<db::Rule>> get_rules_cmd() { return db::get_rules(); }
Result<int64_t> add_rule_cmd(const db::Rule& rule) { return db::add_rule(rule); }
Result<void> update_rule_cmd(const db::Rule& rule) { return db::update_rule(rule); }
Result<void> delete_rule_cmd(int64_t id) { return db::delete_rule(id); }
Result<std::vector<db::WatchedFolder>> get_folders_cmd() { return db::get_watched_folders(); }
Result<std::vector<db::ActionLog>> get_logs_cmd(int64_t limit) {
  return db::get_recent_logs(limit);
}
Result<std::vector<db::WeeklyCount>> get_stats_cmd() { return db::get_weekly_stats(); }
Result<void> clear_logs_cmd() { return db::clear_logs(); }
Result<db::AppSettings> get_settings_cmd() { return db::get_settings(); }
Result<void> update_settings_cmd(const db::AppSettings& settings) {
  return db::update_settings(settings);
}

Result<db::ScheduleSettings> get_schedule_cmd() {
  auto settings = db::get_settings();
  if (!settings) return fail(settings.error());
  // Filled by position, so this order must follow the field order of db::ScheduleSettings.
  return db::ScheduleSettings{settings->schedule_enabled, settings->schedule_times_per_day,
                              settings->schedule_time_1,  settings->schedule_time_2,
                              settings->schedule_time_3,  settings->schedule_time_4};
}

Result<void> update_schedule_cmd(const db::ScheduleSettings& schedule) {
  // Loaded first because db::update_settings takes a whole record; the settings outside the
  // schedule must go back with their current values.
  auto settings = db::get_settings();
  if (!settings) return fail(settings.error());
  settings->schedule_enabled = schedule.schedule_enabled;
  // Forced into 1 to 4 to match the four time slots: 0 is stored as 1, and 9 as 4.
  settings->schedule_times_per_day = std::clamp<int64_t>(schedule.schedule_times_per_day, 1, 4);
  settings->schedule_time_1 = schedule.schedule_time_1;
  settings->schedule_time_2 = schedule.schedule_time_2;
  settings->schedule_time_3 = schedule.schedule_time_3;
  settings->schedule_time_4 = schedule.schedule_time_4;
  return db::update_settings(*settings);
}

}  // namespace kavro::commands
