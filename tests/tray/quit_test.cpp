// Quit from the tray menu, in a process of its own that runs an engine thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "tray_support.hpp"

extern char** environ;

namespace kavro::testing {
namespace {

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::string& argument, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string program_arg = program;
    std::string data_arg = argument;
    char* argv[] = {program_arg.data(), data_arg.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Reaps the child when it has ended; answers whether it has.
  bool ended() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  int status() const { return *status_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TrayQuit, EndsTheProcessWithStatusZeroWhileAnEngineThreadRuns) {
  ensure_gtk();
  ASSERT_TRUE(shared_watcher().ready());
  Storage storage;
  storage.set_language("es");
  const std::string own = own_bus_name();
  const auto before = items_not_of(own).size();
  const std::string output = storage.root() + "/helper.out";

  // The indicator library occasionally loses the race between its own bus connection and its
  // first registration when the machine is loaded, and then never registers; that start-up is
  // not what this test is about, so a helper whose tray never came up is replaced (twice at most).
  std::unique_ptr<ChildProcess> started;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    auto helper =
        std::make_unique<ChildProcess>(KAVRO_TRAY_HELPER, storage.root() + "/data", output);
    ASSERT_TRUE(helper->started());
    const bool up_or_ended =
        pump_until([&] { return items_not_of(own).size() > before || helper->ended(); });
    ASSERT_FALSE(helper->ended()) << "the helper ended before its tray was up";
    if (up_or_ended) started = std::move(helper);
  }
  ASSERT_TRUE(started) << "the helper's tray never came up";
  ChildProcess& helper = *started;
  const RegisteredItem item = items_not_of(own).back();

  GDBusConnection* connection = shared_watcher().connection();
  auto menu = exported_menu(connection, item);
  ASSERT_TRUE(menu) << menu.error();
  const auto& layout = menu->entries;
  ASSERT_EQ(layout.size(), 4U);
  EXPECT_EQ(layout[0].label, "Limpiar ahora") << "the stored language names the items";
  EXPECT_EQ(layout[1].label, "Configuración");
  ASSERT_EQ(layout[3].label, "Salir");

  // The reply may not come: the process can end before it answers.
  (void)click_menu_entry(connection, item.bus_name, menu->path, layout[3].id);
  ASSERT_TRUE(pump_until([&] { return helper.ended(); }));
  ASSERT_TRUE(WIFEXITED(helper.status())) << "ended by signal " << WTERMSIG(helper.status());
  EXPECT_EQ(WEXITSTATUS(helper.status()), 0);
  EXPECT_EQ(read_file(output), "tray up") << "buffered output is flushed before the end";
}

}  // namespace
}  // namespace kavro::testing
