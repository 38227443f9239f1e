#pragma once
// JSON shapes of the five records: compact text for command replies, the pretty rules file,
// and strict readers for command arguments and rules files.
//
// Writers never fail: texts that are not valid UTF-8 are written with U+FFFD in place of the
// bad bytes. Readers check types and presence only (no trimming, no range checks beyond each
// field's width); an integer field takes only an integer literal (1.0 and 1e2 are refused).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.hpp"
#include "util/result.hpp"

namespace kavro::db {

// Deepest nesting of arrays and objects that the JSON readers accept.
inline constexpr int kMaxJsonDepth = 128;

// A JSON string literal, quotes included: `"` and `\` escaped, U+0000..U+001F as \b \t \n \f \r
// or \u00XX, everything else (non-ASCII and "/") as raw UTF-8.
std::string json_string(std::string_view text);

// Compact JSON (no white space), members in declared order, absent optionals as null.
std::string to_json(const Rule& rule);
std::string to_json(const WatchedFolder& folder);
std::string to_json(const ActionLog& log);
std::string to_json(const AppSettings& settings);
std::string to_json(const ScheduleSettings& schedule);
std::string to_json(const std::vector<Rule>& rules);
std::string to_json(const std::vector<WatchedFolder>& folders);
std::string to_json(const std::vector<ActionLog>& logs);

// The rules file: two-space indented array of rule objects, no line break at the end; an
// empty list is "[]".
std::string rules_file_json(const std::vector<Rule>& rules);

// Readers of a command argument: an object (unknown keys skipped, null for an optional field
// is absent) or an array of every value in declared order. Errors carry no position.
Result<Rule> read_rule(const nlohmann::json& value);
Result<AppSettings> read_app_settings(const nlohmann::json& value);
Result<ScheduleSettings> read_schedule_settings(const nlohmann::json& value);

// Reads the whole text of a rules file: white space, one array of rules, white space. A field
// key repeated within one rule object is an error. Every error ends with
// " at line L column C"; on error no rule is returned.
Result<std::vector<Rule>> read_rules_file(std::string_view text);

// Parses one JSON text (white space around it allowed) with the same strictness and depth
// limit as the rules-file reader, for callers that receive JSON from outside (the bridge).
// Integers stay integers (number_integer/number_unsigned), literals with a fraction or an
// exponent become number_float.
Result<nlohmann::json> parse_json(std::string_view text);

}  // namespace kavro::db
