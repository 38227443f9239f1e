#pragma once
// The one entry for the front end's own commands: exact name lookup, strict argument reading
// under camelCase keys, and exactly one answer per recognised call.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "util/app_handle.hpp"

namespace kavro::app {

struct AppState;

// A command's answer: `json` is the exact JSON text of the value (ok) or of the error string.
struct CommandAnswer {
  bool ok = false;
  std::string json;
};

// Runs the command `name` with the argument object `args`; absent when no command has that
// name. A missing or ill-typed argument answers an error naming the key, the command and the
// reason, and the command does not run. `state` is null only before start-up registered it.
std::optional<CommandAnswer> run_command(AppHandle& handle, AppState* state,
                                         const std::string& name, const nlohmann::json& args);

// The shell's command handler: false for an unknown name (the shell then answers its not-found
// error), true when the call was answered.
bool dispatch_command(AppHandle& handle, AppState* state, const std::string& name,
                      const nlohmann::json& args, const shell::Reply& reply);

// The 39 command names, in table order.
const std::vector<std::string_view>& command_names();

}  // namespace kavro::app
