#include "shell/shell.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "shell/desktop.hpp"
#include "shell/shell_impl.hpp"
#include "util/fs.hpp"

namespace kavro::shell {

// ---- Reply ----

struct Reply::State {
  explicit State(Sink sink_in) : sink(std::move(sink_in)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  Sink sink;
  // Set with exchange(true), which returns the previous value, so of several threads answering at
  // the same moment exactly one sees false and calls the sink.
  std::atomic<bool> done = false;
  ~State() {
    // Runs when the last Reply copy is dropped. The inner quotes belong to the payload, because
    // the sink expects error text as a JSON string.
    if (!done && sink) sink(false, "\"no reply\"");
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

namespace {

// Compact output with non-ASCII characters left as they are. The replace handler turns invalid
// UTF-8 into U+FFFD; the default handler would throw out of ok() or error().
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void Reply::ok(const nlohmann::json& value) const {
  if (!state_->done.exchange(true)) state_->sink(true, json_text(value));
}

// The text is not parsed or checked here, so the caller must pass one complete JSON value.
void Reply::ok_json(std::string value_json) const {
  if (!state_->done.exchange(true)) state_->sink(true, value_json);
}

// The string converts to a JSON value first, which adds quotes and escapes: bad "x" reaches the
// sink as "bad \"x\"".
void Reply::error(const std::string& text) const {
  if (!state_->done.exchange(true)) state_->sink(false, json_text(text));
}

bool Reply::answered() const { return state_->done; }

// ---- posting to the main loop ----

namespace {

// GLib calls this from C code, through which no exception may unwind, so failures are logged and
// end here.
gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[shell] posted work failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "[shell] posted work failed\n");
  }
  // Makes the source one-shot. Removing it also triggers free_posted, so the closure must not be
  // deleted in this function.
  return G_SOURCE_REMOVE;
}

// GLib's destroy notify for the source, and the single place where a posted closure and everything
// it captured are freed.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string random_token() {
  gchar* uuid = g_uuid_string_random();
  std::string token = uuid;
  g_free(uuid);
  return token;
}

std::string page_uri(const std::string& url) {
  std::string relative = url;
  while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
  return std::string(kOriginPrefix) + relative;
}

// Returns null for an empty icon, otherwise a pixbuf the caller must unref. The pixels are read as
// 8-bit RGBA with rows of width * 4 bytes, so rgba has to hold width * height * 4 bytes: 32 x 32
// needs 4096.
GdkPixbuf* icon_pixbuf(const Icon& icon) {
  if (icon.rgba.empty()) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the icon's lifetime. The
  // pixbuf keeps its own reference to the bytes, which is why ours can go right after.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// ---- window signals ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // FALSE leaves response decisions to WebKit's default handling. The remaining types, navigation
  // and new window, both carry a navigation decision, which the cast below relies on.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  // The type check matters: a new-window request is refused even for a page of our own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && impl->navigation_allowed(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
#ifdef KAVRO_TEST_HOOKS
  impl->refused_navigations.push_back(uri);
#endif
  // A link followed to the web, mail or phone goes to the desktop's handler instead; scripted
  // navigation and frames loading elsewhere open nothing.
  const bool link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // Reached only for refused navigations, so a link inside our own origin is never handed to the
  // desktop.
  if (link && impl->context.permissions.url_in_scope(uri)) {
    (void)impl->handle->open_external(uri);
  }
  // TRUE tells WebKit the decision has been made; the default handler would otherwise decide
  // again.
  return TRUE;
}

// A page that starts loading anew listens afresh.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // Waits for the commit, when the new document replaces the old one. Clearing at the start of a
  // load would silence a page that stays in place because the load failed early.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (Window* window = impl->find_view(view)) window->listeners.clear();
}

// Remembers the press in root-window coordinates together with its event time. FALSE lets the
// event go on to the web view, so the page still gets its click.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->press_button = event->button;
  window->press_x = event->x_root;
  window->press_y = event->y_root;
  window->press_time = event->time;
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  // Zero means no button is held; the position and time of the last press stay as they were.
  static_cast<Window*>(data)->press_button = 0;
  return FALSE;
}

