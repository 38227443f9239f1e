/*
 * Pins down the JSON that records are written as and the strictness with which they are read back.
 * The writer tests compare exact text, both the compact form and the indented rules file. The
 * reader tests pass values from two parsers, the project's own and nlohmann's, to the same record
 * readers and compare the records or parts of the error message. The rules file reader works on
 * raw text and reports line and column, and the last tests cover nesting depth and number types.
 * The tests need no database or files and share only small sample values.
 */
#include "db/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kavro::db {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Sets only some fields; the expected texts below therefore also fix the defaults of the others:
// enabled true, no pattern, action "move" and folder 0.
Rule sample_rule() {
  Rule rule;
  rule.id = 3;
  rule.name = "Images";
  rule.priority = 1;
  rule.extensions = {"jpg", "png"};
  rule.destination = "Images/{year}";
  return rule;
}

// Absent values are written as null and not left out, so a reader of this JSON finds every key.
// Changing a default or the order of the fields breaks these texts.
TEST(JsonWriter, RecordsAreCompactWithEveryFieldInDeclaredOrder) {
  WatchedFolder folder;
  folder.path = "/home/u/Downloads";
  ActionLog log;
  log.id = 7;
  // Built from a calendar day plus a time of day, so no local time zone is involved. 8 h, 30 min,
  // 5 s and 250 ms give "08:30:05.250Z", with three digits for the milliseconds.
  log.timestamp =
      Timestamp{std::chrono::sys_days{std::chrono::year{2026} / 7 / 11} + std::chrono::hours{8} +
                std::chrono::minutes{30} + seconds{5} + milliseconds{250}};
  log.source_path = "/a/b.jpg";
  log.action = "move";
  log.file_name = "b.jpg";
  log.file_type = "Images";
  ScheduleSettings schedule;
  schedule.schedule_time_1 = "08:00";

  EXPECT_EQ(to_json(sample_rule()),
            R"({"id":3,"name":"Images","priority":1,"enabled":true,"extensions":["jpg","png"],)"
            R"("pattern":null,"destination":"Images/{year}","action":"move","folder_id":0})");
  EXPECT_EQ(to_json(folder),
            R"({"id":null,"path":"/home/u/Downloads","enabled":true,"mode":"silent"})");
  EXPECT_EQ(to_json(log),
            R"({"id":7,"timestamp":"2026-07-11T08:30:05.250Z","source_path":"/a/b.jpg",)"
            R"("destination_path":null,"action":"move","file_name":"b.jpg","file_type":"Images",)"
            R"("undone":false})");
  EXPECT_EQ(to_json(AppSettings{}),
            R"({"id":null,"language":"en","theme":"system","telemetry_enabled":false,)"
            R"("first_run":true,"autostart":true,"grace_period_seconds":300,)"
            R"("lock_check_enabled":true,"schedule_enabled":false,"schedule_times_per_day":1,)"
            R"("schedule_time_1":null,"schedule_time_2":null,"schedule_time_3":null,)"
            R"("schedule_time_4":null})");
  EXPECT_EQ(to_json(schedule),
            R"({"schedule_enabled":false,"schedule_times_per_day":1,"schedule_time_1":"08:00",)"
            R"("schedule_time_2":null,"schedule_time_3":null,"schedule_time_4":null})");
  // An empty list is "[]" and not null.
  EXPECT_EQ(to_json(std::vector<WatchedFolder>{}), "[]");
  EXPECT_EQ(to_json(std::vector<WatchedFolder>{folder, folder}),
            "[" + to_json(folder) + "," + to_json(folder) + "]");
}

TEST(JsonWriter, StringEscaping) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Bilder \xC3\xA9t\xC3\xA9 \xE6\x97\xA5", "\"Bilder \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.written) << c.text;
}

