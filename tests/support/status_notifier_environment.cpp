// The tray suite's fake StatusNotifierWatcher and dbusmenu client, for suites that run the tray
// outside the tray suite. The watcher is on the bus for every test, as a desktop session offers
// one: without it an AppIndicator takes its fallback path, which a real desktop does not take
// (and which crashes inside the indicator library under AddressSanitizer).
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
