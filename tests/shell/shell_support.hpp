#pragma once
// Helpers for the desktop shell's tests: a context with our own small page, pumping the GTK main
// loop until a condition holds, and running script in a window's page.
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "app_context.hpp"
#include "shell/shell.hpp"

namespace kavro::testing {

// Pumps the main loop until `done` holds or the deadline passes; true when it held.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A context like the real one whose embedded files are `files` (path -> content), compressed
// here with brotli. The table lives until the process ends.
AppContext context_with_files(const std::map<std::string, std::string>& files);

// The test page: records delivered events, offers `call(message)` (posts through the bridge and
// parses the answer) and starts a 3-second timer.
std::string test_page();
AppContext test_context();

// Runs `body` (an async function body) in the window's main frame and returns the resolved
// value as JSON text, or "error: <message>".
std::string run_js(shell::Shell& shell, const std::string& label, const std::string& body);

// Waits until the window's page has loaded and its script defined `window.call`.
bool wait_for_page(shell::Shell& shell, const std::string& label);

// The lines the recording xdg-open wrote so far.
std::vector<std::string> xdg_open_calls();

}  // namespace kavro::testing
