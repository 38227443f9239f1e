#pragma once
// The desktop shell on GTK 3 + WebKitGTK 4.1: windows by label, the kavro:// scheme serving the
// embedded front end, the page <-> shell bridge, events, notifications, autostart, the desktop
// opener and the one place that posts work to the GTK main loop.
//
// Threading: construct, run() and every window operation on the main thread. emit, notify,
// set_tray_tooltip, post and quit may be called from any thread; they post and never wait.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "util/app_handle.hpp"
#include "util/result.hpp"

namespace kavro::shell {

// The answer to one bridge call. Copies share one call; the first ok/error wins, later ones are
// ignored. A call nobody answered is rejected with "no reply" when its last copy goes away. It
// may be answered from any thread; the answer reaches the page through the main loop.
class Reply {
 public:
  // `value_json` is the JSON text of the value (ok) or of the error text as a JSON string.
  using Sink = std::function<void(bool ok, const std::string& value_json)>;
  explicit Reply(Sink sink);

  void ok(const nlohmann::json& value) const;
  // A value already written as JSON text, passed on byte for byte (records keep the declared
  // order of their members this way; nlohmann::json would sort them).
  void ok_json(std::string value_json) const;
  void error(const std::string& text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The application's own commands. Returns false when the name is not one of its commands (the
// call then stays unanswered and the shell rejects it with "command <name> not found"); true
// when it took the call (it must then answer the reply, at once or later on the main loop).
using CommandHandler =
    std::function<bool(const std::string& cmd, const nlohmann::json& args, Reply reply)>;

// Runs once on the main loop after the main window exists and before anything else; an error
// stops the program with "Failed to setup app: <error>".
using SetupStep = std::function<Result<void>(AppHandle& handle)>;

class Shell final : public AppHandle {
 public:
  // Initialises GTK (a display must be reachable) and keeps the context for the whole run.
  explicit Shell(AppContext context);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_setup(SetupStep setup);
  void set_command_handler(CommandHandler handler);
  // Called on the main loop with the new text whenever set_tray_tooltip is asked.
  void set_tooltip_handler(std::function<void(const std::string& text)> handler);
  // Called on the main loop with the label of a window that gained the keyboard focus.
  void set_focus_handler(std::function<void(const std::string& label)> handler);

  // Creates the main window, runs the setup step, then the main loop until quit(); returns the
  // exit status (1 when setup failed or the display could not be opened).
  int run();
  // Ends the main loop with `status`; any thread.
  void quit(int status);

  // Creates a window (hidden or shown per options); main thread. Fails when the label exists.
  Result<void> create_window(const WindowOptions& options);

  const AppContext& context() const;

  // A PNG of the default icon in a private folder of ours (0700), written once; for the tray.
  Result<std::string> tray_icon_path();

  // AppHandle
  void emit(const std::string& event, const std::string& payload_json) override;
  void notify(const std::string& title, const std::string& body) override;
  void set_tray_tooltip(const std::string& text) override;
  void post(std::function<void()> work) override;
  bool window_exists(const std::string& label) override;
  void show_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  void close_window(const std::string& label) override;
  void focus_window(const std::string& label) override;
  Result<void> autostart_enable() override;
  Result<void> autostart_disable() override;
  Result<bool> autostart_is_enabled() override;
  Result<void> open_external(const std::string& target) override;
  std::string package_name() const override;
  std::string package_version() const override;

#ifdef KAVRO_TEST_HOOKS
  // Test-only: the GtkWindow* and WebKitWebView* of a window (nullptr when absent), an extra
  // navigation prefix to allow, and every navigation refused so far.
  void* test_gtk_window(const std::string& label);
  void* test_web_view(const std::string& label);
  void test_allow_navigation(const std::string& prefix);
  std::vector<std::string> test_refused_navigations() const;
#endif

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Posts `work` to the default main context from any thread; never waits. The one dispatcher
// every cross-thread call of the program goes through.
void post_to_main(std::function<void()> work);

}  // namespace kavro::shell