// TRUE keeps GTK from destroying the window itself. Closing main therefore does nothing, while
// other windows go through destroy_later, so the widget outlives the signal being handled.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  auto* impl =
      static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(window->window), "kavro-shell"));
  if (window->label != "main") impl->destroy_later(window->label);
  return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Handlers connected with a Window as their data find the shell through this key, which
  // create_window sets on the GtkWindow.
  auto* impl =
      static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(window->window), "kavro-shell"));
  if (impl->focus_handler) impl->focus_handler(window->label);
  return FALSE;
}

// New windows from a page (target=_blank, window.open) are never created.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Nothing of the view may call back into a shell or window that is gone: every handler goes
// before the widgets do.
void disconnect_all(gpointer instance, gpointer data) {
  // Matches on the data pointer alone, so one call removes every handler connected to this
  // instance with that pointer, whichever signal it serves.
  g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
}

// Takes ownership; the Window itself is freed on return, after its handlers are gone and its
// widgets destroyed.
void destroy_window(std::unique_ptr<Window> window) {
  // Used purely as a value to match handlers by and never dereferenced, so this also works after
  // the Impl has been freed.
  gpointer shell = g_object_get_data(G_OBJECT(window->window), "kavro-shell");
  disconnect_all(window->manager, shell);
  // The view has handlers of both kinds, some connected with the shell and some with the Window,
  // so it needs both passes.
  disconnect_all(window->view, shell);
  disconnect_all(window->view, window.get());
  disconnect_all(window->window, window.get());
  webkit_user_content_manager_unregister_script_message_handler(window->manager, "kavro");
  // Destroying the toplevel destroys the view inside it. The manager is a separate reference from
  // create_window and is released last.
  gtk_widget_destroy(GTK_WIDGET(window->window));
  g_object_unref(window->manager);
}

}  // namespace

void post_to_main(std::function<void()> work) {
  // Default priority runs ahead of GLib's usual idle work, and sources of equal priority run in
  // the order they were added, so events posted by one thread arrive in order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                  free_posted);
}

namespace {

// The setup step goes before anything posted earlier (events, second launches).
void post_first(std::function<void()> work) {
  // GLib runs lower numbers first: G_PRIORITY_HIGH is -100 and the default is 0, so this overtakes
  // work already waiting in the queue.
  g_idle_add_full(G_PRIORITY_HIGH, run_posted, new std::function<void()>(std::move(work)),
                  free_posted);
}

// Appends `text` to `out` as a JSON string. Page text must be UTF-8: anything else (a NUL byte
// included) becomes valid text, each bad sequence a U+FFFD, rather than breaking the call.
void append_json_text(GString* out, const std::string& text) {
  gchar* fixed = nullptr;
  std::string_view valid = text;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    valid = fixed;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  g_string_append_c(out, '"');
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      g_string_append_c(out, '\\');
      g_string_append_c(out, c);
    } else if (byte < 0x20) {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf], '\0'};
      g_string_append(out, escaped);
    } else {
      g_string_append_c(out, c);
    }
  }
  g_string_append_c(out, '"');
  g_free(fixed);
}

}  // namespace

// ---- Impl ----

Shell::Impl::~Impl() {
  // Destroys the windows directly instead of posting, since the main loop may not run again. Each
  // one leaves the map before its teardown, and all of them go before the web context is released.
  while (!windows.empty()) {
    auto node = windows.extract(windows.begin());
    destroy_window(std::move(node.mapped()));
  }
  if (session_bus != nullptr) g_object_unref(session_bus);
  if (web_context != nullptr) g_object_unref(web_context);
}

