// The settings, rules and ignore files that the engine keeps between files: an edit made through
// the program's own commands applies to the very next file.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commands/command_fixture.hpp"
#include "commands/commands.hpp"
#include "rules/rules.hpp"

namespace kavro::testing {
namespace {

// Applies a chain of edits and, after each one, sends a fresh PDF through rules::process_file to
// see which rule takes it, so an outdated copy of the rules or ignore lines shows at the very next
// step. The steps build on each other and cannot be reordered: each starts from the rules the one
// before left behind. This helper gives a rule its own name as destination.
db::Rule rule(const std::string& name, int32_t priority, const std::string& extension) {
  db::Rule made;
  made.name = name;
  made.priority = priority;
  made.extensions = {extension};
  made.destination = name;
  return made;
}

class KeptBetweenFiles : public CommandTest {};

TEST_F(KeptBetweenFiles, EachCommandsEditAppliesToTheNextFile) {
  const std::string in = folder("in");
  // Priority 5 leaves room for a rule that is tried earlier: the one added next has priority 1.
  ASSERT_TRUE(commands::add_rule_cmd(rule("Docs", 5, "pdf")).has_value());
  struct Step {
    const char* what;
    // Returns void because the ASSERT macros need that. A failed one ends only the edit, and the
    // loop goes on.
    std::function<void()> edit;
    std::string outcome;  // the rule that takes the next file, "left" or the error
  } steps[] = {
      {"nothing edited", [] {}, "Docs"},
      {"a rule added before it",
       [] { ASSERT_TRUE(commands::add_rule_cmd(rule("Papers", 1, "pdf")).has_value()); }, "Papers"},
      {"that rule disabled",
       [] {
         // The list is in priority order, so index 0 is Papers. Disabled, it keeps that place,
         // which is why the next step finds Docs at index 1.
         auto rules = commands::get_rules_cmd().value();
         rules[0].enabled = false;
         ASSERT_TRUE(commands::update_rule_cmd(rules[0]).has_value());
       },
       "Docs"},
      {"the other deleted",
       [] { ASSERT_TRUE(commands::delete_rule_cmd(*commands::get_rules_cmd().value()[1].id)); },
       "No matching rule"},
      {"rules imported with replace",
       [this] {
         write_file(dir_ + "/rules.json",
                    R"([{"id":1,"name":"Imported","priority":1,)"
                    R"("enabled":true,"extensions":["pdf"],"pattern":null,)"
                    R"("destination":"Imported","action":"move","folder_id":0}])");
         ASSERT_TRUE(commands::import_rules_cmd(dir_ + "/rules.json", true).has_value());
       },
       "Imported"},
      {"the folder's ignore file names it",
       [&] { ASSERT_TRUE(commands::save_kavroignore_cmd(in, {"*.pdf"}).has_value()); }, "left"},
      {"and no longer does", [&] { ASSERT_TRUE(commands::save_kavroignore_cmd(in, {})); },
       "Imported"},
      {"a replacing import of no rules",
       [this] {
         write_file(dir_ + "/none.json", "[]");
         ASSERT_TRUE(commands::import_rules_cmd(dir_ + "/none.json", true).has_value());
       },
       "No matching rule"},
  };
  int n = 0;
  for (const auto& step : steps) {
    step.edit();
    // The number gives each step a file of its own, whether the previous one was moved or left.
    const std::string path = in + "/file-" + std::to_string(n++) + ".pdf";
    write_file(path, "x");
    auto result = rules::process_file(path);
    // Three results are told apart: an error gives its text, a value holding a move gives the
    // rule's name, and an empty value means the file was left alone.
    std::string outcome = !result               ? result.error()
                          : result->has_value() ? (*result)->rule.name
                                                : "left";
    EXPECT_EQ(outcome, step.outcome) << step.what;
  }
}

}  // namespace
}  // namespace kavro::testing
