#include "support/web_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace kavro::testing {
namespace {

struct ScriptCall {
  bool done = false;
  std::string result;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<ScriptCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    call->result = std::string("error: ") + (error != nullptr ? error->message : "unknown");
    g_clear_error(&error);
  } else {
    gchar* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
    call->result = json != nullptr ? json : "null";
    g_free(json);
    g_object_unref(value);
  }
  call->done = true;
}

// WebKit under Xvfb: no DMA-BUF renderer and no compositing, set before any test starts GTK.
const bool kWebKitEnvironment = [] {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("GTK_USE_PORTAL", "0", 1);
  return true;
}();

}  // namespace

bool pump_web_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // A periodic source keeps the blocking iteration from sleeping past the deadline.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

std::string run_script(WebKitWebView* view, const std::string& source,
                       std::chrono::milliseconds deadline) {
  if (view == nullptr) return "error: no such window";
  // A script that never settles (a page that went away) must not hold the test forever; the
  // call is left to WebKit, which still finishes it, so `call` outlives this frame then.
  auto* call = new ScriptCall;
  webkit_web_view_call_async_javascript_function(view, source.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_script_done, call);
  if (!pump_web_until([&] { return call->done; }, deadline)) return "error: timed out";
  std::string result = std::move(call->result);
  delete call;
  return result;
}

}  // namespace kavro::testing
