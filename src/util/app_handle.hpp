#pragma once
// The seam between the engine/commands and the desktop shell. The shell implements it on GTK;
// tests use a fake. Nothing here includes a GTK header.
//
// Threading contract: emit, notify, set_tray_tooltip and post may be called from any thread and
// never wait for the main loop (they post and return). Window operations run on the main thread.
#include <functional>
#include <string>

#include "util/result.hpp"

namespace kavro {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // A backend event to every page that listens to it; payload is JSON text.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // A desktop notification.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  virtual void set_tray_tooltip(const std::string& text) = 0;
  // Runs `work` on the main loop later; never waits.
  virtual void post(std::function<void()> work) = 0;

  // Windows by label ("main", "popup", "settings"); main thread only.
  virtual bool window_exists(const std::string& label) = 0;
  virtual void show_window(const std::string& label) = 0;
  virtual void hide_window(const std::string& label) = 0;
  virtual void close_window(const std::string& label) = 0;
  virtual void focus_window(const std::string& label) = 0;

  // Start at login (the XDG autostart entry).
  virtual Result<void> autostart_enable() = 0;
  virtual Result<void> autostart_disable() = 0;
  virtual Result<bool> autostart_is_enabled() = 0;

  // xdg-open with one argument, no shell, not waited for.
  virtual Result<void> open_external(const std::string& target) = 0;

  virtual std::string package_name() const = 0;
  virtual std::string package_version() const = 0;
};

}  // namespace kavro
