/*
 * Turns a command name with JSON arguments into a call of the matching command body and its result
 * back into JSON text. dispatch_command asks run_command, which looks the name up in a fixed table
 * and runs the handler found there. The handler reads its arguments through ArgReader, stops at
 * the first one that is rejected, calls the body and wraps the outcome in a CommandAnswer. Both
 * success and failure travel as JSON text inside that answer. Everything runs on the caller's
 * thread, and the only state kept here is the list of command names.
 */
#include "app/dispatch.hpp"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <limits>
#include <unordered_map>

#include "commands/commands.hpp"
#include "db/json.hpp"
#include "util/path.hpp"

namespace kavro::app {
namespace {

using nlohmann::json;

// ---- JSON text of command values -------------------------------------------------------------

std::string json_of(const std::string& text) { return db::json_string(text); }
// A string literal passed to json_of would land here, because a pointer converts to bool before it
// converts to std::string. Pass a std::string for text.
std::string json_of(bool value) { return value ? "true" : "false"; }
std::string json_of(int64_t value) { return std::to_string(value); }
std::string json_of(int32_t value) { return std::to_string(value); }
std::string json_of(uint64_t value) { return std::to_string(value); }
// An absent text becomes JSON null, which the receiver can tell apart from an empty string.
std::string json_of(const std::optional<std::string>& text) {
  return text ? json_of(*text) : "null";
}
std::string json_of(const db::AppSettings& value) { return db::to_json(value); }
std::string json_of(const db::ScheduleSettings& value) { return db::to_json(value); }
std::string json_of(const std::vector<db::Rule>& value) { return db::to_json(value); }
std::string json_of(const std::vector<db::WatchedFolder>& value) { return db::to_json(value); }
std::string json_of(const std::vector<db::ActionLog>& value) { return db::to_json(value); }
std::string json_of(const commands::ArchiveImportSummary& value) {
  return commands::to_json(value);
}
// A JSON array of already written values. Built by appending (GCC 12 misreads chains of
// string concatenation in optimised builds as overlapping copies).
std::string json_tuple(std::initializer_list<std::string> values) {
  std::string text = "[";
  for (const auto& value : values) {
    // A length above 1 means a value already follows the bracket, so commas stand only between
    // values. The values "a" (with its quotes) and 3 give ["a",3], and an empty list gives [].
    if (text.size() > 1) text.append(",");
    text.append(value);
  }
  text.append("]");
  return text;
}
// Pairs, and the scan entries below, become arrays rather than objects. The receiver reads them by
// position, so the order of the members is part of the reply format.
std::string json_of(const std::pair<std::string, std::string>& pair) {
  return json_tuple({json_of(pair.first), json_of(pair.second)});
}
std::string json_of(const db::WeeklyCount& pair) {
  return json_tuple({json_of(pair.first), json_of(pair.second)});
}
std::string json_of(const rules::ScanEntry& entry) {
  return json_tuple(
      {json_of(std::get<0>(entry)), json_of(std::get<1>(entry)), json_of(std::get<2>(entry))});
}
// For the record lists above, the non-template overloads win over this one. An element's json_of
// must be declared before this template: it sits in an unnamed namespace that argument-dependent
// lookup does not search, so a later overload would not be found.
template <typename T>
std::string json_of(const std::vector<T>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ",";
    text += json_of(items[i]);
  }
  return text + "]";
}

// The error text is stored as a quoted JSON string, so `json` holds valid JSON in both cases.
// dispatch_command unquotes it again.
CommandAnswer error_answer(const std::string& text) { return {false, db::json_string(text)}; }

template <typename T>
CommandAnswer answer(const Result<T>& result) {
  // The error must be ruled out first, because the value is dereferenced below. A void result has
  // nothing to dereference, so that branch is dropped at compile time and success is answered as
  // null.
  if (!result) return error_answer(result.error());
  if constexpr (std::is_void_v<T>) {
    return {true, "null"};
  } else {
    return {true, json_of(*result)};
  }
}

// For command bodies that return a plain value and have no error to report; the answer is always
// ok.
template <typename T>
CommandAnswer answer_value(const T& value) {
  return {true, json_of(value)};
}

CommandAnswer answer_null() { return {true, "null"}; }

// ---- Argument reading ------------------------------------------------------------------------

std::string describe(const json& value) {
  // Supplies the "found" half of a rejection. Simple values are quoted, so 7 reads as integer `7`
  // and true as boolean `true`, while arrays and objects are named by kind only, which keeps large
  // arguments out of the message.
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + db::json_string(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unsupported value";
  }
}

// Reads the data arguments of one call, in the order the command takes them. Every failure
// names the key, the command and the reason.
class ArgReader {
 public:
  ArgReader(const json& args, std::string_view command) : args_(args), command_(command) {}

