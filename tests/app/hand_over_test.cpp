// What the running instance does when the program is launched again.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/run.hpp"
#include "app_support.hpp"
#include "commands/commands.hpp"
#include "support/fake_app_handle.hpp"

namespace kavro::testing {
namespace {

// The calls are compared as a whole list, so order counts (show before focus) and an extra call
// fails the row.
TEST(HandOver, ShowsThePopupElseTheSettingsElseNothing) {
  struct Case {
    std::vector<std::string> windows;
    std::vector<std::string> calls;
  };
  // The last row adds settings before the popup, so picking whichever window was added first would
  // fail it.
  const Case cases[] = {
      {{}, {}},
      {{"main"}, {}},
      {{"settings"}, {"show settings", "focus settings"}},
      {{"popup"}, {"show popup", "focus popup"}},
      {{"settings", "popup"}, {"show popup", "focus popup"}},
  };
  for (const auto& c : cases) {
    // A fresh handle and state per row keep the calls recorded for one row out of the next
    // comparison.
    FakeAppHandle handle;
    for (const auto& label : c.windows) handle.add_window(label);
    auto state = app::make_app_state();
    app::on_second_instance(handle, *state);
    EXPECT_EQ(handle.window_calls(), c.calls);
  }
}

TEST(HandOver, OpensThePendingFolderOnceAndEmptiesTheSlot) {
  const char* log = std::getenv("KAVRO_XDG_OPEN_LOG");
  if (log == nullptr) GTEST_SKIP() << "needs the recording xdg-open";
  // Lines left in the log by earlier runs would satisfy the non-empty wait at once and break the
  // exact comparison at the end.
  std::filesystem::remove(log);
  FakeAppHandle handle;
  auto state = app::make_app_state();
  state->pending_open_folder->with([](auto& slot) { slot = "/home/u/Documents/Invoices"; });
  app::on_second_instance(handle, *state);
  EXPECT_FALSE(state->pending_open_folder->with([](auto& slot) { return slot.has_value(); }));
  // The log is written by another process, hence the polling; it also ensures the folder's line is
  // there before the marker is launched.
  ASSERT_TRUE(wait_for([&] { return !slurp(log).empty(); }));
  app::on_second_instance(handle, *state);
  // A marker opened after the second hand-over: a wrong second opening would come before it.
  ASSERT_TRUE(commands::spawn_detached("xdg-open", "marker").has_value());
  ASSERT_TRUE(wait_for([&] { return slurp(log).find("marker") != std::string::npos; }));
  EXPECT_EQ(slurp(log), "/home/u/Documents/Invoices\nmarker\n");
}

}  // namespace
}  // namespace kavro::testing
