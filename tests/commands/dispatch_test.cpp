// The dispatcher: exact names, strict argument kinds, one answer per call, and no effect at all
// when an argument is rejected.
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <set>

#include "commands/command_fixture.hpp"
#include "db/json.hpp"

namespace kavro::testing {
namespace {

using nlohmann::json;

// Seeds one row of each kind before every test, so a snapshot has a rule, a folder and a log entry
// to lose. Several tests depend on these counts: one rule and one log row are expected by number
// further down.
class DispatchTest : public CommandTest {
 protected:
  // The base setup runs first because the seeding below already uses dir_ and the database.
  void SetUp() override {
    CommandTest::SetUp();
    db::Rule rule;
    rule.name = "Seed";
    rule.extensions = {"pdf"};
    rule.destination = "Docs";
    ASSERT_TRUE(db::add_rule(rule).has_value());
    ASSERT_TRUE(db::add_watched_folder(folder("watched"), "silent").has_value());
    log_move(dir_ + "/watched/a.pdf", dir_ + "/watched/Docs/a.pdf");
  }

  // An empty optional means the name is not a command. A known name gives an answer whose ok flag
  // tells success from rejection and whose json member holds JSON text in both cases. It uses the
  // same handle_ and state_ that snapshot() and the fixture look at.
  std::optional<app::CommandAnswer> call(const std::string& name, const json& args) {
    return app::run_command(handle_, state_.get(), name, args);
  }

