/*
 * Plays the desktop's side of a tray icon and reads back what the tray exported. A watcher thread
 * owns the StatusNotifierWatcher name on a bus connection of its own and appends each registering
 * item to a mutex-guarded list. Tests pick an item from that list, ask it for its menu path, fetch
 * the layout and send a click, all with blocking D-Bus calls. A tray living in the test process
 * answers from the main loop, so that loop has to keep turning meanwhile, which pump_until does.
 * The rest prepares GTK, temporary folders and a database for one test.
 */
#include "tray_support.hpp"

#include <glib.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace kavro::testing {

// Tests `done` before the clock, so a condition that already holds gives true even with a zero
// timeout. The clock is read between iterations only: a slow callback or a slow `done` can run
// past the timeout.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, because a blocking one could sleep past the deadline when no
    // source is due. The 2 ms pause is taken only when nothing was dispatched, so pending events
    // are worked off without delay.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

namespace {

// export_watcher registers interfaces[0] of this node, so the watcher interface has to stay the
// first one. Names and signatures must match what on_method unpacks and on_property returns.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Bounds the RequestName call and each client call below, so a peer that does not answer gives an
// error after 10 seconds instead of a hang.
constexpr int kCallTimeoutMs = 10000;

// Takes ownership of the error: the message is copied before the error is freed, so the caller
// must not touch the pointer again. Null is accepted and gives a generic text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown D-Bus error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// Shared by the FakeWatcher object and its thread through a shared_ptr, so it lives until both
// have let go. The mutex guards `items` and `ready`; `started` is fulfilled once, by serve, to
// wake the constructor.
struct FakeWatcher::State {
  mutable std::mutex mutex;
  std::vector<RegisteredItem> items;
  bool ready = false;
  // A context of its own keeps the watcher answering while the test thread is blocked in a call or
  // not turning the default loop.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  std::promise<void> started;