// The layout uses two spaces per level, one array element per line and no line break at the end.
// Empty arrays stay on one line as "[]", both for a list without rules and for a rule without
// extensions.
TEST(JsonWriter, RulesFileLayoutIsExact) {
  // Takes the opposite of the sample where possible: no id, negative numbers, a pattern, no
  // extensions, and a name with quotes and letters outside ASCII.
  Rule second;
  second.name = "Ünïcode \"q\"";
  second.priority = -2;
  second.enabled = false;
  second.pattern = "^a";
  second.destination = "/abs";
  second.action = "ignore";
  second.folder_id = -5;

  EXPECT_EQ(rules_file_json({}), "[]");
  EXPECT_EQ(rules_file_json({sample_rule(), second}),
            "[\n"
            "  {\n"
            "    \"id\": 3,\n"
            "    \"name\": \"Images\",\n"
            "    \"priority\": 1,\n"
            "    \"enabled\": true,\n"
            "    \"extensions\": [\n"
            "      \"jpg\",\n"
            "      \"png\"\n"
            "    ],\n"
            "    \"pattern\": null,\n"
            "    \"destination\": \"Images/{year}\",\n"
            "    \"action\": \"move\",\n"
            "    \"folder_id\": 0\n"
            "  },\n"
            "  {\n"
            "    \"id\": null,\n"
            "    \"name\": \"Ünïcode \\\"q\\\"\",\n"
            "    \"priority\": -2,\n"
            "    \"enabled\": false,\n"
            "    \"extensions\": [],\n"
            "    \"pattern\": \"^a\",\n"
            "    \"destination\": \"/abs\",\n"
            "    \"action\": \"ignore\",\n"
            "    \"folder_id\": -5\n"
            "  }\n"
            "]");
}

TEST(JsonWriter, RulesFileReadsBackTheSameRules) {
  Rule other = sample_rule();
  other.id.reset();
  // An empty pattern and a missing one are different values, so the round trip must not turn ""
  // into null.
  other.pattern = "";
  other.extensions = {};
  const std::vector<Rule> rules{sample_rule(), other};
  auto read = read_rules_file(rules_file_json(rules));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, rules);
}

// Every argument case runs through both parsers the shell may use, so the readers' strictness
// does not depend on who parsed the text.
std::vector<json> parsed_both_ways(const std::string& text) {
  // The first result comes from nlohmann's parser and the second from the project's own. If the
  // latter fails, the test is marked failed and a null value takes its place. The text must be
  // valid JSON, since json::parse throws on anything else.
  auto own = parse_json(text);
  EXPECT_TRUE(own.has_value()) << text << ": " << own.error();
  return {json::parse(text), own.value_or(json())};
}

// The closing brace is left off so that a case can append more fields before it adds the brace.
constexpr const char* kRuleObject =
    R"({"name":"N","priority":2,"enabled":true,"extensions":["a"],"destination":"D",)"
    R"("action":"move","folder_id":0)";

// id and pattern may be missing or null, with the same result. Unknown keys are skipped whatever
// they contain, and names are matched by case, so "Name" does not replace the "name" already
// given.
TEST(RecordReader, AcceptedRuleArguments) {
  Rule base;
  base.name = "N";
  base.priority = 2;
  base.extensions = {"a"};
  base.destination = "D";
  const struct {
    std::string extra;  // appended inside the object
    Rule expected;
  } cases[] = {
      {"", base},
      {R"(,"id":null,"pattern":null)", base},
      {R"(,"id":12,"pattern":"")",
       [&] {
         Rule r = base;
         r.id = 12;
         r.pattern = "";
         return r;
       }()},
      {R"(,"Name":"skipped","uiOnly":{"deep":[1,2.5,null]})", base},
  };
  for (const auto& c : cases) {
    for (const json& value : parsed_both_ways(std::string(kRuleObject) + c.extra + "}")) {
      auto rule = read_rule(value);
      ASSERT_TRUE(rule.has_value()) << c.extra << ": " << rule.error();
      EXPECT_EQ(*rule, c.expected) << c.extra;
    }
  }
  // -2147483648 is the lowest 32-bit value and must still fit. Empty strings and an unfamiliar
  // action pass as well, so the reader checks types and ranges, not meaning.
  auto negative = read_rule(json::parse(
      R"({"name":"","priority":-2147483648,"enabled":false,"extensions":[],"destination":"",)"
      R"("action":"x","folder_id":-5})"));
  ASSERT_TRUE(negative.has_value()) << negative.error();
  EXPECT_EQ(negative->folder_id, -5);
  EXPECT_EQ(negative->priority, -2147483648);
  EXPECT_TRUE(negative->extensions.empty());
}