  Result<std::string> text(std::string_view key) {
    auto value = lookup(key);
    if (!value) return fail(value.error());
    // Types are strict: a number is rejected rather than turned into text. A key that is present
    // with the value null passes the lookup and fails here as a wrong type.
    if (!(*value)->is_string()) return wrong(key, **value, "a string");
    return (*value)->get<std::string>();
  }

  // A text that reaches a system call as a path: NUL would silently shorten it.
  Result<std::string> path(std::string_view key) {
    auto value = text(key);
    // A value that text() already rejected skips this test and is returned with its original
    // error.
    if (value && util::has_nul(*value)) return invalid(key, std::string(util::kNulInPath));
    return value;
  }

  Result<int64_t> integer(std::string_view key) {
    auto value = lookup(key);
    if (!value) return fail(value.error());
    const json& number = **value;
    // The JSON library counts unsigned values as integers too, and its parser stores non-negative
    // numbers as unsigned. So -3 takes this branch and 5 the next one.
    if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<int64_t>();
    if (number.is_number_unsigned()) {
      // Compared as unsigned before the cast, so a value too large for int64_t cannot turn
      // negative. 9223372036854775807 is accepted and 9223372036854775808 is rejected. A float
      // such as 1.0 falls through to the type error.
      if (number.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(number.get<uint64_t>());
      return invalid(key, "invalid value: " + describe(number) + ", expected i64");
    }
    return wrong(key, number, "i64");
  }

  Result<bool> boolean(std::string_view key) {
    auto value = lookup(key);
    if (!value) return fail(value.error());
    if (!(*value)->is_boolean()) return wrong(key, **value, "a boolean");
    return (*value)->get<bool>();
  }

  Result<std::vector<std::string>> texts(std::string_view key) {
    auto value = lookup(key);
    if (!value) return fail(value.error());
    if (!(*value)->is_array()) return wrong(key, **value, "a sequence of strings");
    std::vector<std::string> items;
    for (const json& item : **value) {
      // One wrong item rejects the whole list, and the message describes that item, not the array.
      // An empty array is accepted and gives an empty list.
      if (!item.is_string()) return wrong(key, item, "a string");
      items.push_back(item.get<std::string>());
    }
    return items;
  }

  template <typename Reader>
  auto record(std::string_view key, Reader reader) -> decltype(reader(std::declval<json>())) {
    // The return type is whatever Result the reader gives, so one method serves rules, settings
    // and schedules. The reader's own error text is kept as the reason and gets the key and
    // command added in front.
    auto value = lookup(key);
    if (!value) return fail(value.error());
    auto read = reader(**value);
    if (!read) return invalid(key, read.error());
    return read;
  }

 private:
  // Points into the caller's arguments without copying, so the result is valid only as long as
  // they are. Arguments that are not an object at all are reported like a missing key.
  Result<const json*> lookup(std::string_view key) {
    if (!args_.is_object()) return invalid(key, "missing required key " + std::string(key));
    auto found = args_.find(key);
    if (found == args_.end()) return invalid(key, "missing required key " + std::string(key));
    return &*found;
  }

  std::unexpected<std::string> wrong(std::string_view key, const json& found,
                                     std::string_view expected) {
    // A text given for `id` in delete_rule_cmd yields: invalid args `id` for command
    // `delete_rule_cmd`: invalid type: string "x", expected i64.
    return invalid(key, "invalid type: " + describe(found) + ", expected " + std::string(expected));
  }

  std::unexpected<std::string> invalid(std::string_view key, const std::string& reason) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                "`: " + reason);
  }

