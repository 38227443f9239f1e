#pragma once
// The shell's private state, shared by its source files. Main thread only unless a member says
// otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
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
// One script call hands a page at most this many events, or this much text (at least one event
// however long), so that a backlog is built and handed over in slices the main loop can afford.
// Not much smaller: a page redraws once per call, and that cost must stay spread over many events.
inline constexpr std::size_t kMaxEventsPerCall = 4096;
inline constexpr std::size_t kMaxEventBytesPerCall = 1024 * 1024;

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

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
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

  // Events emitted from any thread wait here, in order, until a flush hands them to the pages;
  // any thread, under events_mutex. `delivering` holds while a flush is posted or its script
  // calls are unanswered: the next slice goes only after the pages took the last one, so neither
  // the main loop nor WebKit's message queues ever hold more than one slice per page.
  struct PendingEvent {
    std::string event;
    std::string payload;
  };
  std::mutex events_mutex;
  std::deque<PendingEvent> pending_events;
  bool delivering = false;
  // Main thread: the slice whose script calls are still unanswered, and how many they are.
  std::uint64_t delivery_slice = 0;
  int deliveries_in_flight = 0;

#ifdef KAVRO_TEST_HOOKS
  std::vector<std::string> extra_origins;        // navigation allowed for tests
  std::vector<std::string> refused_navigations;  // every refused navigation, for tests
#endif

  Window* find(const std::string& label) const;
  Window* find_view(WebKitWebView* view) const;
  Result<void> create_window(const WindowOptions& options);
  void destroy_later(const std::string& label);
  // Any thread: queues the event; true when no delivery is under way and a flush must be posted.
  bool queue_event(const std::string& event, const std::string& payload);
  // Main thread: hands the next slice of the queue to the pages, one script call per window
  // that listens to one of its events; the last answer posts the next flush.
  void flush_events();
  void post_flush();
  // Main thread: a page answered one call of slice `slice`.
  void delivered(std::uint64_t slice);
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
