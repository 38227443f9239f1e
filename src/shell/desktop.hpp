#pragma once
// Desktop services of the shell that need no window: the XDG autostart entry, the desktop opener
// (xdg-open), desktop notifications over D-Bus and the private folder for the tray icon file.
#include <gio/gio.h>

#include <optional>
#include <string>

#include "util/result.hpp"

namespace kavro::shell {

// One argument for an Exec key: quoted by the Desktop Entry rules (reserved characters inside
// double quotes, `"` `` ` `` `$` `\` escaped, `%` doubled) and then escaped as a string value.
std::string desktop_exec_argument(const std::string& argument);

// The text of the autostart entry that starts `program` with "--autostart".
std::string autostart_entry(const std::string& product, const std::string& description,
                            const std::string& program);

// Reads the link /proc/self/exe (absent when it cannot be read). Tests replace it to play a
// program file that was replaced while the program ran.
using ProgramLinkReader = std::optional<std::string> (*)();
ProgramLinkReader& program_link_reader();

// The running program's path, for the autostart entry: the link's text, or, when the program
// file was replaced while running (the text then ends in " (deleted)"), the path without that
// ending when a program exists there. "kavro" when the link cannot be read.
std::string program_path();

// $XDG_CONFIG_HOME/autostart/<product>.desktop
std::string autostart_path(const std::string& product);

Result<void> write_autostart(const std::string& product, const std::string& description);
Result<void> remove_autostart(const std::string& product);
Result<bool> autostart_exists(const std::string& product);

// Starts `program target` through the search path, no shell, not waited for.
Result<void> spawn_detached(const std::string& program, const std::string& target);

// Sends one notification on `bus` (asynchronously): asks the server's capabilities first and
// escapes the body when the server reads markup.
void send_notification(GDBusConnection* bus, const std::string& app_name, const std::string& icon,
                       const std::string& title, const std::string& body);

// A folder only we may use (0700, ours, no symlink): $XDG_RUNTIME_DIR/<name>, else the cache
// folder's <name>. Created when missing.
Result<std::string> private_folder(const std::string& name);

}  // namespace kavro::shell
