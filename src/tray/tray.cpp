#include "tray/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app_context.hpp"
#include "db/db.hpp"
#include "i18n/tray_i18n.hpp"
#include "rules/rules.hpp"
#include "shell/shell.hpp"
#include "util/fs.hpp"

namespace kavro::tray {

struct TrayIcon::Impl {
  std::string id;
  AppHandle* handle = nullptr;
  std::string tooltip;
  std::string icon_path;
  GtkWidget* menu = nullptr;  // our own reference, taken with g_object_ref_sink
  AppIndicator* indicator = nullptr;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;
const std::string& TrayIcon::id() const { return impl_->id; }
AppHandle& TrayIcon::handle() const { return *impl_->handle; }
const std::string& TrayIcon::tooltip() const { return impl_->tooltip; }
void TrayIcon::set_tooltip(const std::string& text) { impl_->tooltip = text; }
const std::string& TrayIcon::icon_path() const { return impl_->icon_path; }

namespace {

constexpr const char* kItemIdKey = "kavro-item-id";

// The one tray icon of the process. Deliberately never freed: it lives until the process ends,
// and Quit ends the process without running destructors.
TrayIcon*& kept_tray() {
  static TrayIcon* tray = nullptr;
  return tray;
}

// Every window the tray opens, with the text key of its title.
struct WindowRow {
  WindowOptions options;
  std::string_view title_key;
};

WindowRow popup_row() {
  WindowOptions options;
  options.label = "popup";
  options.url = "/#/popup";
  options.width = 300;
  options.height = 420;
  options.decorated = false;
  options.always_on_top = true;
  options.skip_taskbar = true;
  return {options, "popup_title"};
}

WindowRow settings_row() {
  WindowOptions options;
  options.label = "settings";
  options.url = "/#/settings";
  options.width = 900;
  options.height = 650;
  options.min_width = 700;
  options.min_height = 500;
  return {options, "settings_title"};
}

void show_and_focus(AppHandle& handle, const std::string& label) {
  handle.show_window(label);
  handle.focus_window(label);
}

void open_window(AppHandle& handle, WindowRow row) {
  auto i18n = i18n::TrayI18n::create(tray_lang());
  const std::string& label = row.options.label;
  if (handle.window_exists(label)) {
    show_and_focus(handle, label);
    return;
  }
  // Only the real shell can create windows; any other handle has none to create.
  auto* desktop = dynamic_cast<shell::Shell*>(&handle);
  if (desktop == nullptr) return;
  row.options.title = std::string(i18n.get(row.title_key));
  if (!desktop->create_window(row.options)) return;
  show_and_focus(handle, label);
}

// GLib calls this for a menu item; no exception may leave it.
void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (impl == nullptr || id == nullptr) return;
  try {
    handle_menu_event(*impl->handle, id);
  } catch (...) {
    // A failing menu action is silent, like every tray failure but set-up.
  }
}

// A menu item with its id, its text (no mnemonic, no accelerator) and our own reference.
Result<GtkWidget*> make_item(TrayIcon::Impl& impl, std::string_view id, std::string_view text) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  if (item == nullptr) return fail("Failed to create menu item " + std::string(id));
  g_object_ref_sink(item);
  g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strndup(id.data(), id.size()), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), &impl);
  return item;
}

// Holds our references to the menu's pieces until the menu holds its own.
struct Pieces {
  std::vector<GtkWidget*> widgets;
  Pieces() = default;
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;
  ~Pieces() {
    for (GtkWidget* widget : widgets) g_object_unref(widget);
  }
};

Result<void> build_menu(TrayIcon::Impl& impl, const i18n::TrayI18n& texts) {
  Pieces pieces;
  // Created in the order quit, settings, clean, separator; shown clean, settings, -, quit.
  for (auto [id, key] : {std::pair{kQuitItem, "quit"}, std::pair{kSettingsItem, "settings"},
                         std::pair{kCleanItem, "clean_now"}}) {
    auto item = make_item(impl, id, texts.get(key));
    if (!item) return fail(item.error());
    pieces.widgets.push_back(*item);
  }
  GtkWidget* separator = gtk_separator_menu_item_new();
  if (separator == nullptr) return fail("Failed to create menu separator");
  pieces.widgets.push_back(g_object_ref_sink(separator));
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("Failed to create menu");
  impl.menu = GTK_WIDGET(g_object_ref_sink(menu));
  for (std::size_t index : {2U, 1U, 3U, 0U}) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), pieces.widgets[index]);
  }
  gtk_widget_show_all(menu);
  return {};
}

// The default window icon as a file, when the shell has one: an AppIndicator loads its image
// by name from a folder.
std::string icon_file(AppHandle& handle) {
  auto* desktop = dynamic_cast<shell::Shell*>(&handle);
  if (desktop == nullptr || desktop->context().default_icon.rgba.empty()) return {};
  auto path = desktop->tray_icon_path();
  return path ? *path : std::string();
}

// The panel knows an indicator by this name (and exports it under it on D-Bus), so it names
// the application; "tray" stays the identifier the program finds its icon by.
std::string& current_indicator_name() {
  static std::string name = "kavro";
  return name;
}

