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

// Input as the user gives it: GDK events handed to GTK's own dispatch, so that WebKit handles
// them as it handles the keyboard and the mouse (its own editing of fields, focus, events in the
// page). The view's window must have the keyboard focus for keys to reach the page.
// Presses and releases one key, by GDK key value (GDK_KEY_BackSpace, GDK_KEY_Tab, ...).
void press_key(WebKitWebView* view, unsigned keyval);
// Types each character of an ASCII text as a key press and release.
void type_keys(WebKitWebView* view, const std::string& text);
// Moves the pointer to (x, y) in the view (CSS pixels of the page at zoom 1) and clicks there
// with the first button.
void click_at(WebKitWebView* view, double x, double y);

// Runs `source` (an async function body) in the view's main frame and returns the resolved value
// as JSON text, or "error: <message>" ("error: timed out" after the deadline).
std::string run_script(WebKitWebView* view, const std::string& source,
                       std::chrono::milliseconds deadline);

}  // namespace kavro::testing