  // A reference and a view, not copies: the arguments and the command name must outlive the
  // reader. run_command ensures this by keeping the reader within its own call.
  const json& args_;
  std::string_view command_;
};

struct Call {
  AppHandle& handle;
  // May be null. Handlers that cannot work without it go through app_state(); others pass the
  // pointer on unchanged, so their command bodies must cope with null.
  AppState* state;
  std::string_view name;
  ArgReader args;

  // Turns a missing state into an ordinary error answer, so the handler returns before it would
  // dereference null.
  Result<AppState*> app_state() {
    if (state == nullptr)
      return fail("state not managed for field `state` on command `" + std::string(name) +
                  "`: AppState is not registered with the shell");
    return state;
  }
};

using Handler = CommandAnswer (*)(Call&);

// Unwraps one argument or leaves the handler with its rejection.
#define KAVRO_ARG(variable, expression)                               \
  auto variable##_read = (expression);                                \
  if (!variable##_read) return error_answer(variable##_read.error()); \
  auto& variable = *variable##_read

namespace c = commands;

CommandAnswer get_rules(Call&) { return answer(c::get_rules_cmd()); }
// The pattern of the handlers with arguments: each KAVRO_ARG declares a local reference to the
// value read or returns the error answer, so the command body runs only when all arguments were
// accepted.
CommandAnswer add_rule(Call& call) {
  KAVRO_ARG(rule, call.args.record("rule", db::read_rule));
  return answer(c::add_rule_cmd(rule));
}
CommandAnswer update_rule(Call& call) {
  KAVRO_ARG(rule, call.args.record("rule", db::read_rule));
  return answer(c::update_rule_cmd(rule));
}
CommandAnswer delete_rule(Call& call) {
  KAVRO_ARG(id, call.args.integer("id"));
  return answer(c::delete_rule_cmd(id));
}
CommandAnswer export_rules(Call& call) {
  KAVRO_ARG(path, call.args.path("path"));
  return answer(c::export_rules_cmd(path));
}
CommandAnswer import_rules(Call& call) {
  // Reading follows the order of these lines. If both arguments are bad, only the path is
  // reported, and nothing has been imported by then.
  KAVRO_ARG(path, call.args.path("path"));
  KAVRO_ARG(replace, call.args.boolean("replace"));
  return answer(c::import_rules_cmd(path, replace));
}
CommandAnswer get_folders(Call&) { return answer(c::get_folders_cmd()); }
CommandAnswer add_folder(Call& call) {
  KAVRO_ARG(path, call.args.path("path"));
  // Only checked to be a string here; which modes exist is not tested before the value reaches the
  // command body.
  KAVRO_ARG(mode, call.args.text("mode"));
  return answer(c::add_folder_cmd(call.handle, call.state, path, mode));
}
CommandAnswer remove_folder(Call& call) {
  KAVRO_ARG(id, call.args.integer("id"));
  return answer(c::remove_folder_cmd(call.handle, call.state, id));
}
CommandAnswer update_folder_mode(Call& call) {
  KAVRO_ARG(id, call.args.integer("id"));
  KAVRO_ARG(mode, call.args.text("mode"));
  return answer(c::update_folder_mode_cmd(call.handle, call.state, id, mode));
}
CommandAnswer refresh_watcher(Call& call) {
  return answer(c::refresh_watcher_cmd(call.handle, call.state));
}
CommandAnswer scan_folder(Call& call) {
  KAVRO_ARG(path, call.args.path("path"));
  return answer(c::scan_folder_cmd(path));
}
CommandAnswer get_pending_files(Call& call) {
  KAVRO_ARG(state, call.app_state());
  return answer_value(c::get_pending_files_cmd(*state));
}
CommandAnswer get_pending_open_folder(Call& call) {
  KAVRO_ARG(state, call.app_state());
  return answer_value(c::get_pending_open_folder_cmd(*state));
}
CommandAnswer load_kavroignore(Call& call) {
  // The key is folderPath here and in save_kavroignore, while the other path commands use path. It
  // has to match the caller's spelling exactly.
  KAVRO_ARG(folder, call.args.path("folderPath"));
  return answer_value(c::load_kavroignore_cmd(folder));
}
CommandAnswer save_kavroignore(Call& call) {
  KAVRO_ARG(folder, call.args.path("folderPath"));
  KAVRO_ARG(patterns, call.args.texts("patterns"));
  return answer(c::save_kavroignore_cmd(folder, patterns));
}
CommandAnswer import_archive(Call& call) {
  KAVRO_ARG(path, call.args.path("path"));
  return answer(c::import_archive_cmd(path));
}
CommandAnswer get_logs(Call& call) {
  KAVRO_ARG(limit, call.args.integer("limit"));
  return answer(c::get_logs_cmd(limit));
}
CommandAnswer get_stats(Call&) { return answer(c::get_stats_cmd()); }
CommandAnswer clear_logs(Call&) { return answer(c::clear_logs_cmd()); }
CommandAnswer undo_action(Call& call) {
  // The id is read before the state, so a bad id is reported even when no state is registered.
  KAVRO_ARG(id, call.args.integer("id"));
  KAVRO_ARG(state, call.app_state());
  return answer(c::undo_action_cmd(id, *state));
}
CommandAnswer undo_all(Call& call) {
  KAVRO_ARG(state, call.app_state());
  return answer(c::undo_all_cmd(*state));
}
CommandAnswer get_settings(Call&) { return answer(c::get_settings_cmd()); }
CommandAnswer update_settings(Call& call) {
  KAVRO_ARG(settings, call.args.record("settings", db::read_app_settings));
  return answer(c::update_settings_cmd(settings));
}
CommandAnswer get_schedule(Call&) { return answer(c::get_schedule_cmd()); }
CommandAnswer update_schedule(Call& call) {
  KAVRO_ARG(schedule, call.args.record("schedule", db::read_schedule_settings));
  return answer(c::update_schedule_cmd(schedule));
}
CommandAnswer enable_autostart(Call& call) { return answer(c::enable_autostart_cmd(call.handle)); }
CommandAnswer disable_autostart(Call& call) {
  return answer(c::disable_autostart_cmd(call.handle));
}
CommandAnswer is_autostart_enabled(Call& call) {
  return answer(c::is_autostart_enabled_cmd(call.handle));
}
CommandAnswer open_folder(Call& call) {
  KAVRO_ARG(path, call.args.path("path"));
  return answer(c::open_folder_cmd(path));
}
CommandAnswer get_downloads_folder(Call&) { return answer_value(c::get_downloads_folder()); }
CommandAnswer show_notification(Call& call) {
  KAVRO_ARG(title, call.args.text("title"));
  KAVRO_ARG(body, call.args.text("body"));
  // The body returns nothing, so the answer is null as soon as the call comes back. It can only
  // turn into an error if the call throws.
  c::show_notification(call.handle, title, body);
  return answer_null();
}
CommandAnswer close_popup(Call& call) {
  c::close_popup(call.handle);
  return answer_null();
}
CommandAnswer close_settings(Call& call) {
  c::close_settings(call.handle);
  return answer_null();
}
CommandAnswer show_popup(Call& call) {
  c::show_popup_cmd(call.handle);
  return answer_null();
}
CommandAnswer get_version(Call& call) { return answer_value(c::get_version_cmd(call.handle)); }
CommandAnswer get_system_language(Call&) { return answer_value(c::get_system_language()); }
CommandAnswer initialize_defaults(Call&) { return answer(c::initialize_defaults_cmd()); }
CommandAnswer greet(Call& call) {
  KAVRO_ARG(name, call.args.text("name"));
  return answer_value(c::greet(name));
}

#undef KAVRO_ARG

struct Entry {
  std::string_view name;
  Handler handler;
};

// The single list of callable commands: a handler without an entry here cannot be reached. The
// names are matched exactly, and some end in _cmd while others do not, so changing one breaks the
// callers that use it.
constexpr Entry kCommands[] = {
    {"get_rules_cmd", get_rules},
    {"add_rule_cmd", add_rule},
    {"update_rule_cmd", update_rule},
    {"delete_rule_cmd", delete_rule},
    {"export_rules_cmd", export_rules},
    {"import_rules_cmd", import_rules},
    {"get_folders_cmd", get_folders},
    {"add_folder_cmd", add_folder},
    {"remove_folder_cmd", remove_folder},
    {"update_folder_mode_cmd", update_folder_mode},
    {"refresh_watcher_cmd", refresh_watcher},
    {"scan_folder_cmd", scan_folder},
    {"get_pending_files_cmd", get_pending_files},
    {"get_pending_open_folder_cmd", get_pending_open_folder},
    {"load_kavroignore_cmd", load_kavroignore},
    {"save_kavroignore_cmd", save_kavroignore},
    {"import_archive_cmd", import_archive},
    {"get_logs_cmd", get_logs},
    {"get_stats_cmd", get_stats},
    {"clear_logs_cmd", clear_logs},
    {"undo_action_cmd", undo_action},
    {"undo_all_cmd", undo_all},
    {"get_settings_cmd", get_settings},
    {"update_settings_cmd", update_settings},
    {"get_schedule_cmd", get_schedule},
    {"update_schedule_cmd", update_schedule},
    {"enable_autostart_cmd", enable_autostart},
    {"disable_autostart_cmd", disable_autostart},
    {"is_autostart_enabled_cmd", is_autostart_enabled},
    {"open_folder_cmd", open_folder},
    {"get_downloads_folder", get_downloads_folder},
    {"show_notification", show_notification},
    {"close_popup", close_popup},
    {"close_settings", close_settings},
    {"show_popup_cmd", show_popup},
    {"get_version_cmd", get_version},
    {"get_system_language", get_system_language},
    {"initialize_defaults_cmd", initialize_defaults},
    {"greet", greet},
};

// A linear search in table order, so the first entry would win if a name appeared twice. Unknown
// names give a null pointer, which run_command tests before calling.
Handler find_handler(std::string_view name) {
  for (const Entry& entry : kCommands)
    if (entry.name == name) return entry.handler;
  return nullptr;
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  // Filled on the first call and then shared; the language makes this initialisation happen once
  // even with several threads. The views refer to string literals, so they stay valid for the
  // whole run.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const Entry& entry : kCommands) all.push_back(entry.name);
    return all;
  }();
  return names;
}