// No value is converted to fit: 1.0 and 1e2 are refused as floating-point although both are whole
// numbers, and 1 does not stand for true. 2147483648 and 9223372036854775808 are each one above
// the largest value of their field.
TEST(RecordReader, RefusedRuleArguments) {
  const struct {
    std::string text;
    // Only these parts of the message are compared: the field, the offending value or the expected
    // type. The array cases have 8 and 10 elements where a rule takes exactly 9.
    std::vector<std::string> error_parts;
  } cases[] = {
      {R"({"name":"N","priority":2147483648,"enabled":true,"extensions":[],"destination":"D","action":"move","folder_id":0})",
       {"`priority`", "2147483648", "32-bit"}},
      {R"({"name":"N","priority":1.0,"enabled":true,"extensions":[],"destination":"D","action":"move","folder_id":0})",
       {"`priority`", "floating-point"}},
      {R"({"name":"N","priority":1e2,"enabled":true,"extensions":[],"destination":"D","action":"move","folder_id":0})",
       {"`priority`", "floating-point"}},
      {R"({"name":"N","priority":"1","enabled":true,"extensions":[],"destination":"D","action":"move","folder_id":0})",
       {"`priority`", "string \"1\""}},
      {R"({"name":"N","priority":1,"enabled":1,"extensions":[],"destination":"D","action":"move","folder_id":0})",
       {"`enabled`", "integer 1", "boolean"}},
      {R"({"name":"N","priority":1,"enabled":true,"extensions":"jpg,png","destination":"D","action":"move","folder_id":0})",
       {"`extensions`", "array of strings"}},
      {R"({"name":"N","priority":1,"enabled":true,"extensions":["a",1],"destination":"D","action":"move","folder_id":0})",
       {"`extensions`", "integer 1"}},
      {R"({"name":null,"priority":1,"enabled":true,"extensions":[],"destination":"D","action":"move","folder_id":0})",
       {"`name`", "null"}},
      {R"({"Name":"N","priority":1,"enabled":true,"extensions":[],"destination":"D","action":"move","folder_id":0})",
       {"missing field `name`"}},
      {R"({"name":"N","priority":1,"enabled":true,"extensions":[],"destination":"D","action":"move","folder_id":9223372036854775808})",
       {"`folder_id`", "64-bit"}},
      {R"({"id":1.5,"name":"N","priority":1,"enabled":true,"extensions":[],"destination":"D","action":"move","folder_id":0})",
       {"`id`"}},
      {R"(null)", {"Rule"}},
      {R"(7)", {"Rule"}},
      {R"("rule")", {"Rule"}},
      {R"(true)", {"Rule"}},
      {R"([null,"N",1,true,[],null,"D","move"])", {"too few", "Rule", "9"}},
      {R"([null,"N",1,true,[],null,"D","move",0,0])", {"too many", "Rule", "9"}},
      {R"([null,"N",1.0,true,[],null,"D","move",0])", {"`priority`"}},
  };
  for (const auto& c : cases) {
    for (const json& value : parsed_both_ways(c.text)) {
      auto rule = read_rule(value);
      ASSERT_FALSE(rule.has_value()) << c.text;
      for (const auto& part : c.error_parts) EXPECT_THAT(rule.error(), HasSubstr(part)) << c.text;
    }
  }
}