  // Everything a rejected call could have changed.
  std::string snapshot() {
    std::string text;
    if (auto rules = db::get_rules()) text += db::to_json(*rules);
    if (auto folders = db::get_watched_folders()) text += db::to_json(*folders);
    if (auto settings = db::get_settings()) text += db::to_json(*settings);
    if (auto logs = db::get_recent_logs(100)) text += db::to_json(*logs);
    // The slashes keep neighbouring counts apart: 1 and 12 give "1/12", while 11 and 2 give
    // "11/2". Without them both would read "112".
    text += std::to_string(handle_.events().size()) + "/" +
            std::to_string(handle_.notifications().size()) + "/" +
            std::to_string(handle_.window_calls().size()) + "/" +
            std::to_string(handle_.opened().size());
    // A file moved, created or deleted under the watched folder changes this listing. It holds
    // paths only, so an edit to a file's contents would not show.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ + "/watched"))
      text += entry.path().string() + ";";
    return text;
  }
};

TEST_F(DispatchTest, KnowsExactlyTheThirtyNineNames) {
  const auto& names = app::command_names();
  EXPECT_EQ(names.size(), 39u);
  // The set drops duplicates, so an equal size proves that the 39 entries are all different.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 39u);
  for (auto name : {"get_rules_cmd", "greet", "get_downloads_folder", "get_system_language",
                    "show_notification", "close_popup", "close_settings", "show_popup_cmd"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST_F(DispatchTest, NamesThatOnlyResembleACommandAreLeftToTheShell) {
  // The near misses vary letter case, surrounding white space and the _cmd suffix, missing or
  // added. The last one has an embedded NUL and needs the explicit length: 13 characters, the NUL
  // and the x make 15. A comparison that stopped at the NUL would take it for get_rules_cmd.
  for (const std::string& name :
       {std::string("Get_rules_cmd"), std::string("GET_RULES_CMD"), std::string("get_rules_cmd "),
        std::string(" get_rules_cmd"), std::string("get_rules"), std::string("get_rules_cmd\n"),
        std::string(), std::string("greet_cmd"), std::string("Greet"),
        std::string("get_downloads_folder_cmd"), std::string("undo_all"),
        std::string("get_rules_cmd\0x", 15)}) {
    const std::string before = snapshot();
    // No value at all is expected here, not an answer with ok set to false; that difference tells
    // an unknown name from a rejected call.
    EXPECT_FALSE(call(name, json::object()).has_value()) << name;
    EXPECT_EQ(snapshot(), before) << name;
  }
}

TEST_F(DispatchTest, UnknownNameLeavesTheReplyUnanswered) {
  int answers = 0;
  shell::Reply reply([&](bool, const std::string&) { ++answers; });
  answers = 0;  // only what the dispatcher does counts
  EXPECT_FALSE(app::dispatch_command(handle_, state_.get(), "nope", json::object(), reply));
  // A false return goes together with an open reply, so the caller can still answer it.
  EXPECT_FALSE(reply.answered());
  EXPECT_EQ(answers, 0);
}

TEST_F(DispatchTest, EveryKnownCallIsAnsweredExactlyOnce) {
  // With an empty argument object, commands that need a key end in a rejection and the others run.
  // Both ways must answer the reply. All commands share one fixture, so each runs on whatever the
  // earlier ones left behind.
  for (auto name : app::command_names()) {
    int answers = 0;
    shell::Reply reply([&](bool, const std::string&) { ++answers; });
    answers = 0;  // only what the dispatcher does counts
    // True says only that the name was known; a rejected call returns true as well.
    EXPECT_TRUE(
        app::dispatch_command(handle_, state_.get(), std::string(name), json::object(), reply))
        << name;
    EXPECT_EQ(answers, 1) << name;
  }
}

TEST_F(DispatchTest, CommandErrorIsTheRejectionTextUnchanged) {
  // Starts as true so that the false checked at the end has to come from the callback.
  bool ok = true;
  json value;
  shell::Reply reply([&](bool answered_ok, const std::string& v) {
    ok = answered_ok;
    value = json::parse(v);
  });
  ok = true;
  // An empty path is still a string, so it passes the argument check and the command itself
  // refuses it.
  ASSERT_TRUE(
      app::dispatch_command(handle_, state_.get(), "open_folder_cmd", {{"path", ""}}, reply));
  EXPECT_FALSE(ok);
  // The error travels as a bare JSON string, with no wrapping object and no prefix naming the
  // command.
  EXPECT_EQ(value, json("Path is empty"));
}

TEST_F(DispatchTest, RecordRepliesReachTheShellInDeclaredMemberOrder) {
  std::string text;
  shell::Reply reply([&](bool, const std::string& v) { text = v; });
  ASSERT_TRUE(
      app::dispatch_command(handle_, state_.get(), "get_schedule_cmd", json::object(), reply));
  // The raw text is compared because parsing into nlohmann::json would sort the keys and hide the
  // order. Sorted, schedule_time_1 would come before schedule_times_per_day, since the underscore
  // sorts before the letter s.
  EXPECT_EQ(text, R"({"schedule_enabled":false,"schedule_times_per_day":1,"schedule_time_1":null,)"
                  R"("schedule_time_2":null,"schedule_time_3":null,"schedule_time_4":null})");
}

TEST_F(DispatchTest, ArgumentsOfCommandsWithoutDataArgumentsAreIgnored) {
  // An array, null or a string is accepted in place of the object here, because this command reads
  // no key from it.
  for (const json& args : {json::object(), json{{"extra", 1}, {"rule", nullptr}}, json::array(),
                           json(nullptr), json("text")}) {
    auto answer = call("get_rules_cmd", args);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << args.dump() << " " << answer->json;
  }
}

TEST_F(DispatchTest, ExtraKeysBesideTheRealOnesAreIgnored) {
  // Keys are case sensitive: "Limit" holds a string that would be rejected as an integer, yet only
  // "limit" is read.
  auto answer = call("get_logs_cmd", {{"limit", 50}, {"Limit", "x"}, {"other", nullptr}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  // The one entry is the move logged in SetUp.
  EXPECT_EQ(json::parse(answer->json).size(), 1u);
}

TEST_F(DispatchTest, TheFirstBadArgumentInTableOrderIsNamed) {
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  // Where two arguments are wrong, the earlier key must win: {"mode": 3} for add_folder_cmd has a
  // bad mode, but the missing path is reported. The last row shows that folder_path is no
  // substitute for folderPath.
  const Case cases[] = {
      {"add_folder_cmd", json::object(), "path"},
      {"add_folder_cmd", {{"mode", 3}}, "path"},
      {"import_rules_cmd", {{"path", "/x.json"}}, "replace"},
      {"update_folder_mode_cmd", {{"mode", 1}}, "id"},
      {"show_notification", {{"title", "t"}}, "body"},
      {"save_kavroignore_cmd", {{"patterns", 1}}, "folderPath"},
      {"load_kavroignore_cmd", {{"folder_path", "/tmp"}}, "folderPath"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer.has_value()) << c.command;
    EXPECT_FALSE(answer->ok) << c.command;
    const std::string error = json::parse(answer->json).get<std::string>();
    // The backticks make the match exact, so `id` is not found inside a longer name such as
    // `folder_id`.
    EXPECT_NE(error.find(std::string("`") + c.key + "`"), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("`") + c.command + "`"), std::string::npos) << error;
  }
}

// One row per (command, key) pair: a valid argument object and the kind of the key.
enum class Kind { kText, kPath, kInteger, kBoolean, kTexts, kRule, kSettings, kSchedule };

// Ties one key of one command to its kind, which selects both the bad values tried for it and the
// valid value used when another key is the target.
struct KeyedArgument {
  const char* command;
  const char* key;
  Kind kind;
};

// Lists values that must be rejected for a kind. Null has to stay first in every list, because
// valid_value() takes the front element for records.
std::vector<json> bad_values(Kind kind) {
  // The length of 8 keeps the NUL and the b after it; without it the string would end at /tmp/a
  // and be a valid path.
  const json nul_path = std::string("/tmp/a\0b", 8);
  switch (kind) {
    case Kind::kText:
      return {nullptr, 5, true, json::array({"a"}), json::object()};
    case Kind::kPath:
      return {nullptr, 5, false, json::array({"/tmp"}), json::object(), nul_path};
    case Kind::kInteger:
      // Parsing literals keeps the number type a caller's text would produce. 1e2 and 5.0 have
      // whole values but parse as floating point. 9223372036854775808 is one above the signed
      // 64-bit maximum and -9223372036854775809 one below the minimum. 18446744073709551615 would
      // turn into -1 if it were simply cast.
      return {nullptr,
              "5",
              1.5,
              json::parse("1e2"),
              json::parse("5.0"),
              json::parse("9223372036854775808"),
              json::parse("-9223372036854775809"),
              json::parse("18446744073709551615"),
              true,
              json::array({1})};
    case Kind::kBoolean:
      return {nullptr, 1, 0, "true", json::array({true})};
    case Kind::kTexts:
      // One element of the wrong type is enough to reject the whole list.
      return {nullptr, "a,b", json::array({"a", 1}), json::array({nullptr}), json::object()};
    case Kind::kRule: {
      // A complete record; each variant below copies it and spoils a single member, so that member
      // alone can cause the rejection.
      json rule = {{"id", nullptr},      {"name", "R"},         {"priority", 1},
                   {"enabled", true},    {"extensions", {"a"}}, {"pattern", nullptr},
                   {"destination", "D"}, {"action", "move"},    {"folder_id", 0}};
      json too_big = rule;
      // One above the 32-bit maximum of 2147483647. The value fits the JSON integer type, so the
      // limit checked here is that of the priority member. The next variant goes one below the
      // minimum.
      too_big["priority"] = int64_t{2147483648};
      json too_small = rule;
      too_small["priority"] = int64_t{-2147483649};
      json decimal = rule;
      decimal["priority"] = 1.5;
      json joined = rule;
      joined["extensions"] = "a,b";
      json missing = rule;
      missing.erase("destination");
      json null_required = rule;
      // Null is refused for the name, although id and pattern may be null.
      null_required["name"] = nullptr;
      return {nullptr, "rule",  json::array({"R", 1}), too_big, too_small, decimal,
              joined,  missing, null_required};
    }
    case Kind::kSettings: {
      json settings = json::parse(
          R"({"id":1,"language":"en","theme":"system","telemetry_enabled":false,"first_run":false,
              "autostart":true,"grace_period_seconds":300,"lock_check_enabled":true,
              "schedule_enabled":false,"schedule_times_per_day":1,"schedule_time_1":null,
              "schedule_time_2":null,"schedule_time_3":null,"schedule_time_4":null})");
      json wrong = settings;
      wrong["autostart"] = 1;
      json exponent = settings;
      // 3e2 equals 300 but parses as floating point, so it is refused where 300 is accepted.
      exponent["grace_period_seconds"] = json::parse("3e2");
      json missing = settings;
      missing.erase("theme");
      return {nullptr, json::array({"en"}), wrong, exponent, missing, 7};
    }
    case Kind::kSchedule: {
      json schedule = {{"schedule_enabled", true},   {"schedule_times_per_day", 2},
                       {"schedule_time_1", "08:00"}, {"schedule_time_2", nullptr},
                       {"schedule_time_3", nullptr}, {"schedule_time_4", nullptr}};
      json wrong = schedule;
      wrong["schedule_time_1"] = 800;
      json missing = schedule;
      missing.erase("schedule_enabled");
      // The array offers the members by position; a record must be an object with named keys.
      return {nullptr, json::array({true, 1, nullptr, nullptr, nullptr}), wrong, missing, "08:00"};
    }
  }
  // Each enumerator returns above; this line only gives the function a result on every path.
  return {};
}

// Supplies the keys that are not under test. The record kinds fall to the default, whose null is
// harmless because each record is the only key of its command in the table.
json valid_value(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "x";
    case Kind::kPath:
      return "/nonexistent-kavro-test/x";
    case Kind::kInteger:
      return 1;
    case Kind::kBoolean:
      return true;
    case Kind::kTexts:
      return json::array({"*.tmp"});
    default:
      return bad_values(kind).front();  // records are only ever tested as the bad key
  }
}

TEST_F(DispatchTest, ArgumentMatrixIsRejectedBeforeTheCommandRuns) {
  // One row per key. A command that takes several keys needs a row for each of them, or the base
  // object lacks one and the error may name that key instead of the target.
  const KeyedArgument arguments[] = {
      {"add_rule_cmd", "rule", Kind::kRule},
      {"update_rule_cmd", "rule", Kind::kRule},
      {"delete_rule_cmd", "id", Kind::kInteger},
      {"export_rules_cmd", "path", Kind::kPath},
      {"import_rules_cmd", "path", Kind::kPath},
      {"import_rules_cmd", "replace", Kind::kBoolean},
      {"add_folder_cmd", "path", Kind::kPath},
      {"add_folder_cmd", "mode", Kind::kText},
      {"remove_folder_cmd", "id", Kind::kInteger},
      {"update_folder_mode_cmd", "id", Kind::kInteger},
      {"update_folder_mode_cmd", "mode", Kind::kText},
      {"scan_folder_cmd", "path", Kind::kPath},
      {"load_kavroignore_cmd", "folderPath", Kind::kPath},
      {"save_kavroignore_cmd", "folderPath", Kind::kPath},
      {"save_kavroignore_cmd", "patterns", Kind::kTexts},
      {"import_archive_cmd", "path", Kind::kPath},
      {"get_logs_cmd", "limit", Kind::kInteger},
      {"undo_action_cmd", "id", Kind::kInteger},
      {"update_settings_cmd", "settings", Kind::kSettings},
      {"update_schedule_cmd", "schedule", Kind::kSchedule},
      {"open_folder_cmd", "path", Kind::kPath},
      {"show_notification", "title", Kind::kText},
      {"show_notification", "body", Kind::kText},
      {"greet", "name", Kind::kText},
  };
  // Which keys each command takes, in order, so that every other key of a case is valid.
  auto keys_of = [&](std::string_view command) {
    std::vector<KeyedArgument> keys;
    for (const auto& argument : arguments)
      if (argument.command == command) keys.push_back(argument);
    return keys;
  };

  for (const auto& target : arguments) {
    std::vector<json> variants;
    // All other keys of the command get valid values, leaving the target as the only fault. For
    // "replace" of import_rules_cmd the base is just a valid path, and the variants are that base
    // plus five bad values, six calls in all.
    json base = json::object();
    for (const auto& other : keys_of(target.command))
      if (std::string_view(other.key) != target.key) base[other.key] = valid_value(other.kind);
    variants.push_back(base);  // the key missing
    for (const json& bad : bad_values(target.kind)) {
      json args = base;
      args[target.key] = bad;
      variants.push_back(args);
    }
    for (const json& args : variants) {
      // Taken anew for each variant, so a side effect is reported against the call that caused it.
      const std::string before = snapshot();
      auto answer = call(target.command, args);
      ASSERT_TRUE(answer.has_value()) << target.command;
      EXPECT_FALSE(answer->ok) << target.command << " " << args.dump();
      const std::string error = json::parse(answer->json).get<std::string>();
      EXPECT_NE(error.find(std::string("`") + target.key + "`"), std::string::npos)
          << target.command << " " << args.dump() << ": " << error;
      EXPECT_NE(error.find(std::string("`") + target.command + "`"), std::string::npos) << error;
      EXPECT_EQ(snapshot(), before) << target.command << " " << args.dump();
    }
  }
}

TEST_F(DispatchTest, ArgumentObjectThatIsNotAnObjectCountsAsMissing) {
  // json("{}") is a string containing two braces, not an empty object, so it too counts as having
  // no keys.
  for (const json& args : {json::array({1}), json(nullptr), json("{}"), json(5)}) {
    auto answer = call("delete_rule_cmd", args);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->json.find("`id`"), std::string::npos) << answer->json;
    EXPECT_EQ(db::get_rules()->size(), 1u);
  }
}

TEST_F(DispatchTest, IntegersAtTheEdgesOfTheSignedRangeAreAccepted) {
  // The counterpart of the integer rows in the matrix: the largest and smallest signed 64-bit
  // values pass, while the values one step beyond are rejected there.
  for (const char* literal : {"9223372036854775807", "-9223372036854775808", "0", "-1"}) {
    auto answer = call("delete_rule_cmd", {{"id", json::parse(literal)}});
    ASSERT_TRUE(answer.has_value());
    // Deleting an id that matches no row succeeds, so ok shows here that the number was accepted.
    EXPECT_TRUE(answer->ok) << literal << " " << answer->json;
  }
  EXPECT_EQ(db::get_rules()->size(), 1u);
}

TEST_F(DispatchTest, InjectedStateIsRequiredOnlyByTheCommandsThatTakeIt) {
  for (const char* name :
       {"get_pending_files_cmd", "get_pending_open_folder_cmd", "undo_all_cmd"}) {
    // Without the state these commands must return an error answer and not dereference the null
    // pointer.
    auto answer = app::run_command(handle_, nullptr, name, json::object());
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok) << name;
  }
  // The id is read first: a bad id is reported even without the state.
  auto undo = app::run_command(handle_, nullptr, "undo_action_cmd", {{"id", "1"}});
  EXPECT_NE(undo->json.find("`id`"), std::string::npos);
  // Folder commands work without it and leave the watches alone.
  auto added = app::run_command(handle_, nullptr, "add_folder_cmd",
                                {{"path", folder("stateless")}, {"mode", "silent"}});
  EXPECT_TRUE(added->ok) << added->json;
}

TEST_F(DispatchTest, ReplyShapes) {
  struct Case {
    const char* command;
    json args;
    std::function<bool(const json&)> shape;
  };
  // The cases run in order on one fixture. get_logs_cmd expects exactly the seeded row, so a case
  // that logs a move has to come after it.
  const Case cases[] = {
      {"get_version_cmd", json::object(),
       [](const json& v) {
         return v == json::array({"0.1.4", "2026-07-11"});
       }},
      {"get_pending_open_folder_cmd", json::object(), [](const json& v) { return v.is_null(); }},
      {"close_popup", json::object(), [](const json& v) { return v.is_null(); }},
      {"get_pending_files_cmd", json::object(),
       [](const json& v) { return v.is_array() && v.empty(); }},
      {"get_stats_cmd", json::object(), [](const json& v) { return v.is_array(); }},
      {"get_system_language", json::object(), [](const json& v) { return v.is_string(); }},
      {"greet",
       {{"name", "Ada"}},
       [](const json& v) {
         const auto text = v.get<std::string>();
         return text.find("Ada") != std::string::npos && text.find("C++") != std::string::npos;
       }},
      {"get_logs_cmd",
       {{"limit", 50}},
       [](const json& v) { return v.is_array() && v.size() == 1; }},
      {"add_rule_cmd",
       {{"rule", json::parse(R"({"id":null,"name":"N","priority":2,"enabled":true,
                                 "extensions":["x"],"pattern":null,"destination":"X",
                                 "action":"move","folder_id":0})")}},
       [](const json& v) { return v.is_number_integer(); }},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer.has_value()) << c.command;
    // Success is asserted before the shape, because an error is a JSON string too and would
    // satisfy the shape of get_system_language.
    ASSERT_TRUE(answer->ok) << c.command << " " << answer->json;
    EXPECT_TRUE(c.shape(json::parse(answer->json))) << c.command << " " << answer->json;
  }
}

TEST_F(DispatchTest, RecordRepliesKeepTheirFieldOrder) {
  auto answer = call("get_settings_cmd", json::object());
  ASSERT_TRUE(answer->ok);
  // Checked on the raw text, as parsing would sort the keys; in sorted order autostart would come
  // first, not id.
  EXPECT_TRUE(answer->json.starts_with(R"({"id":)")) << answer->json;
  EXPECT_LT(answer->json.find("\"language\""), answer->json.find("\"theme\""));
}

}  // namespace
}  // namespace kavro::testing
