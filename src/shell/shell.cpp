// Temporary stubs; the real shell follows.
#include "shell/shell.hpp"

namespace kavro::shell {
struct Reply::State {
  Sink sink;
  bool done = false;
};
Reply::Reply(Sink sink) : state_(std::make_shared<State>(State{std::move(sink)})) {}
void Reply::ok(const nlohmann::json& value) const {
  if (!state_->done) {
    state_->done = true;
    state_->sink(true, value);
  }
}
void Reply::error(const std::string& text) const {
  if (!state_->done) {
    state_->done = true;
    state_->sink(false, text);
  }
}
bool Reply::answered() const { return state_->done; }

struct Shell::Impl {
  AppContext context;
};
Shell::Shell(AppContext context) : impl_(std::make_unique<Impl>(Impl{std::move(context)})) {}
Shell::~Shell() = default;
void Shell::set_setup(SetupStep) {}
void Shell::set_command_handler(CommandHandler) {}
void Shell::set_tooltip_handler(std::function<void(const std::string&)>) {}
void Shell::set_focus_handler(std::function<void(const std::string&)>) {}
int Shell::run() { return 0; }
void Shell::quit(int) {}
Result<void> Shell::create_window(const WindowOptions&) { return {}; }
const AppContext& Shell::context() const { return impl_->context; }
Result<std::string> Shell::tray_icon_path() { return fail("not ready"); }
void Shell::emit(const std::string&, const std::string&) {}
void Shell::notify(const std::string&, const std::string&) {}
void Shell::set_tray_tooltip(const std::string&) {}
void Shell::post(std::function<void()> work) { post_to_main(std::move(work)); }
bool Shell::window_exists(const std::string&) { return false; }
void Shell::show_window(const std::string&) {}
void Shell::hide_window(const std::string&) {}
void Shell::close_window(const std::string&) {}
void Shell::focus_window(const std::string&) {}
Result<void> Shell::autostart_enable() { return {}; }
Result<void> Shell::autostart_disable() { return {}; }
Result<bool> Shell::autostart_is_enabled() { return false; }
Result<void> Shell::open_external(const std::string&) { return {}; }
std::string Shell::package_name() const { return impl_->context.product_name; }
std::string Shell::package_version() const { return impl_->context.version; }
void post_to_main(std::function<void()>) {}
}  // namespace kavro::shell
