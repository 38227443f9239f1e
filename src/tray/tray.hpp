#pragma once
// The tray icon with its menu, the tray's Clean Now, the popup and settings windows and the
// tray tooltip. No GTK header here: the engine calls update_tray_tooltip.
//
// Threading: everything runs on the main thread except update_tray_tooltip, which may be called
// from any thread; it hands the text to the main loop and never waits for it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/app_handle.hpp"
#include "util/result.hpp"

namespace kavro::tray {

// The identifier the tray icon is kept and found under.
inline constexpr std::string_view kTrayId = "tray";
// Menu item ids.
inline constexpr std::string_view kCleanItem = "clean";
inline constexpr std::string_view kSettingsItem = "settings";
inline constexpr std::string_view kQuitItem = "quit";

enum class TrayEventKind { kClick, kDoubleClick, kEnter, kMove, kLeave };
enum class MouseButton { kLeft, kRight, kMiddle };
enum class MouseButtonState { kDown, kUp };

struct TrayPoint {
  double x = 0;
  double y = 0;
};
struct TrayRect {
  TrayPoint position;
  double width = 0;
  double height = 0;
};

// One event on the tray icon, for trays that report them (an AppIndicator reports none).
struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::kClick;
  MouseButton button = MouseButton::kLeft;
  MouseButtonState state = MouseButtonState::kUp;  // meaningful for kClick only
  TrayPoint position;
  TrayRect rect;
  std::string id{kTrayId};
};

// The tray icon: an Ayatana AppIndicator with its menu. Lives from setup_tray until the process
// ends; main thread only.
class TrayIcon {
 public:
  struct Impl;
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const;
  AppHandle& handle() const;
  // The tooltip text; an AppIndicator shows none, so it is only kept for trays that would.
  const std::string& tooltip() const;
  void set_tooltip(const std::string& text);
  // The image file handed to the indicator; empty when the application has no icon.
  const std::string& icon_path() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the menu (clean, settings, separator, quit) in `language` and the tray icon; fails on
// the first part that cannot be built. Called once, by the setup step.
Result<void> setup_tray(AppHandle& handle, const std::string& language);

// The tray icon kept under `id`, or nullptr before setup_tray built it; main thread.
TrayIcon* find_tray(std::string_view id);

// Organizes every enabled folder that is not paused and emits "show-notification" with the
// localized count when at least one file moved. Fails with the storage error when the watched
// folders cannot be read.
Result<void> perform_clean(AppHandle& handle);

// Shows and focuses the window, creating it first when it does not exist; errors are dropped.
void show_popup_window(AppHandle& handle);
void show_settings_window(AppHandle& handle);

// Sets the tooltip for `waiting` files in manual folders; any thread, never waits.
void update_tray_tooltip(AppHandle& handle, std::size_t waiting);

// The stored settings language, "en" when the settings cannot be read.
std::string tray_lang();

// A menu selection by item id (exact comparison); unknown ids do nothing.
void handle_menu_event(AppHandle& handle, std::string_view id);
// A left click opens the popup; every other event does nothing.
void handle_tray_click(TrayIcon& tray, const TrayIconEvent& event);

// Every "{}" in `text` replaced by `count` in decimal.
std::string fill_count(std::string_view text, std::size_t count);

#ifdef KAVRO_TEST_HOOKS
// Drops the tray icon so a test can build another; main thread, tests only.
void reset_tray_for_tests();
// The name the newest tray's indicator is exported under (its item path ends in "/<name>").
std::string indicator_name_for_tests();
#endif

}  // namespace kavro::tray
