#pragma once
// Driving WebKit views in desktop tests: pumping the GTK main loop until a condition holds, and
// running script in a view's page. Shared by the shell's and the integration suites.
#include <chrono>
#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace kavro::testing {

// Pumps the main loop until `done` holds or the deadline passes; true when it held.
bool pump_web_until(const std::function<bool()>& done, std::chrono::milliseconds deadline);

// Runs `source` (an async function body) in the view's main frame and returns the resolved value
// as JSON text, or "error: <message>" ("error: timed out" after the deadline).
std::string run_script(WebKitWebView* view, const std::string& source,
                       std::chrono::milliseconds deadline);

}  // namespace kavro::testing