  ~State() {
    if (connection != nullptr) g_object_unref(connection);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

namespace {

// Runs on the watcher thread. A registration is stored as the caller's unique bus name plus the
// argument it sent, which may be an object path or a bus name. Registering twice stores two
// entries, and entries are not removed. RegisterStatusNotifierHost has no effect beyond its reply.
void on_method(GDBusConnection* connection, const gchar* sender, const gchar* object_path,
               const gchar* interface_name, const gchar* method_name, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<FakeWatcher::State*>(data);
  if (g_strcmp0(method_name, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the text from `parameters`; the push_back below makes the copy that outlives
    // the call.
    g_variant_get(parameters, "(&s)", &service);
    {
      std::lock_guard lock(state->mutex);
      state->items.push_back({sender, service});
    }
    // Sender and argument are joined without a separator: ":1.7" and "/a/tray" are announced as
    // ":1.7/a/tray". on_property lists items in the same form.
    std::string announced = std::string(sender) + service;
    g_dbus_connection_emit_signal(connection, nullptr, object_path, interface_name,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", announced.c_str()), nullptr);
  }
  // Both methods declare no output, so a null value sends the empty reply. It has to be sent for
  // either method, or the caller would wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* property_name, GError**, gpointer data) {
  auto* state = static_cast<FakeWatcher::State*>(data);
  if (g_strcmp0(property_name, "IsStatusNotifierHostRegistered") == 0) {
    return g_variant_new_boolean(TRUE);
  }
  if (g_strcmp0(property_name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Reached for RegisteredStatusNotifierItems, the one declared property not handled above. The
  // lock is held while the list is copied into the builder.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(state->mutex);
  for (const auto& item : state->items) {
    std::string name = item.bus_name + item.object_path;
    g_variant_builder_add(&builder, "s", name.c_str());
  }
  return g_variant_builder_end(&builder);
}

// No setter is needed: the XML declares the properties as read-only.
const GDBusInterfaceVTable kWatcherVTable = {on_method, on_property, nullptr, {}};

// Connects, exports the object, then claims the name, in that order: whoever sees the name appear
// can call the object at once. Must run on the thread that pushed state.context, since GDBus
// delivers the object's method calls to the context that was the thread default at registration.
// On failure a connection already opened stays in `state` for serve to close.
Result<void> export_watcher(FakeWatcher::State& state) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return fail(take_error(error));
  // A new connection, not the shared one from g_bus_get_sync, so the watcher has a unique name
  // different from own_bus_name(). The message-bus flag makes GDBus do the Hello exchange that
  // obtains that name.
  state.connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (state.connection == nullptr) return fail(take_error(error));
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (info == nullptr) return fail(take_error(error));
  guint id = g_dbus_connection_register_object(state.connection, kWatcherPath, info->interfaces[0],
                                               &kWatcherVTable, &state, nullptr, &error);
  // The registration keeps its own reference to the interface description, so the node can go
  // whether or not it succeeded.
  g_dbus_node_info_unref(info);
  if (id == 0) return fail(take_error(error));
  // Flag 4 is D-Bus's "do not queue": if the name is taken, the answer comes back at once as
  // something other than 1 (primary owner), and the function fails instead of waiting in line.
  GVariant* reply = g_dbus_connection_call_sync(
      state.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kWatcherName, 4U), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(take_error(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != 1U) return fail("org.kde.StatusNotifierWatcher is owned by someone else");
  return {};
}

// Body of the watcher thread. The shared_ptr is taken by value so that State, whose raw address is
// registered as callback data, outlives the loop.
void serve(std::shared_ptr<FakeWatcher::State> state) {
  g_main_context_push_thread_default(state->context);
  auto exported = export_watcher(*state);
  if (exported) {
    {
      std::lock_guard lock(state->mutex);
      state->ready = true;
    }
    // Set after `ready`, so a constructor woken by it finds ready() already true.
    state->started.set_value();
    g_main_loop_run(state->loop);
  } else {
    state->started.set_exception(std::make_exception_ptr(std::runtime_error(exported.error())));
  }
  // Closing gives the bus name back. The pointer is null when the bus address or the connection
  // itself failed.
  if (state->connection != nullptr)
    g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
  g_main_context_pop_thread_default(state->context);
}

}  // namespace

// Waits for serve to report, so that trays built afterwards find the name owned. If nothing is
// reported within 20 seconds the constructor returns anyway, which is why callers check ready().
FakeWatcher::FakeWatcher() : state_(std::make_shared<State>()) {
  auto started = state_->started.get_future();
  thread_ = std::thread(serve, state_);
  if (started.wait_for(20s) == std::future_status::ready) started.get();
}

// Quitting makes g_main_loop_run return in serve, which then closes the connection; the join waits
// for that.
FakeWatcher::~FakeWatcher() {
  g_main_loop_quit(state_->loop);
  thread_.join();
}

bool FakeWatcher::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready;
}

std::vector<RegisteredItem> FakeWatcher::items() const {
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

// Borrowed: State holds the reference, so callers must not unref it.
GDBusConnection* FakeWatcher::connection() const { return state_->connection; }

// Blocks the calling thread until the item answers. A property that is neither a string nor an
// object path gives an empty text, not an error.
Result<std::string> item_property(GDBusConnection* connection, const RegisteredItem& item,
                                  const std::string& property) {
  // An item registers either its object path or its bus name (then the path is the default).
  std::string path = item.object_path.starts_with('/') ? item.object_path : "/StatusNotifierItem";
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, item.bus_name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(take_error(error));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

Result<std::string> menu_path(GDBusConnection* connection, const RegisteredItem& item) {
  return item_property(connection, item, "Menu");
}

namespace {

// Lookups that find no value of the wanted type leave the MenuEntry defaults alone, so an item
// that sends no "visible" or "enabled" counts as both. The "&s" texts point into `properties` and
// are copied before it is released.
MenuEntry read_entry(GVariant* node) {
  MenuEntry entry;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &entry.id, &properties, &children);
  const gchar* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
  if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
  gboolean flag = TRUE;
  if (g_variant_lookup(properties, "visible", "b", &flag)) entry.visible = flag;
  if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
  g_variant_unref(properties);
  g_variant_unref(children);
  return entry;
}

}  // namespace

// Returns an empty list, not an error, when the root has no children yet; exported_menu relies on
// that to keep trying.
Result<std::vector<MenuEntry>> menu_layout(GDBusConnection* connection, const std::string& bus_name,
                                           const std::string& menu_object) {
  GError* error = nullptr;
  const gchar* no_properties[] = {nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      connection, bus_name.c_str(), menu_object.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(take_error(error));
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  // The root is the triple (id, properties, children), so index 2 is the child array. Its elements
  // are variants, hence the unboxing in the loop before read_entry can unpack the triple inside.
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuEntry> entries;
  for (gsize index = 0; index < g_variant_n_children(children); ++index) {
    GVariant* boxed = g_variant_get_child_value(children, index);
    GVariant* node = g_variant_get_variant(boxed);
    entries.push_back(read_entry(node));
    g_variant_unref(node);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

// Tries at least once and looks at the clock only after a failed try, so a slow call can overrun
// `timeout`. It sleeps without turning the main loop: for a tray of this process, call it through
// while_pumping.
Result<ExportedMenu> exported_menu(GDBusConnection* connection, const RegisteredItem& item,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto path = menu_path(connection, item);
    // Starts out as the failure to read the path, so that this message is the one returned at the
    // deadline if no layout could be requested.
    Result<std::vector<MenuEntry>> entries = fail(path ? "" : path.error());
    if (path) entries = menu_layout(connection, item.bus_name, *path);
    if (entries && !entries->empty()) return ExportedMenu{*path, *entries};
    if (std::chrono::steady_clock::now() > deadline) {
      return fail(entries ? "the menu stayed empty" : entries.error());
    }
    std::this_thread::sleep_for(20ms);
  }
}

Result<void> click_menu_entry(GDBusConnection* connection, const std::string& bus_name,
                              const std::string& menu_object, int32_t id) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, bus_name.c_str(), menu_object.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(take_error(error));
  g_variant_unref(reply);
  return {};
}

TempDir::TempDir() {
  const char* root = std::getenv("KAVRO_TEST_ROOT");
  std::string pattern = std::string(root != nullptr ? root : "/tmp") + "/tray-XXXXXX";
  // mkdtemp replaces the six X's inside `pattern` itself, so afterwards it holds the real path,
  // such as /tmp/tray-a1B2c3.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace kavro::testing

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "db/db.hpp"
#include "tray/tray.hpp"

namespace kavro::testing {

// The static runs gtk_init_check once; later calls reuse its answer, so without a display each
// call throws.
void ensure_gtk() {
  static const bool initialised = gtk_init_check(nullptr, nullptr);
  if (!initialised) throw std::runtime_error("no display for GTK");
  // AppIndicator keeps the shared session connection after its last indicator is gone; our
  // reference keeps that connection alive while the tests build one tray after another.
  static GDBusConnection* const session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session == nullptr) throw std::runtime_error("no session bus");
}

// Gives 0 while the widget has no GdkWindow, that is, before it is realized.
unsigned long x_window_id(void* gtk_window) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  return window != nullptr ? gdk_x11_window_get_xid(window) : 0;
}

FakeWatcher& shared_watcher() {
  // Never destroyed: trays built by the tests stay registered with it until the process ends.
  static FakeWatcher* watcher = new FakeWatcher();
  return *watcher;
}

// dir_ is built before this body runs, so its path is ready. The reset comes first so that init_db
// does not meet a database left by an earlier test.
Storage::Storage() {
  db::reset_db_for_tests();
  std::filesystem::create_directories(dir_.path() + "/data");
  if (auto opened = db::init_db(dir_.path() + "/data"); !opened) {
    throw std::runtime_error("init_db: " + opened.error());
  }
}

// The body runs before dir_ is destroyed, so the database is reset before its folder is deleted.
Storage::~Storage() { db::reset_db_for_tests(); }

// Reads the settings, changes one field and writes them back, so the other settings keep their
// stored values.
void Storage::set_language(const std::string& language) {
  auto settings = db::get_settings();
  if (!settings) throw std::runtime_error("get_settings: " + settings.error());
  settings->language = language;
  if (auto saved = db::update_settings(*settings); !saved) {
    throw std::runtime_error("update_settings: " + saved.error());
  }
}

// With `create` false the folder is watched but absent on disk. A disabled folder is added first
// and then switched off by its new id. Failures throw, which fails the test at the setup step.
std::string Storage::add_folder(const std::string& name, const std::string& mode, bool enabled,
                                bool create) {
  std::string path = root() + "/" + name;
  if (create) std::filesystem::create_directories(path);
  auto id = db::add_watched_folder(path, mode);
  if (!id) throw std::runtime_error("add_watched_folder: " + id.error());
  if (!enabled) {
    auto disabled = db::with_connection([&](db::Connection& connection) -> Result<int64_t> {
      auto statement = connection.prepare("UPDATE watched_folders SET enabled=0 WHERE id=?1");
      if (!statement) return fail(statement.error());
      if (auto bound = statement->bind(1, *id); !bound) return fail(bound.error());
      return statement->run();
    });
    if (!disabled) throw std::runtime_error("disable folder: " + disabled.error());
  }
  return path;
}

void Storage::add_rule(const std::string& name, const std::string& extension,
                       const std::string& destination) {
  db::Rule rule;
  rule.name = name;
  rule.priority = 1;
  rule.extensions = {extension};
  rule.destination = destination;
  if (auto id = db::add_rule(rule); !id) throw std::runtime_error("add_rule: " + id.error());
}

// Works on a copy of the watcher's list and keeps registration order, so back() is the newest
// item.
std::vector<RegisteredItem> items_of(const std::string& bus_name) {
  std::vector<RegisteredItem> found;
  for (auto& item : shared_watcher().items()) {
    if (item.bus_name == bus_name) found.push_back(item);
  }
  return found;
}

std::vector<RegisteredItem> items_not_of(const std::string& bus_name) {
  std::vector<RegisteredItem> found;
  for (auto& item : shared_watcher().items()) {
    if (item.bus_name != bus_name) found.push_back(item);
  }
  return found;
}

// Drops only the reference taken here. The result is empty without a session bus, and then
// items_not_of returns the items of all connections.
std::string own_bus_name() {
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session == nullptr) return {};
  std::string name = g_dbus_connection_get_unique_name(session);
  g_object_unref(session);
  return name;
}

std::optional<RegisteredItem> item_named(const std::string& bus_name, const std::string& name) {
  for (const RegisteredItem& item : items_of(bus_name)) {
    // The added slash makes the whole last segment match: "tray1" finds "/a/tray1" but not
    // "/a/mytray1".
    if (item.object_path.ends_with("/" + name)) return item;
  }
  return std::nullopt;
}

// Three attempts of up to 10 seconds each; the reset runs before the second and third only. A
// `build` that returns false ends it at once, since only a missing registration is retried. The
// indicator name is read again after each build.
std::optional<RegisteredItem> build_registered_tray(const std::function<bool()>& build) {
  const std::string own = own_bus_name();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) tray::reset_tray_for_tests();
    if (!build()) return std::nullopt;
    const std::string name = tray::indicator_name_for_tests();
    if (pump_until([&] { return item_named(own, name).has_value(); }, std::chrono::seconds(10))) {
      return item_named(own, name);
    }
  }
  return std::nullopt;
}

}  // namespace kavro::testing
