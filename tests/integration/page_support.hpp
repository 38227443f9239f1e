#pragma once
// Driving the real front end in the real shell: pumping the GTK main loop until a condition
// holds, running script in a window's page, and a few page helpers (find by text, type into a
// React field, click) available to every script.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace kavro::integration {

// Generous, because WebKit under a loaded machine or AddressSanitizer is slow to start.
inline constexpr std::chrono::milliseconds kPageDeadline = std::chrono::seconds(120);

// Pumps the main loop until `done` holds or the deadline passes; true when it held.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = kPageDeadline);

// Runs `body` (an async function body, with the page helpers in scope) in the window's page and
// returns the resolved value as JSON text, or "error: <message>".
std::string run_js(shell::Shell& shell, const std::string& label, const std::string& body);

// Pumps until the expression `condition` (page helpers in scope) is true in the window's page.
bool page_until(shell::Shell& shell, const std::string& label, const std::string& condition,
                std::chrono::milliseconds deadline = kPageDeadline);

// Reloads the window's page with console.error recorded from its first script on, so that a
// failure the page only logs (a refused call, an unexpected reply) is seen; once per window.
void record_console_errors(shell::Shell& shell, const std::string& label);

// What the page passed to console.error since the last call, one text per call.
std::vector<std::string> take_console_errors(shell::Shell& shell, const std::string& label);

// Gives the window the keyboard focus, its web view within it, and waits until it has it.
bool focus_page(shell::Shell& shell, const std::string& label);

// Real input in the window's page (see support/web_view.hpp): a key by GDK key value, an ASCII
// text typed key by key, a click at a point of the page; each waits until the page has seen the
// key's release or the button's, so what follows sees what the input did.
void press_key(shell::Shell& shell, const std::string& label, unsigned keyval);
void type_keys(shell::Shell& shell, const std::string& label, const std::string& text);
void click_at(shell::Shell& shell, const std::string& label, double x, double y);

// `text` as a JavaScript string literal.
std::string js_string(const std::string& text);

}  // namespace kavro::integration
