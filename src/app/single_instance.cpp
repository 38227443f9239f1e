#include "app/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

namespace kavro::app {
namespace {

constexpr char kIntrospection[] =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg type='as' name='arguments' direction='in'/>"
    "      <arg type='s' name='working_directory' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// DBUS_NAME_FLAG_DO_NOT_QUEUE; the replacement flags are never set.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

struct Service {
  GDBusConnection* bus = nullptr;
  SecondInstanceCallback callback;
};

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Only a process of our own user may hand over; the session bus normally guarantees it, but the
// check keeps a shared or misconfigured bus from letting others drive the windows.
bool caller_is_our_user(GDBusConnection* bus, const char* sender) {
  if (sender == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  guint32 uid = 0;
  g_variant_get(reply, "(u)", &uid);
  g_variant_unref(reply);
  return uid == getuid();
}

void on_method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (g_strcmp0(method, "ExecuteCallback") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
    return;
  }
  if (!caller_is_our_user(bus, sender)) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.AccessDenied", "Only the same user may hand over");
    return;
  }
  std::vector<std::string> arguments;
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  for (const gchar* argument = nullptr; g_variant_iter_next(iter, "&s", &argument);)
    arguments.emplace_back(argument);
  g_variant_iter_free(iter);
  const std::string working_directory = cwd ? cwd : "";
  // The second launch may end as soon as it has been heard.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  try {
    if (service->callback) service->callback(arguments, working_directory);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[single-instance] hand-over failed: %s\n", error.what());
  } catch (...) {
  }
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {nullptr}};

// Exports the hand-over object on a thread of its own, so that a later launch is answered even
// while the main loop is busy with a long clean. The thread runs until the process ends.
bool export_on_service_thread(Service* service, const std::string& object_path) {
  std::promise<bool> exported;
  auto ready = exported.get_future();
  std::thread([service, object_path, &exported] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    guint id = 0;
    if (node != nullptr) {
      id = g_dbus_connection_register_object(service->bus, object_path.c_str(), node->interfaces[0],
                                             &kVTable, service, nullptr, &error);
      g_dbus_node_info_unref(node);
    }
    if (id == 0) {
      std::fprintf(stderr, "[single-instance] cannot export the hand-over object: %s\n",
                   error_text(error).c_str());
      exported.set_value(false);
      return;
    }
    exported.set_value(true);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
  return ready.get();
}

// One atomic request: DO_NOT_QUEUE and no replacement flags. Answers the bus's reply code, or 0
// when the request itself failed.
guint32 request_name(GDBusConnection* bus, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "[single-instance] cannot request %s: %s\n", name.c_str(),
                 error_text(error).c_str());
    return 0;
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return code;
}

void call_running_instance(GDBusConnection* bus, const std::string& name,
                           const std::string& object_path, std::chrono::milliseconds timeout) {
  // The command line is never acted on; the running instance receives an empty list.
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("as"));
  gchar* cwd = g_get_current_dir();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name.c_str(), object_path.c_str(), kSingleInstanceInterface, "ExecuteCallback",
      g_variant_new("(ass)", &arguments, cwd), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<gint>(timeout.count()), nullptr, &error);
  g_free(cwd);
  if (reply == nullptr) {
    std::fprintf(stderr, "[single-instance] the running instance did not answer: %s\n",
                 error_text(error).c_str());
    return;
  }
  g_variant_unref(reply);
}

}  // namespace

std::string single_instance_bus_name(const std::string& identifier) {
  return identifier + ".SingleInstance";
}

std::string single_instance_object_path(const std::string& identifier) {
  std::string path = "/" + identifier + "/SingleInstance";
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

InstanceRole claim_single_instance(const std::string& identifier, SecondInstanceCallback callback,
                                   std::chrono::milliseconds call_timeout) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "[single-instance] no session bus: %s\n", error_text(error).c_str());
    return InstanceRole::kAlone;
  }
  const std::string name = single_instance_bus_name(identifier);
  const std::string object_path = single_instance_object_path(identifier);
  // Kept for the whole run: the hand-over thread serves it until the process ends.
  auto* service = new Service{bus, std::move(callback)};
  if (!export_on_service_thread(service, object_path)) return InstanceRole::kAlone;
  const guint32 code = request_name(bus, name);
  if (code == kPrimaryOwner || code == kAlreadyOwner) return InstanceRole::kFirst;
  if (code == 0) return InstanceRole::kAlone;
  call_running_instance(bus, name, object_path, call_timeout);
  return InstanceRole::kSecond;
}

}  // namespace kavro::app
