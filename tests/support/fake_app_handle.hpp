/*
 * Records what the code under test asks of the desktop, so that a test can read it back
 * afterwards. Events, notifications, tooltips, opened targets and window calls are appended to
 * lists under one mutex, and the const readers return copies taken under that mutex, so a test may
 * look while another thread is still recording. Window calls are logged as text only; which
 * windows exist is set separately, through add_window.
 */
#pragma once
// A recording AppHandle for engine and command tests: nothing reaches a desktop.
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/app_handle.hpp"

namespace kavro::testing {

class FakeAppHandle : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  struct Notification {
    std::string title;
    std::string body;
  };

  void emit(const std::string& event, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload_json});
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    notifications_.push_back({title, body});
  }
  void set_tray_tooltip(const std::string& text) override {
    std::lock_guard lock(mutex_);
    tooltips_.push_back(text);
  }
  // Posted work runs at once: tests have no main loop.
  void post(std::function<void()> work) override { work(); }

  // Looks only at labels given to add_window: show_window("main") or close_window("main") leaves
  // the answer as it was.
  bool window_exists(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
  }
  void show_window(const std::string& label) override { record_window("show " + label); }
  void hide_window(const std::string& label) override { record_window("hide " + label); }
  void close_window(const std::string& label) override { record_window("close " + label); }
  void focus_window(const std::string& label) override { record_window("focus " + label); }

  Result<void> autostart_enable() override {
    autostart_ = true;
    return {};
  }
  Result<void> autostart_disable() override {
    autostart_ = false;
    return {};
  }
  Result<bool> autostart_is_enabled() override { return autostart_; }

  Result<void> open_external(const std::string& target) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
    return {};
  }

  std::string package_name() const override { return "Kavro"; }
  std::string package_version() const override { return "0.1.4"; }

  // Inspection helpers for tests.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Notification> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  std::vector<std::string> tooltips() const {
    std::lock_guard lock(mutex_);
    return tooltips_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
  }
  // A label added twice counts once, and nothing here removes one, so the window exists for as
  // long as the handle does.
  void add_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.insert(label);
  }

 private:
  // Keeps verb and label as one string in call order: hide_window("main") and then
  // focus_window("main") read back as "hide main", "focus main". Callers must not hold mutex_,
  // which is not recursive.
  void record_window(std::string call) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back(std::move(call));
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::vector<std::string> tooltips_;
  std::vector<std::string> opened_;
  std::vector<std::string> window_calls_;
  std::set<std::string> windows_;
  bool autostart_ = false;
};

}  // namespace kavro::testing
