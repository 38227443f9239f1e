#pragma once
// Desktop helpers for the tray suite: a fake StatusNotifierWatcher on the private session bus
// (so an AppIndicator exports its item and menu), a com.canonical.dbusmenu client, and waiting
// on conditions while the GLib main loop of the test thread keeps turning.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace kavro::testing {

using namespace std::chrono_literals;

// Turns the default main context until `done` holds or `timeout` passed; answers `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);

// Runs `work` on a thread of its own while this thread keeps turning the main loop, so a call
// that the main loop must answer (an AppIndicator's menu lives there) cannot block it.
template <typename Work>
auto while_pumping(Work work) -> decltype(work()) {
  auto result = std::async(std::launch::async, std::move(work));
  pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 60s);
  return result.get();
}

// An item that called RegisterStatusNotifierItem.
struct RegisteredItem {
  std::string bus_name;
  std::string object_path;
};

// Owns org.kde.StatusNotifierWatcher on a private connection served by its own thread, and
// reports a host as registered so indicators export themselves over D-Bus.
class FakeWatcher {
 public:
  FakeWatcher();
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  // True once the name is owned.
  bool ready() const;
  std::vector<RegisteredItem> items() const;
  // The connection for client calls; usable from any thread.
  GDBusConnection* connection() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// One entry of a dbusmenu layout (children of the root only; our menu is flat).
struct MenuEntry {
  int32_t id = 0;
  std::string label;
  std::string type;  // "separator" or empty
  bool visible = true;
  bool enabled = true;
};

// A text (or object path) property of the item's org.kde.StatusNotifierItem.
Result<std::string> item_property(GDBusConnection* connection, const RegisteredItem& item,
                                  const std::string& property);
// The menu object path an item announces in its "Menu" property.
Result<std::string> menu_path(GDBusConnection* connection, const RegisteredItem& item);
// GetLayout(0, -1, []) of the menu, its root's children in order.
Result<std::vector<MenuEntry>> menu_layout(GDBusConnection* connection, const std::string& bus_name,
                                           const std::string& menu_object);
// The menu of an item once it is exported (an indicator may register before its menu is out);
// retries until `timeout`, from the calling thread.
struct ExportedMenu {
  std::string path;
  std::vector<MenuEntry> entries;
};
Result<ExportedMenu> exported_menu(GDBusConnection* connection, const RegisteredItem& item,
                                   std::chrono::milliseconds timeout = 20s);
// Event(id, "clicked", 0, 0).
Result<void> click_menu_entry(GDBusConnection* connection, const std::string& bus_name,
                              const std::string& menu_object, int32_t id);

// A fresh folder under the suite's temporary root, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);

}  // namespace kavro::testing

namespace kavro::testing {

// GTK initialised once for the suite, and the one fake watcher every tray registers with.
void ensure_gtk();
// The X window of a realized GTK window (xprop reads its properties by this id).
unsigned long x_window_id(void* gtk_window);
FakeWatcher& shared_watcher();

// A fresh kavro.db in a temporary folder for one test; closed again at the end.
class Storage {
 public:
  Storage();
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const std::string& root() const { return dir_.path(); }
  void set_language(const std::string& language);
  // A watched folder at root()/`name` (created unless `create` is false).
  std::string add_folder(const std::string& name, const std::string& mode, bool enabled = true,
                         bool create = true);
  // A rule moving files with `extension` into the folder `destination` beside them.
  void add_rule(const std::string& name, const std::string& extension,
                const std::string& destination);

 private:
  TempDir dir_;
};

// The items the watcher got from the connection `bus_name`, or from every other connection.
std::vector<RegisteredItem> items_of(const std::string& bus_name);
std::vector<RegisteredItem> items_not_of(const std::string& bus_name);
// The item `bus_name` registered under the object path ending in "/<name>", once it has.
std::optional<RegisteredItem> item_named(const std::string& bus_name, const std::string& name);

// Builds the tray with `build` and answers its registered item. Under load the indicator library
// occasionally loses a race with its own bus connection and never registers (a GLib critical
// about g_dbus_proxy_new); that start-up is not what the tests check, so such a tray is dropped
// and built again (twice at most).
std::optional<RegisteredItem> build_registered_tray(const std::function<bool()>& build);
// This process's unique name on the shared session connection, which AppIndicator uses.
std::string own_bus_name();

}  // namespace kavro::testing
