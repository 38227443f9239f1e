// The popup and settings windows and the tray tooltip on the real shell.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "app_context.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"
#include "tray_support.hpp"

namespace kavro::tray {
namespace {

using kavro::testing::pump_until;
using kavro::testing::Storage;

const std::string kEnDash = "\xE2\x80\x93";

// Built on the first call, which SetUp makes after ensure_gtk(). A global object would be
// constructed before main, when GTK is not yet initialized.
shell::Shell& desktop() {
  // One shell for the whole suite, never destroyed: it owns the web context and the scheme.
  static shell::Shell* const instance = new shell::Shell(app_context());
  return *instance;
}

// Runs everything the shell has posted so far.
void drain_main_loop() {
  bool ran = false;
  // The flag serves as a marker at the end of the queue: once it is set, the work posted before it
  // has run.
  desktop().post([&ran] { ran = true; });
  ASSERT_TRUE(pump_until([&] { return ran; }));
}

// One X property of a window as xprop prints it.
std::string x_property(GtkWindow* window, const std::string& property) {
  const auto xid = kavro::testing::x_window_id(window);
  // Error output is merged into the text, so a failing check prints what xprop complained about.
  const std::string command = "xprop -id " + std::to_string(xid) + " " + property + " 2>&1";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // A line longer than the buffer arrives in several pieces, which the loop joins again.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
  }
  return text;
}

class TrayWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    kavro::testing::ensure_gtk();
    ASSERT_TRUE(kavro::testing::shared_watcher().ready());
    // The shell outlives the tests, so windows have to be closed explicitly for a test to start
    // without any.
    close_windows();
    reset_tray_for_tests();
  }
  void TearDown() override {
    close_windows();
    reset_tray_for_tests();
  }

  // Closing is followed by a drain so that the windows are really gone before the next step asks
  // for them.
  static void close_windows() {
    desktop().close_window("popup");
    desktop().close_window("settings");
    drain_main_loop();
  }

  static GtkWindow* window(const std::string& label) {
    return static_cast<GtkWindow*>(desktop().test_gtk_window(label));
  }

  // The window once it is on screen.
  static GtkWindow* mapped(const std::string& label) {
    // Mapping happens while the main loop runs, hence the pumping. A window that stays unmapped is
    // recorded as a failure but still returned; a missing one gives null, which callers check with
    // ASSERT_NE.
    GtkWindow* found = window(label);
    if (found == nullptr) return nullptr;
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(found)) == TRUE; }));
    return found;
  }

  static std::string address(const std::string& label) {
    auto* view = static_cast<WebKitWebView*>(desktop().test_web_view(label));
    // Both the view and its address may be null, and a std::string must not be built from a null
    // pointer, so either case gives an empty string.
    const gchar* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    return uri != nullptr ? uri : "";
  }

  static std::pair<int, int> size_of(GtkWindow* shown) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(shown, &width, &height);
    return {width, height};
  }

  // Counts over all toplevel windows of the process, hidden ones included, so a second settings
  // window would be noticed even if it never came on screen.
  static int toplevels_titled(const std::string& title) {
    int count = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr; it = it->next) {
      // A window without a title gives null here and is passed over.
      const gchar* shown = gtk_window_get_title(GTK_WINDOW(it->data));
      if (shown != nullptr && title == shown) ++count;
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(all);
    return count;
  }

  Storage storage_;
};

TEST_F(TrayWindows, PopupIsUndecoratedOnTopAndOutOfTheTaskbar) {
  show_popup_window(desktop());
  GtkWindow* popup = mapped("popup");
  ASSERT_NE(popup, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(popup)));
  EXPECT_STREQ(gtk_window_get_title(popup), "Kavro");
  EXPECT_EQ(size_of(popup), std::make_pair(300, 420));
  EXPECT_FALSE(gtk_window_get_decorated(popup));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(popup));
  EXPECT_TRUE(gtk_window_get_resizable(popup));
  // Checks just the end of the address, which selects the page, and leaves the scheme and host
  // open.
  EXPECT_TRUE(address("popup").ends_with("/#/popup")) << address("popup");

  // GTK 3 has no getter for "keep above", so the state is read from the X property.
  const auto state = x_property(popup, "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
}

TEST_F(TrayWindows, SettingsWindowHasAFrameAMinimumSizeAndTheStoredLanguagesTitle) {
  storage_.set_language("de");
  handle_menu_event(desktop(), kSettingsItem);
  GtkWindow* settings = mapped("settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_STREQ(gtk_window_get_title(settings), "Kavro Einstellungen");
  EXPECT_EQ(size_of(settings), std::make_pair(900, 650));
  EXPECT_TRUE(gtk_window_get_decorated(settings));
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(settings));
  EXPECT_TRUE(address("settings").ends_with("/#/settings")) << address("settings");

  // The settings window must carry neither of the two states that mark the popup.
  const auto state = x_property(settings, "_NET_WM_STATE");
  EXPECT_EQ(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_EQ(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  const auto hints = x_property(settings, "WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 700 by 500"), std::string::npos) << hints;

  // Asks for less than the minimum in both directions. The size hint must hold it at 700 by 500 or
  // more.
  gtk_window_resize(settings, 400, 300);
  drain_main_loop();
  const auto [width, height] = size_of(settings);
  EXPECT_GE(width, 700);
  EXPECT_GE(height, 500);
}

TEST_F(TrayWindows, SettingsAgainReusesTheOpenWindowAndItsTitle) {
  show_settings_window(desktop());
  GtkWindow* first = mapped("settings");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(gtk_window_get_title(first), "Kavro Settings");

  // The language changes while the window is open, and hiding it makes the menu item's effect
  // visible: it has to show this same window again.
  storage_.set_language("fr");
  gtk_widget_hide(GTK_WIDGET(first));
  handle_menu_event(desktop(), kSettingsItem);
  EXPECT_EQ(window("settings"), first);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(first)));
  EXPECT_STREQ(gtk_window_get_title(first), "Kavro Settings") << "the title is set at creation";
  // Checks both titles, so a second window would be found whether it used the old language or the
  // new one.
  EXPECT_EQ(toplevels_titled("Kavro Settings"), 1);
  EXPECT_EQ(toplevels_titled("Paramètres Kavro"), 0);

  desktop().close_window("settings");
  // The old window has to be gone before the next request, or the request would reuse it together
  // with its old title.
  drain_main_loop();
  handle_menu_event(desktop(), kSettingsItem);
  GtkWindow* second = mapped("settings");
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(gtk_window_get_title(second), "Paramètres Kavro");
}

