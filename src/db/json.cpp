#include "db/json.hpp"

namespace kavro::db {

std::string json_string(std::string_view) { return "\"\""; }
std::string to_json(const Rule&) { return "{}"; }
std::string to_json(const WatchedFolder&) { return "{}"; }
std::string to_json(const ActionLog&) { return "{}"; }
std::string to_json(const AppSettings&) { return "{}"; }
std::string to_json(const ScheduleSettings&) { return "{}"; }
std::string to_json(const std::vector<Rule>&) { return "[]"; }
std::string to_json(const std::vector<WatchedFolder>&) { return "[]"; }
std::string to_json(const std::vector<ActionLog>&) { return "[]"; }
std::string rules_file_json(const std::vector<Rule>&) { return "[]"; }
Result<Rule> read_rule(const nlohmann::json&) { return fail("not implemented"); }
Result<AppSettings> read_app_settings(const nlohmann::json&) { return fail("not implemented"); }
Result<ScheduleSettings> read_schedule_settings(const nlohmann::json&) {
  return fail("not implemented");
}
Result<std::vector<Rule>> read_rules_file(std::string_view) { return fail("not implemented"); }
Result<nlohmann::json> parse_json(std::string_view) { return fail("not implemented"); }

}  // namespace kavro::db