std::optional<CommandAnswer> run_command(AppHandle& handle, AppState* state,
                                         const std::string& name, const json& args) {
  Handler handler = find_handler(name);
  // No answer at all means the command is unknown, which differs from a known command that failed:
  // that one returns an answer with ok set to false.
  if (handler == nullptr) return std::nullopt;
  // A command body that throws (a bad allocation, a library's exception) still answers once,
  // with the exception's text, instead of leaving the page waiting.
  try {
    // Holds only references and views of the parameters, so it must not outlive this call. A
    // handler that kept it for later work would be left with dangling references.
    Call call{handle, state, name, ArgReader(args, name)};
    return handler(call);
  } catch (const std::exception& error) {
    return error_answer(error.what());
  } catch (...) {
    return error_answer("unknown error");
  }
}

// Returns false only for an unknown name, and then `reply` has not been touched, so the caller can
// still answer it. A command that fails returns true, with its error given to the reply.
bool dispatch_command(AppHandle& handle, AppState* state, const std::string& name, const json& args,
                      const shell::Reply& reply) {
  auto result = run_command(handle, state, name, args);
  if (!result) return false;
  try {
    if (result->ok) {
      // Passed on as written: records keep their declared member order.
      if (json::accept(result->json)) {
        reply.ok_json(result->json);
      } else {
        reply.error("invalid reply of " + name);
      }
    } else {
      // Undoes the quoting of error_answer: the stored text "not found", quotes included, is
      // parsed and passed on as plain not found, with any escapes resolved.
      reply.error(json::parse(result->json).get<std::string>());
    }
  } catch (const std::exception& error) {
    // Catches what is thrown while the answer is checked, unpacked or handed over. Exceptions from
    // the command body were already turned into an answer by run_command.
    reply.error(error.what());
  }
  return true;
}

}  // namespace kavro::app