TEST_F(TrayWindows, LeftClickShowsTheHiddenPopupAgain) {
  ASSERT_TRUE(setup_tray(desktop(), "en"));
  show_popup_window(desktop());
  GtkWindow* popup = mapped("popup");
  ASSERT_NE(popup, nullptr);
  // Hiding keeps the window alive, unlike closing, so the later click can be checked against the
  // same pointer.
  desktop().hide_window("popup");
  ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(popup)));

  // A default event is a left click that opens the popup, as the last step of this test shows.
  // Changing nothing but the button proves that the button alone makes the difference.
  TrayIconEvent right{};
  right.button = MouseButton::kRight;
  handle_tray_click(*find_tray(kTrayId), right);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(popup)));

  handle_tray_click(*find_tray(kTrayId), TrayIconEvent{});
  EXPECT_EQ(window("popup"), popup);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(popup)));
}

TEST_F(TrayWindows, LeftClickCreatesThePopupWhenItIsGone) {
  ASSERT_TRUE(setup_tray(desktop(), "en"));
  // SetUp has closed the popup, so the click below has to create it and not merely show it.
  ASSERT_FALSE(desktop().window_exists("popup"));
  handle_tray_click(*find_tray(kTrayId), TrayIconEvent{});
  EXPECT_NE(mapped("popup"), nullptr);
}

TEST_F(TrayWindows, TooltipReachesTheTrayOnlyOnceItExists) {
  update_tray_tooltip(desktop(), 3);
  // Lets the posted update run while there is still no tray. It must neither create one nor be
  // kept for later: the new tray starts with the plain name and not with 3 files.
  drain_main_loop();
  EXPECT_EQ(find_tray(kTrayId), nullptr);

  ASSERT_TRUE(setup_tray(desktop(), "en"));
  TrayIcon& tray = *find_tray(kTrayId);
  EXPECT_EQ(tray.tooltip(), "Kavro");
  update_tray_tooltip(desktop(), 1);
  drain_main_loop();
  EXPECT_EQ(tray.tooltip(), "Kavro " + kEnDash + " 1 file waiting");
}

TEST_F(TrayWindows, TooltipFromAnotherThreadDoesNotWaitForTheMainLoop) {
  ASSERT_TRUE(setup_tray(desktop(), "en"));
  // The main loop does not turn while the other thread asks: a caller that waited would hang.
  auto asked = std::async(std::launch::async, [] { update_tray_tooltip(desktop(), 4); });
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The other thread has finished, yet the text is unchanged, because the update is posted and
  // waits for the main loop to turn.
  EXPECT_EQ(find_tray(kTrayId)->tooltip(), "Kavro");
  EXPECT_TRUE(pump_until(
      [] { return find_tray(kTrayId)->tooltip() == "Kavro " + kEnDash + " 4 files waiting"; }));
}

// The PNG's width and height from its header.
std::pair<uint32_t, uint32_t> png_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The smallest readable header is 24 bytes: 8 of signature, 4 of chunk length, 4 of chunk type,
  // then 4 each for width and height. Anything shorter or without the signature gives 0 by 0.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto read = [&](std::size_t at) {
    uint32_t value = 0;
    // PNG stores numbers with the highest byte first, so 00 00 00 20 in hex gives 32. The cast
    // matters because a plain char may be signed, and a byte of 80 hex or more would then fill the
    // upper bits with ones.
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
  };
  return {read(16), read(20)};
}

TEST_F(TrayWindows, TrayShowsTheDefaultWindowIcon) {
  const auto registered = kavro::testing::build_registered_tray(
      [&] { return setup_tray(desktop(), "en").has_value(); });
  ASSERT_TRUE(registered) << "the tray never registered its item";
  const auto item = *registered;
  const std::string icon = find_tray(kTrayId)->icon_path();
  ASSERT_FALSE(icon.empty());
  EXPECT_EQ(png_size(icon), std::make_pair(32U, 32U));

  // Asks for the property over the bus, as a tray host would, while the main loop keeps running to
  // answer.
  auto read = [&](const char* property) {
    return kavro::testing::while_pumping([&] {
      return kavro::testing::item_property(kavro::testing::shared_watcher().connection(), item,
                                           property);
    });
  };
  const auto name = read("IconName");
  const auto folder = read("IconThemePath");
  ASSERT_TRUE(name && folder);
  // The item publishes a folder and a name without extension; put together they must lead to the
  // very file the tray wrote down as its icon.
  EXPECT_EQ(std::filesystem::path(*folder) / (*name + ".png"), std::filesystem::path(icon));
}

}  // namespace
}  // namespace kavro::tray
