/*
 * Runs a benchmarked program inside a throwaway user home and a private desktop, then reads its
 * behaviour from the kernel and the X server. A Desktop comes up in order, Xvfb, then the session
 * bus, then a watcher served on its own thread, then dunst, and the first of the first three to
 * fail leaves its reason in failure_ and skips the rest. UserWorld lays the desktop's variables
 * over its own folders, and Child spawns a program with the resulting list. The bus thread and the
 * callers share Desktop::State, whose mutex guards the registered items. The readings parse /proc
 * afresh on each call, so a process that vanishes midway mostly contributes zeros rather than an
 * error.
 */
#include "support/desktop.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

extern char** environ;

namespace kavro::bench {

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string program_path() {
  // An empty variable counts as unset. The last fallback is a bare name, which posix_spawnp in
  // Child looks up in PATH.
  if (const char* given = std::getenv("KAVRO_PROGRAM"); given != nullptr && *given != '\0')
    return given;
#ifdef KAVRO_PROGRAM_PATH
  return KAVRO_PROGRAM_PATH;
#else
  return "kavro";
#endif
}

// The condition is tested before the clock, so it runs at least once even with a zero deadline,
// and once more after the last sleep. A slow condition is not interrupted, so the call can outlast
// the deadline.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// ---- UserWorld -------------------------------------------------------------------------------

UserWorld::UserWorld() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the X's in place, so the pattern has to be a writable string and holds the
  // real folder name afterwards.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kavro-bench-XXXXXX";
  root_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  for (const char* sub : {"home/Downloads", "data", "config", "cache", "state", "runtime"})
    std::filesystem::create_directories(root_ + "/" + sub);
  ::chmod((root_ + "/runtime").c_str(), 0700);
}

UserWorld::~UserWorld() {
  std::error_code ignored;
  // An empty root_ means mkdtemp failed and there is no folder to remove. The error code overload
  // keeps a failed removal from throwing out of the destructor.
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> UserWorld::environment(const std::vector<std::string>& desktop) const {
  // Keyed by name so that each variable appears once and a later put replaces an earlier one:
  // inherited values first, then this world's folders, then the desktop's entries. Splitting at
  // the first '=' keeps values that contain one, so "A=b=c" gives A the value "b=c".
  std::map<std::string, std::string> values;
  auto put = [&](const std::string& entry) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) values[entry.substr(0, equals)] = entry.substr(equals + 1);
  };
  for (char** entry = environ; *entry != nullptr; ++entry) put(*entry);
  // An inherited value would point downloads at a folder outside this temporary home.
  values.erase("XDG_DOWNLOAD_DIR");
  values["HOME"] = home();
  values["XDG_DATA_HOME"] = root_ + "/data";
  values["XDG_CONFIG_HOME"] = root_ + "/config";
  values["XDG_CACHE_HOME"] = root_ + "/cache";
  values["XDG_STATE_HOME"] = root_ + "/state";
  values["XDG_RUNTIME_DIR"] = root_ + "/runtime";
  values["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
  values["XDG_CONFIG_DIRS"] = "/etc/xdg";
  // Applied last, so an entry given here wins even over HOME and the XDG folders set above.
  for (const auto& entry : desktop) put(entry);
  std::vector<std::string> list;
  for (const auto& [name, value] : values) list.push_back(name + "=" + value);
  return list;
}

// ---- Child -----------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& output, int pass_fd) {
  // posix_spawnp wants arrays of mutable char pointers ending in null. The pointers refer into
  // these copies, so neither vector may grow or go away before the spawn. argv needs at least one
  // element, since args[0] is the program to run.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  std::vector<std::string> env = environment;
  std::vector<char*> env_pointers;
  for (auto& entry : env) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string sink = output.empty() ? "/dev/null" : output;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, sink.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of stdout: stderr then shares the same open file and offset, so the two
  // streams interleave instead of overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The child's fd 3 is the pipe it reports on (Xvfb's display, the bus's address).
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  // A non-empty list replaces the whole environment; nothing is merged in from this process.
  char* const* envp = environment.empty() ? environ : env_pointers.data();
  // A failed spawn is reported through the return value. Setting pid_ to -1 makes started() false
  // and ended() true, so stop() and the destructor do nothing.
  if (posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(), envp) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// Polls without blocking, and reaps the process when it has finished. waitpid can report an end