std::string indicator_name() {
#ifdef KAVRO_TEST_HOOKS
  // Tests build one tray after another in one process. The library keeps a dropped indicator
  // exported while its own D-Bus calls are pending (and for good when one was cut short), so
  // every later tray gets an item path of its own.
  static int built = 0;
  if (++built > 1) current_indicator_name() = "kavro" + std::to_string(built);
#endif
  return current_indicator_name();
}

Result<void> build_indicator(TrayIcon::Impl& impl) {
  std::filesystem::path icon(impl.icon_path);
  std::string name = impl.icon_path.empty() ? std::string() : icon.stem().string();
  std::string folder = impl.icon_path.empty() ? std::string() : icon.parent_path().string();
  impl.indicator = app_indicator_new_with_path(indicator_name().c_str(), name.c_str(),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                               folder.empty() ? nullptr : folder.c_str());
  if (impl.indicator == nullptr) return fail("Failed to create tray icon");
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// The shell calls this on the main loop for every tooltip change; before the tray exists there
// is nothing to change.
void apply_tooltip(const std::string& text) {
  if (TrayIcon* tray = find_tray(kTrayId)) tray->set_tooltip(text);
}

[[noreturn]] void quit_process() {
  // Engine threads are still running; ending the process here keeps their destructors (and a
  // std::terminate on a joinable thread) from running. Ending here rather than after the main
  // loop also keeps a Quit from waiting behind a backlog of posted work. A cross-device copy in
  // flight is given up (its temporary file removed, its source left in place), then the
  // checkpoint, so kavro.db alone holds everything; its answer does not change the status.
  util::abandon_copies_in_flight();
  (void)db::checkpoint_for_exit();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

std::string fill_count(std::string_view text, std::size_t count) {
  const std::string number = std::to_string(count);
  std::string filled;
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, 2) == "{}") {
      filled += number;
      at += 2;
    } else {
      filled += text[at++];
    }
  }
  return filled;
}

std::string tray_lang() {
  auto settings = db::get_settings();
  return settings ? settings->language : std::string("en");
}

Result<void> setup_tray(AppHandle& handle, const std::string& language) {
  if (kept_tray() != nullptr) return fail("Tray icon already exists");
  auto texts = i18n::TrayI18n::create(language);
  auto impl = std::make_unique<TrayIcon::Impl>();
  impl->id = std::string(kTrayId);
  impl->handle = &handle;
  impl->tooltip = std::string(texts.get("tooltip"));
  if (auto menu = build_menu(*impl, texts); !menu) return menu;
  impl->icon_path = icon_file(handle);
  if (auto indicator = build_indicator(*impl); !indicator) return indicator;
  kept_tray() = new TrayIcon(std::move(impl));
  if (auto* desktop = dynamic_cast<shell::Shell*>(&handle)) {
    desktop->set_tooltip_handler(apply_tooltip);
  }
  return {};
}

TrayIcon* find_tray(std::string_view id) {
  TrayIcon* tray = kept_tray();
  return tray != nullptr && tray->id() == id ? tray : nullptr;
}

Result<void> perform_clean(AppHandle& handle) {
  auto texts = i18n::TrayI18n::create(tray_lang());
  auto folders = db::get_watched_folders();
  if (!folders) return fail(folders.error());
  std::size_t organized = 0;
  for (const auto& folder : *folders) {
    if (!folder.enabled || folder.mode == "paused") continue;
    // A folder that cannot be scanned is skipped; the others still get cleaned.
    if (auto moved = rules::manual_scan_folder(folder.path)) organized += moved->size();
  }
  if (organized > 0) {
    const nlohmann::json message = fill_count(texts.get("organized"), organized);
    handle.emit("show-notification", message.dump());
  }
  return {};
}

void show_popup_window(AppHandle& handle) { open_window(handle, popup_row()); }

void show_settings_window(AppHandle& handle) { open_window(handle, settings_row()); }

void update_tray_tooltip(AppHandle& handle, std::size_t waiting) {
  // Called on the thread that reads the folders' events, which must never wait for the
  // program's connection: the language comes from the connection that does not wait.
  auto settings = db::settings_without_waiting();
  auto texts = i18n::TrayI18n::create(settings ? settings->language : std::string("en"));
  std::string text;
  if (waiting == 0) {
    text = std::string(texts.get("tooltip"));
  } else {
    text = fill_count(texts.get(waiting == 1 ? "tooltip_one_pending" : "tooltip_many_pending"),
                      waiting);
  }
  // The shell carries the change out on the main loop; no caller waits for it.
  handle.set_tray_tooltip(text);
}

void handle_menu_event(AppHandle& handle, std::string_view id) {
  if (id == kCleanItem) {
    (void)perform_clean(handle);
  } else if (id == kSettingsItem) {
    show_settings_window(handle);
  } else if (id == kQuitItem) {
    quit_process();
  }
}

void handle_tray_click(TrayIcon& tray, const TrayIconEvent& event) {
  // The button state is not looked at: on a tray that reports press and release, both open it.
  if (event.kind == TrayEventKind::kClick && event.button == MouseButton::kLeft) {
    show_popup_window(tray.handle());
  }
}

#ifdef KAVRO_TEST_HOOKS
std::string indicator_name_for_tests() { return current_indicator_name(); }

void reset_tray_for_tests() {
  delete kept_tray();
  kept_tray() = nullptr;
}
#endif

}  // namespace kavro::tray
