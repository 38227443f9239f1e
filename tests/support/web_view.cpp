/*
 * Drives a WebKit view from a test on the thread that runs the GTK main loop. Input helpers build
 * GDK events by hand and pass them straight to GTK's dispatcher, so no X server input is involved.
 * Script calls are asynchronous: the request carries a heap-allocated record, the completion
 * callback fills it, and the caller iterates the default main context until the record is marked
 * done or time runs out. Nothing completes unless that context is iterated.
 */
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

// Finishing yields no value when the script throws or the call fails, and the message then becomes
// an "error: " text.
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<ScriptCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    call->result = std::string("error: ") + (error != nullptr ? error->message : "unknown");
    g_clear_error(&error);
  } else {
    // `undefined` has no JSON form, so a script body without a return statement answers "null". A
    // null from the conversion is mapped to the same text.
    gchar* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
    call->result = json != nullptr ? json : "null";
    g_free(json);
    g_object_unref(value);
  }
  call->done = true;
}

// WebKit under Xvfb: no DMA-BUF renderer and no compositing, set before any test starts GTK.
const bool kWebKitEnvironment = [] {
  // The final 1 makes each call replace a value inherited from the caller's environment.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("GTK_USE_PORTAL", "0", 1);
  return true;
}();

GdkDevice* seat_device(GdkWindow* window, bool keyboard) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  return keyboard ? gdk_seat_get_keyboard(seat) : gdk_seat_get_pointer(seat);
}

void send_key(WebKitWebView* view, GdkEventType type, guint keyval) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  if (window == nullptr) return;
  GdkEvent* event = gdk_event_new(type);
  // The event owns a reference to its window, which `gdk_event_free` drops; without the extra
  // reference the view's own one would be lost.
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // Looks up a physical key that produces `keyval` in the current keymap and takes the first
  // match. With no match the keycode and group stay zero and only `keyval` identifies the key.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(window)),
                                        keyval, &keys, &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(event, seat_device(window, true));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

GdkEvent* pointer_event(GdkWindow* window, GdkEventType type, double x, double y) {
  GdkEvent* event = gdk_event_new(type);
  gint origin_x = 0;
  gint origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  // Motion and button events are different members of the GdkEvent union, so each is filled
  // through its own. Root coordinates add the window's origin: origin (100, 50) and point (10, 20)
  // give (110, 70).
  if (type == GDK_MOTION_NOTIFY) {
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = origin_x + x;
    event->motion.y_root = origin_y + y;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = GDK_CURRENT_TIME;
    event->button.button = 1;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
    // The state describes the buttons just before the event, so button 1 counts as held on release
    // but not on press.
    if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
  }
  gdk_event_set_device(event, seat_device(window, false));
  return event;
}

}  // namespace

void press_key(WebKitWebView* view, unsigned keyval) {
  send_key(view, GDK_KEY_PRESS, keyval);
  send_key(view, GDK_KEY_RELEASE, keyval);
}

void type_keys(WebKitWebView* view, const std::string& text) {
  // The cast keeps a negative `char` from turning into a huge code point.
  for (const char c : text) press_key(view, gdk_unicode_to_keyval(static_cast<unsigned char>(c)));
}

void click_at(WebKitWebView* view, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  if (window == nullptr) return;
  // The motion comes first so the page sees the pointer at the target before the press.
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = pointer_event(window, type, x, y);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

bool pump_web_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // A periodic source keeps the blocking iteration from sleeping past the deadline.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Checked before any iteration, so a condition that already holds succeeds even with a zero
  // deadline.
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