// only once, so the result is kept in ended_ and later calls do not ask again. status_ becomes the
// exit code, for example 3 after exit(3), or -1 when a signal ended the process.
bool Child::ended() {
  if (ended_ || pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return ended_;
}

void Child::stop(int signal, std::chrono::milliseconds deadline) {
  // This check keeps kill() from being reached with a pid of -1, which would signal every process
  // this user may signal, or with a pid that was already reaped and may since belong to another
  // process.
  if (ended()) return;
  ::kill(pid_, signal);
  // Polling through ended() also reaps the child, so a child that obeys the signal leaves its exit
  // status in status_.
  if (wait_for([&] { return ended(); }, deadline)) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this waits without a limit for the reaping. The status is not
  // stored and exit_status() stays -1.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ended_ = true;
}

Child::~Child() { stop(SIGKILL, std::chrono::seconds(5)); }

// ---- Desktop ---------------------------------------------------------------------------------

namespace {

// Reads one line from `fd` within `deadline`.
std::string read_line(int fd, std::chrono::milliseconds deadline) {
  std::string line;
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    pollfd ready{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop notice the deadline while the writer stays silent.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char c = 0;
    // One byte at a time, so nothing beyond the newline is taken from the pipe. End of file or an
    // error ends the loop early and returns what has arrived, which is an empty string if the
    // writer died before reporting.
    const ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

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

constexpr int kCallTimeoutMs = 10000;

// Takes ownership of the error and frees it, so the caller must not touch the pointer afterwards.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown D-Bus error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

struct RegisteredItem {
  std::string bus_name;
  std::string object_path;
};

// Shared between the thread that serves the bus and the threads that call Desktop. `items` is read
// and written under the mutex. `connection` is set by the serving thread before it fulfils the
// promise the constructor waits on, so later readers need no lock for it.
struct Desktop::State {
  mutable std::mutex mutex;
  std::vector<RegisteredItem> items;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  std::thread thread;
  std::string failure;

  ~State() {
    if (connection != nullptr) g_object_unref(connection);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

namespace {

// Runs on the serving thread for each call to the watcher. The item is stored under the sender's
// unique bus name, together with the string it passed, which may be an object path or a bus name;
// the callers that use it sort that out.
void on_method(GDBusConnection* connection, const gchar* sender, const gchar* object_path,
               const gchar* interface_name, const gchar* method_name, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<Desktop::State*>(data);
  if (g_strcmp0(method_name, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    {
      // Held only for the push, so that no D-Bus call is made with the lock taken.
      std::lock_guard lock(state->mutex);
      state->items.push_back({sender, service});
    }
    // The signal carries the name and path run together: sender ":1.7" with "/Item" is announced
    // as ":1.7/Item".
    const std::string announced = std::string(sender) + service;
    g_dbus_connection_emit_signal(connection, nullptr, object_path, interface_name,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", announced.c_str()), nullptr);
  }
  // Both methods return nothing, so a null value serves as the empty reply. Host registrations
  // come straight here and are not recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* property_name, GError**, gpointer data) {
  auto* state = static_cast<Desktop::State*>(data);
  // Answering true without any host having registered is what makes items believe that a tray is
  // there to show them.
  if (g_strcmp0(property_name, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property_name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The remaining declared property is the item list, so whatever is not matched above ends up
  // here. Names are joined as in the registration signal.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(state->mutex);
  for (const auto& item : state->items) {
    const std::string name = item.bus_name + item.object_path;
    g_variant_builder_add(&builder, "s", name.c_str());
  }
  return g_variant_builder_end(&builder);
}

// There is no setter because the interface declares its properties read-only.
const GDBusInterfaceVTable kWatcherVTable = {on_method, on_property, nullptr, {}};

// Connects to the bus, exports the watcher object and then asks for its well-known name; returns
// an empty string on success, else the error text. Must run with state.context pushed as the
// thread's default, because GDBus dispatches calls to the exported object on the context that was
// the default at registration.
std::string serve_watcher(Desktop::State& state, const std::string& address) {
  GError* error = nullptr;
  // A private connection rather than the process-wide one. The message bus flag makes GDBus do the
  // initial Hello handshake, without which the bus gives it no unique name and accepts no other
  // calls.
  state.connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (state.connection == nullptr) return take_error(error);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (info == nullptr) return take_error(error);
  const guint id = g_dbus_connection_register_object(state.connection, "/StatusNotifierWatcher",
                                                     info->interfaces[0], &kWatcherVTable, &state,
                                                     nullptr, &error);
  g_dbus_node_info_unref(info);
  if (id == 0) return take_error(error);
  // Requested after the object is registered, so a program that sees the name appear finds the
  // object already answering.
  GVariant* reply = g_dbus_connection_call_sync(
      state.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4U),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return take_error(error);
  g_variant_unref(reply);
  return "";
}

// A failed call counts as "no owner", which lets the constructor simply poll this until the name
// appears.
bool name_has_owner(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

Desktop::Desktop() : state_(std::make_shared<State>()) {
  int display_pipe[2];
  // Close-on-exec keeps the pipe ends out of spawned programs, apart from the copy Child makes as
  // descriptor 3.
  if (::pipe2(display_pipe, O_CLOEXEC) != 0) {
    failure_ = "pipe";
    return;
  }
  xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen",
                                                           "0", "1280x1024x24", "-nolisten", "tcp"},
                                  std::vector<std::string>{}, "", display_pipe[1]);
  ::close(display_pipe[1]);
  // Our own copy of the write end has to be closed by now: with it open, an Xvfb that died would
  // never produce end of file and this would sit out the full 20 seconds.
  const std::string display = read_line(display_pipe[0], std::chrono::seconds(20));
  ::close(display_pipe[0]);
  if (!xvfb_->started() || display.empty()) {
    failure_ = "Xvfb did not start";
    return;
  }
  // Xvfb reports only the number, so "99" becomes the display ":99".
  display_ = ":" + display;

  int bus_pipe[2];
  if (::pipe2(bus_pipe, O_CLOEXEC) != 0) {
    failure_ = "pipe";
    return;
  }
  bus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                          "--nopidfile", "--print-address=3"},
                                 std::vector<std::string>{}, "", bus_pipe[1]);
  ::close(bus_pipe[1]);
  bus_address_ = read_line(bus_pipe[0], std::chrono::seconds(20));
  ::close(bus_pipe[0]);
  if (!bus_->started() || bus_address_.empty()) {
    failure_ = "the session bus did not start";
    return;
  }

  // Carries the outcome of serve_watcher back from the thread. It is captured by reference, which
  // works because the constructor waits on the future before going on.
  std::promise<std::string> served;
  auto served_future = served.get_future();
  std::shared_ptr<State> state = state_;
  const std::string address = bus_address_;
  // The context is pushed before serving so that method calls and property reads are handled by
  // the loop run here. On failure the loop is not entered and the thread ends, but it remains
  // joinable, and the destructor joins it.
  state_->thread = std::thread([state, address, &served] {
    g_main_context_push_thread_default(state->context);
    const std::string failure = serve_watcher(*state, address);
    served.set_value(failure);
    if (failure.empty()) g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  });
  failure_ = served_future.get();
  if (!failure_.empty()) return;

  // The desktop's notification server; without one the program's notifications only fail.
  notifications_ = std::make_unique<Child>(
      std::vector<std::string>{"dunst"},
      std::vector<std::string>{"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                               "HOME=/tmp", "PATH=/usr/bin:/bin"});
  // Waits until dunst owns the notification name, so a notification sent right after construction
  // has a receiver. Running out of time is not a failure, and failure_ stays empty.
  if (notifications_->started()) {
    wait_for([&] { return name_has_owner(state_->connection, "org.freedesktop.Notifications"); },
             std::chrono::seconds(10));
  }
}

// Tears down in reverse: the serving thread stops before its connection is closed, and the clients
// end before the bus and the X server they use. After a constructor that gave up early, the thread
// is not joinable and the pointers not yet set are null, so those steps fall away.
Desktop::~Desktop() {
  if (state_->thread.joinable()) {
    g_main_loop_quit(state_->loop);
    state_->thread.join();
  }
  if (state_->connection != nullptr)
    g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
  notifications_.reset();
  bus_.reset();
  xvfb_.reset();
}

std::vector<std::string> Desktop::environment() const {
  return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "NO_AT_BRIDGE=1",
          "GTK_A11Y=none", "LC_ALL=C.UTF-8"};
}

// Returns a copy taken under the lock. Items are only ever added, so a program that has left the
// bus is still listed and one that registered twice appears twice.
std::vector<std::string> Desktop::tray_items() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& item : state_->items) names.push_back(item.bus_name);
  return names;
}

// Works in three calls to the item's owner: read its Menu property for the menu's object path,
// fetch the layout and find the label, then send the "clicked" event with that entry's id. The
// first call that fails ends it with the D-Bus error text.
Result<void> Desktop::click_tray_entry(const std::string& item, const std::string& label) {
  RegisteredItem found;
  {
    std::lock_guard lock(state_->mutex);
    // There is no break, so with several registrations from one bus name the latest is used.
    for (const auto& registered : state_->items)
      if (registered.bus_name == item) found = registered;
  }
  if (found.bus_name.empty()) return fail("no such tray item");
  GDBusConnection* connection = state_->connection;
  // An item may register with a bus name instead of a path; it then lives at the protocol's
  // conventional path.
  const std::string item_path =
      found.object_path.starts_with('/') ? found.object_path : "/StatusNotifierItem";
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, found.bus_name.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(take_error(error));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const std::string menu = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);

  // An empty list of names asks for all properties, and the depth of -1 for the whole tree below
  // entry 0, the root.
  const gchar* no_properties[] = {nullptr};
  reply = g_dbus_connection_call_sync(
      connection, found.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(take_error(error));
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  // A layout node is (id, properties, children), so index 2 holds the children. Only these
  // top-level entries are searched; a label inside a submenu is not found.
  GVariant* children = g_variant_get_child_value(root, 2);
  std::optional<int32_t> id;
  for (gsize index = 0; index < g_variant_n_children(children); ++index) {
    // Each child is wrapped in a variant and has to be unboxed before it can be read as a node.
    GVariant* boxed = g_variant_get_child_value(children, index);
    GVariant* node = g_variant_get_variant(boxed);
    int32_t entry_id = 0;
    GVariant* properties = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &entry_id, &properties, &grandchildren);
    const gchar* text = nullptr;
    // `text` points into `properties`, so the comparison has to come before the unref. Entries
    // without a label, such as separators, are passed over, and the last match wins if a label
    // repeats.
    if (g_variant_lookup(properties, "label", "&s", &text) && label == text) id = entry_id;
    g_variant_unref(properties);
    g_variant_unref(grandchildren);
    g_variant_unref(node);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  if (!id) return fail("no menu entry " + label);

  reply = g_dbus_connection_call_sync(
      connection, found.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0U), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(take_error(error));
  g_variant_unref(reply);
  return {};
}

Result<double> Desktop::ask_tray_item(const std::string& item, std::chrono::milliseconds deadline) {
  std::string path;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& registered : state_->items)
      if (registered.bus_name == item) path = registered.object_path;
  }
  if (path.empty()) return fail("no such tray item");
  if (!path.starts_with('/')) path = "/StatusNotifierItem";
  // The clock starts after the lookup, so waiting for the mutex is not part of the measured time.
  const auto start = Clock::now();
  GError* error = nullptr;
  // `deadline` is the D-Bus timeout: an item that stays silent longer yields an error, not a
  // figure.
  GVariant* reply = g_dbus_connection_call_sync(
      state_->connection, item.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Status"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(deadline.count()), nullptr, &error);
  const double seconds = seconds_between(start, Clock::now());
  if (reply == nullptr) return fail(take_error(error));
  g_variant_unref(reply);
  return seconds;
}

// ---- Process readings ------------------------------------------------------------------------

namespace {

// A /proc file read with plain system calls: a process that ends while it is read makes
// read() fail (ESRCH), which a stream would turn into an exception.
std::string slurp(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  std::array<char, 16384> buffer;
  // Reads until end of file because /proc files report a size of 0. On an error the text gathered
  // so far is returned.
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

// The fields of a stat file after the command name: field 3 (state) is index 0.
std::vector<std::string> stat_fields(const std::string& path) {
  const std::string text = slurp(path);
  // The command name may itself contain spaces and parentheses, so the last ')' marks its end. For
  // "42 (a) b) S 1" the fields start at "S", and field n of the file is at index n - 3.
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double cpu_of_stat(const std::string& path) {
  const auto fields = stat_fields(path);
  // Index 12 is the highest one used. A process that is gone has no fields and counts as 0
  // seconds; with 100 ticks per second, 250 user and 50 system ticks give 3.0.
  if (fields.size() < 13) return 0;
  // utime and stime are fields 14 and 15, in clock ticks.
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

double process_cpu_seconds(pid_t pid) {
  return cpu_of_stat("/proc/" + std::to_string(pid) + "/stat");
}

double thread_cpu_seconds(pid_t pid, pid_t thread) {
  return cpu_of_stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/stat");
}

// Takes one snapshot of (pid, parent) pairs and grows the set from `root` until a pass adds
// nothing. The root is included even if it has ended, and the result is in ascending pid order,
// not parent first.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = stat_fields(entry.path().string() + "/stat");
    if (fields.size() < 2) continue;
    parents.emplace_back(std::stoi(name), std::stoi(fields[1]));
  }
  std::set<pid_t> tree{root};
  // The pairs come in no useful order, so one pass may not be enough. With root 100 and pairs
  // (102, 101), (101, 100), the first pass adds 101, the second 102, and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents)
      if (tree.contains(parent) && tree.insert(pid).second) grew = true;
  }
  return {tree.begin(), tree.end()};
}

std::string process_name(pid_t pid) {
  std::string name = slurp("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

namespace {

long long llvm_pss_kib(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps"));
  long long total = 0;
  bool llvm = false;
  for (std::string line; std::getline(in, line);) {
    // Recognises a mapping's header, such as "7f10-7f20 r-xp ...". A leading hex digit is not
    // enough, since "Anonymous:" starts with one too; the dash before the first space settles it.
    // `llvm` then holds for the lines up to the next header.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(' ') > line.find('-')) {
      llvm = line.find("libLLVM") != std::string::npos;
    } else if (llvm && line.starts_with("Pss:")) {
      total += std::stoll(line.substr(4));
    }
  }
  return total;
}

// Adds the physical page of every resident page of `pid` to `pages` (from /proc/<pid>/pagemap;
// the page numbers need root, without it they read as 0 and nothing is added). Only mappings
// with resident pages are read: the web process reserves tens of GiB it never touches.
void add_resident_pages(pid_t pid, std::unordered_set<uint64_t>& pages) {
  const std::string base = "/proc/" + std::to_string(pid);
  const int pagemap = ::open((base + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return;
  const auto page_size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::istringstream in(slurp(base + "/smaps"));
  uint64_t start = 0, end = 0;
  std::vector<uint64_t> entries;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(' ') > line.find('-')) {
      start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
      end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    } else if (line.starts_with("Rss:") && std::stoll(line.substr(4)) > 0) {
      // pagemap has one 64-bit entry per virtual page, so a mapping's entries start at page number
      // times 8. With 4096-byte pages, address 0x400000 is page 1024 and its entry lies at byte
      // 8192.
      entries.resize((end - start) / page_size);
      const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
      const auto offset = static_cast<off_t>(start / page_size * sizeof(uint64_t));
      // A short read, as when the process unmaps or ends meanwhile, drops this mapping and goes on
      // to the next.
      if (::pread(pagemap, entries.data(), static_cast<size_t>(bytes), offset) != bytes) continue;
      for (uint64_t entry : entries) {
        // The low 55 bits are the frame number, but only while bit 63 says the page is present;
        // for a swapped page they describe its place in swap. The set keeps a frame mapped by
        // several processes from counting twice.
        const uint64_t frame = entry & ((1ULL << 55) - 1);
        if ((entry >> 63) != 0 && frame != 0) pages.insert(frame);
      }
    }
  }
  ::close(pagemap);
}

}  // namespace

TreeMemory tree_memory(pid_t root) {
  TreeMemory memory;
  // One set for the whole tree, so a page shared between its processes is counted once in
  // alone_mib.
  std::unordered_set<uint64_t> pages;
  for (pid_t pid : process_tree(root)) {
    add_resident_pages(pid, pages);
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    // Reset for each process, so one that ended in the meantime adds zeros instead of its
    // predecessor's figures. All values are in KiB.
    long long pss = 0, anonymous = 0, own = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Pss:")) pss = std::stoll(line.substr(4));
      if (line.starts_with("Private_Clean:")) own += std::stoll(line.substr(14));
      if (line.starts_with("Private_Dirty:")) own += std::stoll(line.substr(14));
      if (line.starts_with("Pss_Anon:")) anonymous = std::stoll(line.substr(9));
    }
    const std::string name = process_name(pid);
    ++memory.processes;
    // The kernel cuts comm to 15 characters, which is why the final "s" is absent.
    if (name.starts_with("WebKitWebProces")) ++memory.web_processes;
    memory.pss_mib += static_cast<double>(pss) / 1024.0;
    memory.private_mib += static_cast<double>(own) / 1024.0;
    memory.llvm_mib += static_cast<double>(llvm_pss_kib(pid)) / 1024.0;
    char part[160];
    std::snprintf(part, sizeof part, " %s %.0f MiB (heap %.0f MiB);", name.c_str(),
                  static_cast<double>(pss) / 1024.0, static_cast<double>(anonymous) / 1024.0);
    memory.parts += part;
  }
  // Frames times page size: 25600 pages of 4096 bytes are 100 MiB.
  memory.alone_mib = static_cast<double>(pages.size()) *
                     static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  return memory;
}

ProcessMemory process_memory(pid_t pid) {
  ProcessMemory memory;
  const std::string base = "/proc/" + std::to_string(pid);
  std::istringstream rollup(slurp(base + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    // Dirty private pages count in both figures, so written_kib never exceeds private_kib. The
    // lines are read independently, and figures of an unreadable process stay 0.
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
      memory.private_kib += std::stod(line.substr(14));
    if (line.starts_with("Private_Dirty:")) memory.written_kib += std::stod(line.substr(14));
  }
  std::istringstream status(slurp(base + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) memory.resident_kib = std::stod(line.substr(6));
    if (line.starts_with("VmHWM:")) memory.peak_resident_kib = std::stod(line.substr(6));
  }
  return memory;
}

void reset_peak_resident(pid_t pid) {
  // Writing 5 to clear_refs sets the peak back to what is resident now.
  const int fd =
      ::open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

bool window_shown(const std::string& display, const std::string& title, int width, int height) {
  // If xwininfo is absent or cannot reach the display, the output is empty and the answer is
  // false.
  const std::string command = "DISPLAY='" + display + "' xwininfo -root -tree 2>/dev/null";
  std::string tree;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
      tree.append(buffer.data(), got);
    ::pclose(pipe);
  }
  // The quotes are part of xwininfo's output, so including them matches the whole title and not a
  // longer one that contains it.
  const std::string quoted = "\"" + title + "\"";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // Title and size have to stand on the same line, the one describing that window. The search
  // continues past each hit, since several windows can share a title.
  for (size_t at = 0; (at = tree.find(quoted, at)) != std::string::npos; ++at) {
    const size_t end = tree.find('\n', at);
    if (tree.substr(at, end - at).find(size) != std::string::npos) return true;
  }
  return false;
}

bool wait_until_quiet(pid_t root, std::chrono::milliseconds span, double flat_cpu,
                      std::chrono::milliseconds deadline) {
  auto tree_cpu = [&] {
    double total = 0;
    for (pid_t pid : process_tree(root)) total += process_cpu_seconds(pid);
    return total;
  };
  const auto end = Clock::now() + deadline;
  // Pairs of time and total CPU seconds, oldest first. Quiet needs a sample at least `span` older
  // than the newest, so the answer cannot be true before `span` has passed, and a deadline shorter
  // than that gives false.
  std::vector<std::pair<Clock::time_point, double>> samples;
  while (Clock::now() < end) {
    samples.emplace_back(Clock::now(), tree_cpu());
    for (const auto& [when, cpu] : samples) {
      if (samples.back().first - when >= span) {
        if (samples.back().second - cpu < flat_cpu) return true;
      }
    }
    // Only the last span matters.
    while (samples.size() > 2 && samples.back().first - samples[1].first >= span)
      samples.erase(samples.begin());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// ---- Database --------------------------------------------------------------------------------

Result<void> prepare_database(const std::string& data_dir, bool first_run, int grace_seconds,
                              const std::function<Result<void>(db::Connection&)>& edit) {
  // Each step relies on the one before it: the folder before the file in it, and the schema before
  // the settings are updated. The first error is returned and the later steps are skipped.
  if (auto made = db::create_data_dir(data_dir); !made) return made;
  auto database = db::Database::open(data_dir + "/kavro.db");
  if (!database) return fail(database.error());
  return (*database)->with_connection([&](db::Connection& connection) -> Result<void> {
    if (auto prepared = db::prepare_schema(connection); !prepared) return prepared;
    // There is no WHERE clause: it changes the row that prepare_schema is expected to have left,
    // and does not insert one.
    auto update =
        connection.prepare("UPDATE settings SET first_run = ?1, grace_period_seconds = ?2");
    if (!update) return fail(update.error());
    (void)update->bind(1, int64_t{first_run ? 1 : 0});
    (void)update->bind(2, int64_t{grace_seconds});
    if (auto done = update->run(); !done) return fail(done.error());
    // Runs last so that it can build on, or override, the settings just written. An empty
    // function, the default, is skipped.
    if (edit) return edit(connection);
    return {};
  });
}

// ---- Figures ---------------------------------------------------------------------------------

Spread spread(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.low = values.front();
  s.high = values.back();
  const size_t middle = values.size() / 2;
  s.median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return s;
}

// With one decimal, a median of 2.5 between 1 and 10 reads "2.5 (1.0–10.0)". Text beyond the
// buffer would be cut off, not overrun it.
std::string show(const Spread& s, int decimals) {
  char text[96];
  std::snprintf(text, sizeof text, "%.*f (%.*f–%.*f)", decimals, s.median, decimals, s.low,
                decimals, s.high);
  return text;
}

}  // namespace kavro::bench
