#include "app/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "app/dispatch.hpp"
#include "app/single_instance.hpp"
#include "app_context.hpp"
#include "archive/archive.hpp"
#include "commands/commands.hpp"
#include "db/db.hpp"
#include "rules/logged_move.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kavro::app {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextBuild {
  std::optional<AppContext> context;
  bool failed = false;
};

void* build_context(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  try {
    build->context = app_context();
  } catch (...) {
    build->failed = true;
  }
  return nullptr;
}

// The context is built on a thread with a large stack (the embedded table is big), and the
// main thread waits for it at once.
AppContext build_context_on_big_stack() {
  ContextBuild build;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, build_context, &build);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fprintf(stderr, "fatal: cannot start the thread that builds the application context\n");
    exit_now(101);
  }
  pthread_join(thread, nullptr);
  if (build.failed || !build.context) {
    std::fprintf(stderr, "The generated application context failed during creation\n");
    exit_now(1);
  }
  return std::move(*build.context);
}

bool first_run_defaults() {
  auto settings = db::get_settings();
  if (!settings || !settings->first_run) return false;
  // The download folder is watched also before it exists, but never when it is the home folder,
  // a folder holding it, "/" or the temporary folder: those hold files other programs rely on.
  const std::string downloads = commands::get_downloads_folder();
  if (commands::is_safe_download_folder(downloads))
    (void)db::add_watched_folder(downloads, "silent");
  // The flag is cleared only once the rules are in (all seven or none): a start that fails
  // there repeats the first run instead of leaving a partial rule set for good.
  if (!db::insert_default_rules()) return true;
  settings->first_run = false;
  (void)db::update_settings(*settings);
  return true;
}

void show_and_focus(AppHandle& handle, const std::string& label) {
  handle.show_window(label);
  handle.focus_window(label);
}

}  // namespace

void apply_renderer_default() {
  // DMA-BUF rendering breaks WebKitGTK on many drivers.
  const char* renderer = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (renderer == nullptr || !util::is_valid_utf8(renderer))
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

void exit_now(int status) {
  // A cross-device copy in flight is given up and its temporary file removed (its source stays
  // where it was). Then kavro.db alone must be complete after the end: whatever the checkpoint
  // answers (another process may hold the file), the status stays the one asked for. When Quit
  // and a signal come at the same moment, the second caller stays inside the checkpoint and the
  // first one ends.
  util::abandon_copies_in_flight();
  // The moves that have returned are made: their marks go before the checkpoint, so the next
  // start has none of them to doubt.
  rules::settle_returned_moves(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  (void)db::checkpoint_for_exit();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

Result<void> setup(AppHandle& handle, AppState& state) {
  if (auto dir = db::data_dir()) {
    (void)db::create_data_dir(*dir);
    // Before the database is opened: a second process on this data folder must not take the
    // first one's moves under way for a killed run's leftovers.
    (void)db::take_organizer_lock(*dir);
    if (auto opened = db::init_db(*dir); !opened) {
      std::fprintf(stderr, "Failed to initialize database: %s\n", opened.error().c_str());
      exit_now(1);
    }
    // Before anything is organized: moves a killed run left under way, and its copies.
    if (db::holds_organizer_lock()) {
      (void)rules::recover_interrupted_work();
      // Before any import: staging folders of imports a killed run left half extracted.
      (void)archive::remove_unfinished_imports();
    }
  }
  const bool first_run = first_run_defaults();
  auto settings = db::get_settings();
  const std::string language = settings ? settings->language : "en";
  if (auto tray = tray::setup_tray(handle, language); !tray) return tray;
  if (first_run) tray::show_popup_window(handle);
  if (auto stored = db::get_settings()) {
    (void)(stored->autostart ? handle.autostart_enable() : handle.autostart_disable());
  }
  {
    std::lock_guard lock(state.watcher->mutex);
    (void)state.watcher->watcher.watch_folders(handle);
  }
  state.scheduler.start(handle);
  return {};
}

void on_second_instance(AppHandle& handle, AppState& state) {
  if (auto folder = watcher::take_pending_open_folder(*state.pending_open_folder))
    (void)commands::spawn_detached("xdg-open", *folder);
  // Windows belong to the main loop: ask it, and do not wait.
  handle.post([&handle] {
    if (handle.window_exists("popup")) {
      show_and_focus(handle, "popup");
    } else if (handle.window_exists("settings")) {
      show_and_focus(handle, "settings");
    }
  });
}

void run() {
  // Kept for the whole run and never destroyed: the watcher's and scheduler's threads use them
  // until the process ends.
  AppState* state = make_app_state(tray::update_tray_tooltip).release();
  AppContext context = build_context_on_big_stack();
  const std::string identifier = context.identifier;

  static std::atomic<shell::Shell*> desktop{nullptr};
  const InstanceRole role = claim_single_instance(
      identifier, [state](const std::vector<std::string>&, const std::string&) {
        // A launch that arrives before the shell exists finds no window to show.
        if (shell::Shell* shell = desktop.load()) on_second_instance(*shell, *state);
      });
  if (role == InstanceRole::kSecond) exit_now(0);

  // WebKit keeps its own website data in the same per-user folder; creating the folder first
  // gives it our private permissions instead of WebKit's default ones.
  if (auto dir = db::data_dir()) (void)db::create_data_dir(*dir);
  auto* shell = new shell::Shell(std::move(context));
  shell->set_setup([state](AppHandle& handle) { return setup(handle, *state); });
  shell->set_command_handler(
      [state, shell](const std::string& name, const nlohmann::json& args, shell::Reply reply) {
        return dispatch_command(*shell, state, name, args, reply);
      });
  desktop.store(shell);
  exit_now(shell->run());
}

}  // namespace kavro::app