// The pointer is borrowed: it stays valid until destroy_later takes the window out of the map.
Window* Shell::Impl::find(const std::string& label) const {
  const auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

// A view whose window is already waiting for destruction is no longer in the map, so the result
// can be null even for a live view.
Window* Shell::Impl::find_view(WebKitWebView* view) const {
  for (const auto& [label, window] : windows) {
    if (window->view == view) return window.get();
  }
  return nullptr;
}

bool Shell::Impl::navigation_allowed(const std::string& uri) const {
  if (uri == kOrigin || uri.starts_with(kOriginPrefix) || uri.starts_with("kavro://localhost#")) {
    return true;
  }
#ifdef KAVRO_TEST_HOOKS
  for (const std::string& prefix : extra_origins) {
    if (uri.starts_with(prefix)) return true;
  }
#endif
  return false;
}

Result<void> Shell::Impl::create_window(const WindowOptions& options) {
  // Checked before any widget exists, so a duplicate label fails with nothing to undo and the
  // emplace at the end cannot collide.
  if (find(options.label) != nullptr) return fail("window " + options.label + " already exists");
  auto window = std::make_unique<Window>();
  window->label = options.label;
  window->token = random_token();
  window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_set_data(G_OBJECT(window->window), "kavro-shell", this);
  gtk_window_set_title(window->window, options.title.c_str());
  gtk_window_set_default_size(window->window, options.width, options.height);
  // One hint covers both dimensions, so setting just one of them leaves the other minimum at 0.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(window->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window->window, options.decorated);
  gtk_window_set_resizable(window->window, options.resizable);
  gtk_window_set_keep_above(window->window, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(window->window, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(window->window, options.skip_taskbar);
  if (GdkPixbuf* icon = icon_pixbuf(context.default_icon)) {
    gtk_window_set_icon(window->window, icon);
    g_object_unref(icon);
  }

  window->manager = webkit_user_content_manager_new();
  // The manager is wired up before the view is built around it, so the bridge is in place when the
  // first page loads.
  connect_bridge(*this, *window);
  // Every view after main is related to it, so all pages share one web process.
  Window* main = find("main");
  // The related view and the content manager can be given only at construction, hence
  // g_object_new. The first window finds no main and takes the shell's context; later views get
  // theirs from the related one.
  window->view = WEBKIT_WEB_VIEW(
      main != nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view,
                                     "user-content-manager", window->manager, nullptr)
                      : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                     "user-content-manager", window->manager, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(window->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Connected before the load below, so the first page passes through on_decide_policy like any
  // other navigation.
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(window->view, "create", G_CALLBACK(on_create), this);
  // The Window's address does not change when the unique_ptr moves into the map, so it can serve
  // as handler data already.
  g_signal_connect(window->view, "button-press-event", G_CALLBACK(on_button_press), window.get());
  g_signal_connect(window->view, "button-release-event", G_CALLBACK(on_button_release),
                   window.get());
  g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window.get());
  g_signal_connect(window->window, "focus-in-event", G_CALLBACK(on_focus_in), window.get());

  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  gtk_widget_show(GTK_WIDGET(window->view));
  // The page loads whether or not the toplevel is shown, so a hidden window can be prepared in
  // advance.
  webkit_web_view_load_uri(window->view, page_uri(options.url).c_str());
  if (options.visible) gtk_widget_show(GTK_WIDGET(window->window));
  windows.emplace(options.label, std::move(window));
  return {};
}

void Shell::Impl::destroy_later(const std::string& label) {
  auto node = windows.extract(label);
  // An unknown label gives an empty node, so closing the same window twice is harmless.
  if (node.empty()) return;
  // The label is free at once; the view itself goes after the current call has returned.
  gtk_widget_hide(GTK_WIDGET(node.mapped()->window));
  // std::function needs a copyable closure, which a captured unique_ptr would prevent. The raw
  // pointer carries ownership until the posted work wraps it again.
  auto* owned = node.mapped().release();
  post_to_main([owned] { destroy_window(std::unique_ptr<Window>(owned)); });
}

bool Shell::Impl::queue_event(const std::string& event, const std::string& payload) {
  const std::lock_guard lock(events_mutex);
  pending_events.push_back({event, payload});
  if (delivering) return false;
  delivering = true;
  return true;
}

void Shell::Impl::post_flush() {
  WeakImpl weak = weak_from_this();
  post_to_main([weak] {
    if (auto impl = weak.lock()) impl->flush_events();
  });
}

namespace {

struct DeliveryCall {
  WeakImpl impl;
  std::uint64_t slice;
};

// Every call is answered, also when its view goes away meanwhile (with an error then): the
// answer of the last call of a slice lets the next one go.
void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DeliveryCall> call(static_cast<DeliveryCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  try {
    if (auto impl = call->impl.lock()) impl->delivered(call->slice);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "[shell] event delivery failed: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "[shell] event delivery failed\n");
  }
}

// The arguments of one delivery: the events picked from the slice and their payload texts as
// one JSON array [event, payload, event, payload, ...] in a single string, which the page parses
// in one go (WebKit takes no arrays, and a value per event costs far more on both sides).
// Floating, as GVariant constructors return it.
GVariant* delivery_arguments(const std::vector<Shell::Impl::PendingEvent>& slice,
                             const std::vector<std::size_t>& picks) {
  std::size_t size = 2;
  for (const std::size_t pick : picks)
    size += slice[pick].event.size() + slice[pick].payload.size() + 6;
  GString* list = g_string_sized_new(size);
  g_string_append_c(list, '[');
  for (std::size_t position = 0; position < picks.size(); ++position) {
    const Shell::Impl::PendingEvent& pending = slice[picks[position]];
    if (position > 0) g_string_append_c(list, ',');
    append_json_text(list, pending.event);
    g_string_append_c(list, ',');
    append_json_text(list, pending.payload);
  }
  g_string_append_c(list, ']');
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "list",
                              g_variant_new_take_string(g_string_free(list, FALSE)));
  return g_variant_dict_end(&arguments);
}

}  // namespace

void Shell::Impl::delivered(std::uint64_t slice) {
  if (slice != delivery_slice || deliveries_in_flight == 0) return;
  if (--deliveries_in_flight == 0) post_flush();
}

void Shell::Impl::flush_events() {
  std::vector<PendingEvent> slice;
  {
    const std::lock_guard lock(events_mutex);
    std::size_t bytes = 0;
    while (!pending_events.empty() && slice.size() < kMaxEventsPerCall) {
      const PendingEvent& next = pending_events.front();
      const std::size_t size = next.event.size() + next.payload.size();
      if (!slice.empty() && bytes + size > kMaxEventBytesPerCall) break;
      bytes += size;
      slice.push_back(std::move(pending_events.front()));
      pending_events.pop_front();
    }
    if (slice.empty()) {
      delivering = false;
      return;
    }
  }
  ++delivery_slice;
  // One count for this flush itself until every call went, in case WebKit answers one at once.
  deliveries_in_flight = 1;
  // A slice costs each page one script call rather than one per event. Each event is still its
  // own deliver call, and one that throws does not keep the rest from the page.
  static constexpr char kBody[] =
      "if (window.__kavro__ && typeof window.__kavro__.deliver === 'function') { "
      "const texts = JSON.parse(list); "
      "for (let i = 0; i + 1 < texts.length; i += 2) { "
      "try { window.__kavro__.deliver(texts[i], texts[i + 1]); } "
      "catch (error) { console.error(error); } } }";
  // Pages listening to the same events of the slice (the usual case: every page listens to
  // "file-organized") share one argument value.
  std::vector<std::size_t> shared_picks;
  GVariant* shared = nullptr;
  for (const auto& [label, window] : windows) {
    std::vector<std::size_t> picks;
    for (std::size_t i = 0; i < slice.size(); ++i) {
      const auto it = window->listeners.find(slice[i].event);
      if (it != window->listeners.end() && !it->second.empty()) picks.push_back(i);
    }
    if (picks.empty()) continue;
    if (shared == nullptr || picks != shared_picks) {
      if (shared != nullptr) g_variant_unref(shared);
      // WebKit only borrows the arguments: a floating value handed over as it is would never be
      // freed, so the value is ours until the calls have taken what they need.
      shared = g_variant_ref_sink(delivery_arguments(slice, picks));
      shared_picks = std::move(picks);
    }
    ++deliveries_in_flight;
    webkit_web_view_call_async_javascript_function(
        window->view, kBody, -1, shared, nullptr, nullptr, nullptr, on_delivered,
        new DeliveryCall{weak_from_this(), delivery_slice});
  }
  if (shared != nullptr) g_variant_unref(shared);
  // When nobody listens to this slice, the next one goes from a later turn of the loop.
  delivered(delivery_slice);
}

// ---- Shell ----

Shell::Shell(AppContext context) : impl_(std::make_shared<Impl>(std::move(context))) {
  // Unlike gtk_init, this returns when no display can be opened instead of ending the process;
  // run() checks for the display and reports it.
  gtk_init_check(nullptr, nullptr);
  impl_->handle = this;
  // Ephemeral: the pages keep nothing in browser storage, and WebKit writes no data or cache
  // files beside the application's own.
  impl_->web_context = webkit_web_context_new_ephemeral();
  // The three pages are few and small: keep the memory caches down.
  webkit_web_context_set_cache_model(impl_->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_scheme(*impl_);
}

Shell::~Shell() = default;

// The handlers are stored without a lock and read on the main loop, so they should be set on the
// main thread, and the setup step before run().
void Shell::set_setup(SetupStep setup) { impl_->setup = std::move(setup); }
void Shell::set_command_handler(CommandHandler handler) { impl_->commands = std::move(handler); }
void Shell::set_tooltip_handler(std::function<void(const std::string&)> handler) {
  impl_->tooltip_handler = std::move(handler);
}
void Shell::set_focus_handler(std::function<void(const std::string&)> handler) {
  impl_->focus_handler = std::move(handler);
}

int Shell::run() {
  if (gdk_display_get_default() == nullptr) {
    std::fprintf(stderr, "[shell] cannot open the display\n");
    return 1;
  }
  // The window has to exist before the setup step is posted, because setup may already use it by
  // label.
  if (auto created = impl_->create_window(impl_->context.main_window); !created) {
    std::fprintf(stderr, "[shell] cannot create the main window: %s\n", created.error().c_str());
    return 1;
  }
  WeakImpl weak = impl_;
  post_first([weak, this] {
    auto impl = weak.lock();
    if (!impl || !impl->setup) return;
    auto done = impl->setup(*this);
    if (!done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      // The status is stored before the loop is told to stop, as run() returns it once gtk_main
      // ends.
      impl->exit_status = 1;
      gtk_main_quit();
    }
  });
  // Set before gtk_main, so a quit handled in the first turn of the loop already sees it.
  impl_->in_main_loop = true;
  gtk_main();
  impl_->in_main_loop = false;
  return impl_->exit_status;
}

// Always posted, even from the main thread. A quit asked for before run() therefore waits in the
// queue and takes effect after the setup step.
void Shell::quit(int status) {
  WeakImpl weak = impl_;
  post_to_main([weak, status] {
    auto impl = weak.lock();
    if (!impl) return;
    impl->exit_status = status;
    // gtk_main_quit is valid only while gtk_main runs; outside it, just the status is recorded.
    if (impl->in_main_loop) gtk_main_quit();
  });
}

Result<void> Shell::create_window(const WindowOptions& options) {
  return impl_->create_window(options);
}

const AppContext& Shell::context() const { return impl_->context; }

Result<std::string> Shell::tray_icon_path() {
  if (impl_->tray_icon) return *impl_->tray_icon;
  auto folder = private_folder("kavro");
  if (!folder) return fail(folder.error());
  const std::string path = *folder + "/tray-icon.png";
  if (auto written = util::write_whole_file(path, encode_png(impl_->context.default_icon),
                                            {.new_file_mode = 0600});
      !written) {
    return fail(written.error());
  }
  impl_->tray_icon = path;
  return path;
}

void Shell::emit(const std::string& event, const std::string& payload_json) {
  // Only an event that finds no delivery under way posts; the rest ride along with it.
  if (impl_->queue_event(event, payload_json)) impl_->post_flush();
}

void Shell::notify(const std::string& title, const std::string& body) {
  WeakImpl weak = impl_;
  post_to_main([weak, this, title, body] {
    auto impl = weak.lock();
    if (!impl) return;
    if (impl->session_bus == nullptr) {
      // Connects on first use and keeps the connection. A failure leaves it null, so this
      // notification is dropped and the next one tries again.
      impl->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
    if (impl->session_bus == nullptr) return;
    const auto icon = tray_icon_path();
    // A missing icon file does not stop the notification; it goes out with an empty icon path.
    send_notification(impl->session_bus, impl->context.product_name, icon ? *icon : "", title,
                      body);
  });
}

void Shell::set_tray_tooltip(const std::string& text) {
  WeakImpl weak = impl_;
  post_to_main([weak, text] {
    auto impl = weak.lock();
    // The handler is looked up when the work runs, not when it is posted, so one installed in
    // between still gets the text.
    if (impl && impl->tooltip_handler) impl->tooltip_handler(text);
  });
}

void Shell::post(std::function<void()> work) { post_to_main(std::move(work)); }

// Reads the window map directly, as the calls below do, so these belong on the main thread, unlike
// the posting calls above.
bool Shell::window_exists(const std::string& label) { return impl_->find(label) != nullptr; }

// Unknown labels are ignored, and so is main: this method and focus_window leave it alone, while
// hide_window accepts it.
void Shell::show_window(const std::string& label) {
  Window* window = impl_->find(label);
  if (window != nullptr && label != "main") gtk_widget_show(GTK_WIDGET(window->window));
}

void Shell::hide_window(const std::string& label) {
  if (Window* window = impl_->find(label)) gtk_widget_hide(GTK_WIDGET(window->window));
}

void Shell::close_window(const std::string& label) {
  if (label != "main") impl_->destroy_later(label);
}

void Shell::focus_window(const std::string& label) {
  Window* window = impl_->find(label);
  if (window != nullptr && label != "main") {
    // Passes the time of the event being handled, which window managers use to decide whether a
    // window may take the focus; outside an event it is GDK_CURRENT_TIME.
    gtk_window_present_with_time(window->window, gtk_get_current_event_time());
  }
}

Result<void> Shell::autostart_enable() {
  return write_autostart(impl_->context.product_name, impl_->context.description);
}

Result<void> Shell::autostart_disable() { return remove_autostart(impl_->context.product_name); }

Result<bool> Shell::autostart_is_enabled() { return autostart_exists(impl_->context.product_name); }

// Passes the target on as given. The scope check belongs to the caller, as in on_decide_policy,
// which asks url_in_scope first.
Result<void> Shell::open_external(const std::string& target) {
  return spawn_detached("xdg-open", target);
}

#ifdef KAVRO_TEST_HOOKS
void* Shell::test_gtk_window(const std::string& label) {
  Window* window = impl_->find(label);
  return window != nullptr ? window->window : nullptr;
}
void* Shell::test_web_view(const std::string& label) {
  Window* window = impl_->find(label);
  return window != nullptr ? window->view : nullptr;
}
void Shell::test_allow_navigation(const std::string& prefix) {
  impl_->extra_origins.push_back(prefix);
}
// Returns a copy, so the list a test holds does not change with later refusals.
std::vector<std::string> Shell::test_refused_navigations() const {
  return impl_->refused_navigations;
}
#endif

std::string Shell::package_name() const { return impl_->context.product_name; }
std::string Shell::package_version() const { return impl_->context.version; }

}  // namespace kavro::shell