// In the array form the position decides the field, in the order in which the writer puts them
// out, so writing the rule back shows whether each value reached its place.
TEST(RecordReader, ArrayFormsMatchObjectForms) {
  auto rule = read_rule(json::parse(R"([4,"N",1,false,["x"],"p","D","move",-5])"));
  ASSERT_TRUE(rule.has_value()) << rule.error();
  EXPECT_EQ(to_json(*rule), R"({"id":4,"name":"N","priority":1,"enabled":false,"extensions":["x"],)"
                            R"("pattern":"p","destination":"D","action":"move","folder_id":-5})");

  auto from_array = read_schedule_settings(json::parse(R"([true,3,"08:00",null,"12:30",null])"));
  // The object leaves out the second and fourth times, while the array has to hold a null in those
  // places; both must give the same record.
  auto from_object = read_schedule_settings(json::parse(
      R"({"schedule_enabled":true,"schedule_times_per_day":3,"schedule_time_1":"08:00",)"
      R"("schedule_time_3":"12:30"})"));
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  ASSERT_TRUE(from_object.has_value()) << from_object.error();
  EXPECT_EQ(*from_array, *from_object);

  // Five elements are refused although the sixth would only be an optional time, so an array
  // cannot leave out trailing values.
  auto five = read_schedule_settings(json::parse(R"([true,3,"08:00",null,"12:30"])"));
  ASSERT_FALSE(five.has_value());
  EXPECT_THAT(five.error(), HasSubstr("ScheduleSettings"));
  EXPECT_THAT(five.error(), HasSubstr("6"));
}

