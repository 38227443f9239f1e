// The tray suite's fake StatusNotifierWatcher and dbusmenu client, reused here. The watcher is
// on the bus for every test: without one an AppIndicator takes its fallback path, which is not
// what a desktop session offers.
#include <gtest/gtest.h>

#include "tray/tray_support.cpp"

namespace {

class StatusNotifierWatcherEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(kavro::testing::shared_watcher().ready()); }
};

[[maybe_unused]] const auto* const kWatcherEnvironment =
    ::testing::AddGlobalTestEnvironment(new StatusNotifierWatcherEnvironment);

}  // namespace
