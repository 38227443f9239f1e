#pragma once
// The shell's private state, shared by its source files. Main thread only unless a member says
// otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace kavro::shell {

// The kavro:// origin every page of ours comes from.
inline constexpr std::string_view kOrigin = "kavro://localhost";
inline constexpr std::string_view kOriginPrefix = "kavro://localhost/";
// A page message longer than this is refused unread.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Deeper JSON than this is refused unparsed; real calls nest a few levels.
inline constexpr std::size_t kMaxNesting = 64;

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;
  std::string token;  // known only to the glue in our main frame; proves a message's frame
  std::map<std::string, std::set<std::uint64_t>> listeners;  // event -> listener ids
  std::uint32_t press_button = 0;  // the last pointer press on the page, for start_dragging
  double press_x = 0, press_y = 0;
  std::uint32_t press_time = 0;
};

struct Shell::Impl {
  explicit Impl(AppContext context_in) : context(std::move(context_in)) {}
  ~Impl();

  AppContext context;
  SetupStep setup;
  CommandHandler commands;
  std::function<void(const std::string&)> tooltip_handler;
  std::function<void(const std::string&)> focus_handler;
  AppHandle* handle = nullptr;  // the Shell itself, for the setup step

  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::uint64_t next_listener_id = 1;
  int exit_status = 0;
  bool in_main_loop = false;
  std::optional<std::string> tray_icon;

  GDBusConnection* session_bus = nullptr;

  // Events emitted from any thread wait here, in order, for the one flush posted when the queue
  // was empty; any thread, under events_mutex.
  struct PendingEvent {
    std::string event;
    std::string payload;
  };
  std::mutex events_mutex;
  std::vector<PendingEvent> pending_events;

#ifdef KAVRO_TEST_HOOKS
  std::vector<std::string> extra_origins;        // navigation allowed for tests
  std::vector<std::string> refused_navigations;  // every refused navigation, for tests
#endif

  Window* find(const std::string& label) const;
  Window* find_view(WebKitWebView* view) const;
  Result<void> create_window(const WindowOptions& options);
  void destroy_later(const std::string& label);
  // Any thread: queues the event; true when the queue was empty and a flush must be posted.
  bool queue_event(const std::string& event, const std::string& payload);
  // Main thread: hands everything queued to the pages, one script call per window.
  void flush_events();
  bool navigation_allowed(const std::string& uri) const;
};

// Weak handle for work posted across threads: the shell may be gone when it runs.
using WeakImpl = std::weak_ptr<Shell::Impl>;

// bridge.cpp
void connect_bridge(Shell::Impl& impl, Window& window);
std::string glue_script(const std::string& token);

// scheme.cpp
void register_scheme(Shell::Impl& impl);

}  // namespace kavro::shell