TEST(RecordReader, AppSettingsArguments) {
  // Contains all required fields except schedule_enabled. The same text is accepted once that
  // field is added and refused without it, so the missing field is the only cause.
  const std::string required =
      R"("language":"xx","theme":"dark","telemetry_enabled":false,"first_run":false,)"
      R"("autostart":false,"grace_period_seconds":-1,"lock_check_enabled":true,)"
      R"("schedule_times_per_day":9)";
  auto read = read_app_settings(
      json::parse("{" + required + R"(,"schedule_enabled":true,"id":1,"frontEndOnly":1})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  // -1 seconds, 9 times per day and the language "xx" all come through unchanged; the reader sets
  // no limits on them.
  EXPECT_EQ(read->grace_period_seconds, -1);
  EXPECT_EQ(read->schedule_times_per_day, 9);
  EXPECT_EQ(read->language, "xx");
  EXPECT_FALSE(read->schedule_time_1 || read->schedule_time_2 || read->schedule_time_3 ||
               read->schedule_time_4);

  auto missing = read_app_settings(json::parse("{" + required + "}"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `schedule_enabled`");

  // The array form needs all 14 values, with id first and the four times last.
  auto array = read_app_settings(
      json::parse(R"([1,"en","system",false,true,true,300,true,false,1,"08:00",null,null,null])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->schedule_time_1, "08:00");
}

TEST(RulesFileReader, AcceptsWhiteSpaceAroundTheArray) {
  for (const char* text : {"[]", " \t\r\n[ \n ]\n\n", "[\n]"}) {
    auto rules = read_rules_file(text);
    ASSERT_TRUE(rules.has_value()) << text << ": " << rules.error();
    EXPECT_TRUE(rules->empty());
  }
  // Object and array forms may be mixed within one file, and the rules keep their order.
  auto two = read_rules_file(std::string("[") + kRuleObject + R"(,"id":9},)" +
                             R"([null,"B",5,true,[],null,"D","move",0]])");
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, 9);
  EXPECT_EQ((*two)[1].name, "B");
}

// Columns count from 1. Syntax errors point at the unexpected character: in "[]x" that is the x in
// column 3. Errors about a value point just past it, so "[7]" also gives column 3 and the 1.0 that
// ends in column 27 gives column 28.
TEST(RulesFileReader, RefusedFilesNameTheFaultAndItsPosition) {
  // Complete rule text, closed by the brace that kRuleObject leaves off.
  const std::string rule = kRuleObject + std::string("}");
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {rule, "expected a JSON array of rules at line 1 column 1"},
      {"\n  x", "expected a JSON array of rules at line 2 column 3"},
      {"", "expected a JSON array of rules at line 1 column 1"},
      {"[]x", "trailing characters at line 1 column 3"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"[\n  " + rule + ",\n]", "trailing comma at line 3 column 1"},
      {"[\n" + std::string(kRuleObject) + R"(,"destination":"E"})",
       "duplicate field `destination` at line 2 column 121"},
      {R"([{"name":"N","priority":1.0}])", "at line 1 column 28"},
      {R"([{"name":"N"}])", "missing field `priority` at line 1 column 14"},
      {"[" + rule + "," + R"({"name":"only"}])", "missing field `priority`"},
      {"[" + rule, "malformed JSON: expected `,` or `]`"},
      {R"([{"name" "x"}])", "malformed JSON: expected `:` at line 1 column 10"},
      {"[\"unterminated", "malformed JSON: unterminated string"},
      {R"([{"a":01}])", "malformed JSON: expected `,` or `}` at line 1 column 8"},
      {"[\"\xC3\"]", "malformed JSON: invalid UTF-8"},
      {"[7]", "expected Rule as a JSON object or array at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto rules = read_rules_file(c.text);
    ASSERT_FALSE(rules.has_value()) << c.text;
    // Some cases give only the start of the message, so a substring match is used; where a
    // position is given it has to agree.
    EXPECT_THAT(rules.error(), HasSubstr(c.error)) << c.text;
  }
}

// Only a repeated key that belongs to a rule is an error. The value of "x" is skipped both times,
// so it cannot matter which one counts.
TEST(RulesFileReader, DuplicateKeysOutsideTheFieldsAreAllowed) {
  auto rules = read_rules_file("[" + std::string(kRuleObject) + R"(,"x":1,"x":2}])");
  ASSERT_TRUE(rules.has_value()) << rules.error();
}

// A recursive parser without a limit would run out of stack on 100,000 open brackets. The limit
// has to stop it on the way down, before the missing closing brackets are noticed, which is why
// the error names the depth.
TEST(JsonDepth, DeepNestingIsRefusedNotOverflowed) {
  const std::string deep(100'000, '[');
  auto file = read_rules_file(deep);
  ASSERT_FALSE(file.has_value());
  EXPECT_THAT(file.error(), HasSubstr("malformed JSON: nesting deeper than 128 levels"));

  auto value = parse_json(std::string(100'000, '[') + std::string(100'000, ']'));
  ASSERT_FALSE(value.has_value());
  EXPECT_THAT(value.error(), HasSubstr("nesting deeper than 128"));

  // Objects nested through their values must meet a limit of their own or share the one for
  // arrays, so this text opens 100,000 of them.
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(parse_json(objects).has_value());

  // The exact boundary: 128 levels are accepted and 129 are not.
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_FALSE(parse_json(std::string(129, '[') + std::string(129, ']')).has_value());
}

// The record readers refuse floating-point literals for integer fields, so both parsers must agree
// on which numbers are integers. 18446744073709551615 is the largest unsigned 64-bit value; one
// more no longer fits and becomes a float in both.
TEST(JsonParse, KeepsIntegerAndFloatLiteralsApart) {
  const struct {
    const char* text;
    json::value_t type;
  } cases[] = {
      {"1", json::value_t::number_unsigned},
      {"-1", json::value_t::number_integer},
      {"1.0", json::value_t::number_float},
      {"1e2", json::value_t::number_float},
      {"18446744073709551615", json::value_t::number_unsigned},
      {"18446744073709551616", json::value_t::number_float},
      {"-9223372036854775808", json::value_t::number_integer},
  };
  for (const auto& c : cases) {
    auto own = parse_json(c.text);
    ASSERT_TRUE(own.has_value()) << c.text;
    const json theirs = json::parse(c.text);
    EXPECT_EQ(theirs.type(), c.type) << c.text;
    // The parsers may differ on signed or unsigned for an integer, but not on integer or float.
    const bool both_integers = own->is_number_integer() && theirs.is_number_integer();
    EXPECT_TRUE(own->type() == theirs.type() || both_integers) << c.text;
  }
  auto text = parse_json(R"("a\u00e9\ud83d\ude00\/")");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->get<std::string>(), "a\xC3\xA9\xF0\x9F\x98\x80/");
  // The first half of a surrogate pair stands for no character on its own, so it is refused rather
  // than replaced.
  EXPECT_FALSE(parse_json(R"("\ud83d")").has_value());
  EXPECT_FALSE(parse_json("{} x").has_value());
}

}  // namespace
}  // namespace kavro::db
