/*
 * Drives a live web page from a test by running JavaScript in it and pumping the main loop until
 * an expected state shows. Script calls go through run_js, which finds the web view by window
 * label and puts shared helpers in front of the body. Waiting goes through pump_until, whose
 * predicates may themselves run scripts. Page-side state lives on the page's window object, namely
 * recorded console errors and event counters, so a reload starts both afresh. The input functions
 * read a counter, send the input, then wait for the counter to advance.
 */
#include "integration/page_support.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/web_view.hpp"

namespace kavro::integration {
namespace {

// Helpers every script gets. React keeps its own copy of a field's value, so a typed value is
// set through the element's own setter and announced with the events React listens to.
constexpr const char* kHelpers = R"JS(
const $ = (selector) => document.querySelector(selector);
const $$ = (selector) => [...document.querySelectorAll(selector)];
const textOf = (selector) => ($(selector)?.textContent ?? '');
const byText = (selector, text) =>
  $$(selector).find((e) => e.textContent.trim() === text || e.getAttribute('aria-label') === text);
const click = (element) => { if (!element) throw new Error('nothing to click'); element.click(); return true; };
const type = (element, value) => {
  if (!element) throw new Error('nothing to type into');
  const proto = element instanceof HTMLSelectElement ? HTMLSelectElement.prototype
      : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(element, value);
  element.dispatchEvent(new Event('input', { bubbles: true }));
  element.dispatchEvent(new Event('change', { bubbles: true }));
  return true;
};
const press = (element, key) =>
  element.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
)JS";

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  return testing::pump_web_until(done, deadline);
}

// The helpers and `body` form one script in one scope, so a body that declares its own top-level
// const named `click`, `type` or another helper is a syntax error.
std::string run_js(shell::Shell& shell, const std::string& label, const std::string& body) {
  return testing::run_script(static_cast<WebKitWebView*>(shell.test_web_view(label)),
                             std::string(kHelpers) + body, kPageDeadline);
}

bool page_until(shell::Shell& shell, const std::string& label, const std::string& condition,
                std::chrono::milliseconds deadline) {
  // A condition that throws, for example by reading a property of an element not rendered yet,
  // counts as false and is tried again.
  const std::string body = "try { return Boolean(" + condition + "); } catch (e) { return false; }";
  return pump_until([&] { return run_js(shell, label, body) == "true"; }, deadline);
}

void record_console_errors(shell::Shell& shell, const std::string& label) {
  auto* view = static_cast<WebKitWebView*>(shell.test_web_view(label));
  if (view == nullptr) return;
  // The mark sits on the view object itself, so a second call neither adds the wrapper again nor
  // reloads the page. Its value only has to be non-null, and the view pointer serves for that.
  if (g_object_get_data(G_OBJECT(view), "kavro-console-recorded") != nullptr) return;
  g_object_set_data(G_OBJECT(view), "kavro-console-recorded", view);
  // Injection at document start puts the wrapper in place before the page's own scripts can log.
  WebKitUserScript* script = webkit_user_script_new(
      R"JS(window.__consoleErrors = [];
      const original = console.error.bind(console);
      console.error = (...parts) => {
        window.__consoleErrors.push(parts.map((part) =>
            part instanceof Error ? part.message : typeof part === 'string' ? part
            : JSON.stringify(part)).join(' '));
        original(...parts);
      };)JS",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  // The content manager holds its own reference to the script, so this one can go.
  webkit_user_script_unref(script);
  // An added user script runs only in documents loaded afterwards, so the current page has to load
  // again.
  webkit_web_view_reload(view);
  pump_until([&] { return !webkit_web_view_is_loading(view); });
}

std::vector<std::string> take_console_errors(shell::Shell& shell, const std::string& label) {
  std::vector<std::string> errors;
  const std::string result =
      run_js(shell, label, "return (window.__consoleErrors ?? []).splice(0);");
  // Parsing without exceptions turns an "error: ..." reply into a non-array. It is then returned
  // as the single entry, so a failed script is not mistaken for an empty error list.
  const nlohmann::json list = nlohmann::json::parse(result, nullptr, false);
  if (!list.is_array()) return {result};
  for (const auto& item : list)
    errors.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return errors;
}

namespace {

WebKitWebView* view_of(shell::Shell& shell, const std::string& label) {
  return static_cast<WebKitWebView*>(shell.test_web_view(label));
}

// How many events of `type` the page has seen since it was first asked; WebKit hands input to
// the page in its own time, so the helpers wait for the count to move on.
int seen(shell::Shell& shell, const std::string& label, const std::string& type) {
  // The first call for a type installs the listener and returns 0; later calls only read.
  // Listening in the capture phase counts an event even if a handler further down stops its
  // propagation.
  const std::string result = run_js(shell, label,
                                    "const seen = (window.__kavroSeen = window.__kavroSeen || {});"
                                    " if (seen[" +
                                        js_string(type) +
                                        "] === undefined) {"
                                        " seen[" +
                                        js_string(type) +
                                        "] = 0;"
                                        " document.addEventListener(" +
                                        js_string(type) + ", () => seen[" + js_string(type) +
                                        "]++, true); }"
                                        " return seen[" +
                                        js_string(type) + "];");
  // A reply that is not a number reads as 0, so a waiting caller keeps polling.
  return std::atoi(result.c_str());
}

// Returns silently at the deadline too.
void wait_seen(shell::Shell& shell, const std::string& label, const std::string& type, int count) {
  pump_until([&] { return seen(shell, label, type) >= count; });
}

}  // namespace

bool focus_page(shell::Shell& shell, const std::string& label) {
  WebKitWebView* view = view_of(shell, label);
  if (view == nullptr) return false;
  shell.focus_window(label);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  auto* window = static_cast<GtkWindow*>(shell.test_gtk_window(label));
  // Activation arrives from the window system through the main loop, so both states are polled.
  return pump_until(
      [&] { return gtk_window_is_active(window) && gtk_widget_has_focus(GTK_WIDGET(view)); });
}

void press_key(shell::Shell& shell, const std::string& label, unsigned keyval) {
  // Must come before the input, because this call may be what installs the listener.
  const int before = seen(shell, label, "keyup");
  testing::press_key(view_of(shell, label), keyval);
  wait_seen(shell, label, "keyup", before + 1);
}

void type_keys(shell::Shell& shell, const std::string& label, const std::string& text) {
  const int before = seen(shell, label, "keyup");
  testing::type_keys(view_of(shell, label), text);
  // Expects one key release per byte: with 4 seen before, "abc" waits for 7.
  wait_seen(shell, label, "keyup", before + static_cast<int>(text.size()));
}

void click_at(shell::Shell& shell, const std::string& label, double x, double y) {
  const int before = seen(shell, label, "mouseup");
  testing::click_at(view_of(shell, label), x, y);
  wait_seen(shell, label, "mouseup", before + 1);
}

// The result includes its quotes and escapes, so a"b becomes "a\"b" and goes into a script as it
// is. Text that is not valid UTF-8 makes dump throw.
std::string js_string(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace kavro::integration
