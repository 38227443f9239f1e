/*
 * Drives the tray against a recording handle and compares the tooltips, events and window calls it
 * collected with exact strings. The tooltip, cleaning and menu id tests call the tray functions
 * directly; where they need settings or folders, a Storage object opens a fresh database. The menu
 * tests build a real indicator, find the item it registered with the fake watcher, and read or
 * click its menu over D-Bus while the test thread keeps turning the main loop. The tray is found
 * by identifier in state that outlives a test, so the icon fixture resets it before and after each
 * one.
 */
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "support/fake_app_handle.hpp"
#include "tray_support.hpp"

namespace kavro::tray {
namespace {

namespace fs = std::filesystem;
using kavro::testing::FakeAppHandle;
using kavro::testing::Storage;

// The three UTF-8 bytes of U+2013; a plain hyphen in a tooltip would fail the comparison.
const std::string kEnDash = "\xE2\x80\x93";

// GoogleTest finds PrintTo through argument-dependent lookup, so a failing case is shown as "de 1"
// rather than as raw bytes.
struct TooltipCase {
  std::string language;
  std::size_t waiting;
  std::string expected;
  friend void PrintTo(const TooltipCase& c, std::ostream* out) {
    *out << c.language << " " << c.waiting;
  }
};

class TrayTooltip : public ::testing::TestWithParam<TooltipCase> {};

// update_tray_tooltip gets no language, so it has to find the stored one itself. Comparing with a
// list of one also fails when the tooltip is set twice or not at all.
TEST_P(TrayTooltip, FollowsTheWaitingCountInTheStoredLanguage) {
  Storage storage;
  storage.set_language(GetParam().language);
  FakeAppHandle handle;
  update_tray_tooltip(handle, GetParam().waiting);
  EXPECT_EQ(handle.tooltips(), std::vector<std::string>{GetParam().expected});
}

// A count of 0 gives the bare name. Language codes must match exactly: "pl-PL" and "PL" get the
// English text. The last count is 2^32, which would become 0 in 32 bits and wrongly give the bare
// name.
INSTANTIATE_TEST_SUITE_P(
    Counts, TrayTooltip,
    ::testing::Values(TooltipCase{"en", 0, "Kavro"},
                      TooltipCase{"en", 1, "Kavro " + kEnDash + " 1 file waiting"},
                      TooltipCase{"en", 5, "Kavro " + kEnDash + " 5 files waiting"},
                      TooltipCase{"en", 12, "Kavro " + kEnDash + " 12 files waiting"},
                      TooltipCase{"de", 0, "Kavro"},
                      TooltipCase{"de", 1, "Kavro " + kEnDash + " 1 Datei wartend"},
                      TooltipCase{"de", 2, "Kavro " + kEnDash + " 2 Dateien wartend"},
                      TooltipCase{"ru", 11, "Kavro " + kEnDash + " 11 файла ожидают"},
                      TooltipCase{"ja", 1, "Kavro " + kEnDash + " 1 個のファイルが待機中"},
                      TooltipCase{"pl-PL", 2, "Kavro " + kEnDash + " 2 files waiting"},
                      TooltipCase{"PL", 1, "Kavro " + kEnDash + " 1 file waiting"},
                      TooltipCase{"en", 4294967296ULL,
                                  "Kavro " + kEnDash + " 4294967296 files waiting"}));

// The folders' event reader updates the tooltip; it must not wait while another thread holds
// the program's connection (a long undo, a database another process has locked).
TEST(TrayTooltipLanguage, ComesWithoutWaitingForTheProgramsConnection) {
  Storage storage;
  storage.set_language("de");
  FakeAppHandle handle;
  std::mutex mutex;
  std::condition_variable changed;
  bool updated = false;
  bool updated_while_held = false;
  // Optional because the thread starts inside the callback but has to be joined after it, once the
  // connection is free.
  std::optional<std::thread> reader;
  // The callback keeps the connection for as long as it runs. If the tooltip update needed that
  // connection, the reader would block until the callback returned; the wait below would then time
  // out and the test would fail instead of hanging.
  auto held = db::with_connection([&](db::Connection&) -> Result<void> {
    reader.emplace([&] {
      update_tray_tooltip(handle, 1);
      // Setting the flag under the mutex means the waiter either sees it when it checks or is
      // already waiting when the notification comes, so no wake-up is lost.
      std::lock_guard lock(mutex);
      updated = true;
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    // Returns the value of the predicate, so false means that 20 seconds passed without an update.
    updated_while_held = changed.wait_for(lock, std::chrono::seconds(20), [&] { return updated; });
    return {};
  });
  reader->join();  // after the connection is given back: a reader that waited for it ends too
  // Checked only after the join: a failing ASSERT leaves the test at once, and destroying a thread
  // that is still joinable would terminate the process.
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(updated_while_held);
  EXPECT_EQ(handle.tooltips(), std::vector<std::string>{"Kavro " + kEnDash + " 1 Datei wartend"});
}

// Relies on each Storage closing its database at the end of its test; one left open could supply
// another language.
TEST(TrayTooltipWithoutSettings, IsEnglish) {
  FakeAppHandle handle;  // no database open: the settings cannot be read
  update_tray_tooltip(handle, 3);
  EXPECT_EQ(handle.tooltips(), std::vector<std::string>{"Kavro " + kEnDash + " 3 files waiting"});
  EXPECT_EQ(tray_lang(), "en");
}

TEST(FillCount, ReplacesEveryPlaceholderAndNothingElse) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  // Doubled braces are no escape here, unlike in std::format: in "{{}}" the inner pair is replaced
  // and the outer braces stay, giving "{12}". Braces with anything between them, even a space, are
  // left as they are.
  for (const auto& [text, count, expected] : std::vector<Case>{
           {"{}個のファイルを整理しました", 3, "3個のファイルを整理しました"},
           {"Organized {} file(s)", 0, "Organized 0 file(s)"},
           {"{}{}", 7, "77"},
           {"{{}}", 12, "{12}"},
           {"{ } {x} {", 1, "{ } {x} {"},
           {"", 5, ""},
       }) {
    EXPECT_EQ(fill_count(text, count), expected) << text;
  }
}

// Folders of every kind with one text file each, and a rule that sorts text files.
class TrayClean : public ::testing::Test {
 protected:
  // Runs before every test on a new database, so each test starts with this one rule and no
  // watched folders.
  void SetUp() override { storage_.add_rule("Texts", "txt", "Sorted"); }

  // The file is named after its folder, so sorted() and untouched() can be asked with the same
  // name. The folder is added first because the file is written into it.
  std::string folder_with_file(const std::string& name, const std::string& mode,
                               bool enabled = true) {
    std::string path = storage_.add_folder(name, mode, enabled);
    kavro::testing::write_file(path + "/" + name + ".txt", name);
    return path;
  }

  // Both halves matter: a file that was copied but left behind does not count as sorted.
  static bool sorted(const std::string& folder, const std::string& name) {
    return fs::exists(folder + "/Sorted/" + name + ".txt") &&
           !fs::exists(folder + "/" + name + ".txt");
  }
  // Also demands that the destination folder was not made, so a run that prepared a folder without
  // moving anything is noticed.
  static bool untouched(const std::string& folder, const std::string& name) {
    return fs::exists(folder + "/" + name + ".txt") && !fs::exists(folder + "/Sorted");
  }

  Storage storage_;
  FakeAppHandle handle_;
};

TEST_F(TrayClean, CleansEnabledFoldersThatAreNotPausedAndGoesOnAfterAMissingOne) {
  storage_.set_language("de");
  // Added before the others, so a clean that takes folders in the order they were added meets the
  // missing one first and must still reach the rest.
  storage_.add_folder("gone", "silent", true, /*create=*/false);
  const auto silent = folder_with_file("silent", "silent");
  kavro::testing::write_file(silent + "/second.txt", "2");
  const auto disabled = folder_with_file("disabled", "silent", /*enabled=*/false);
  const auto paused = folder_with_file("paused", "paused");
  const auto manual = folder_with_file("manual", "manual");
  const auto paused_word = folder_with_file("paused_caps", "Paused");

  // A missing folder does not turn the whole run into a failure.
  ASSERT_TRUE(perform_clean(handle_));

  EXPECT_TRUE(sorted(silent, "silent"));
  EXPECT_TRUE(sorted(silent, "second"));
  EXPECT_TRUE(sorted(manual, "manual"));
  EXPECT_TRUE(sorted(paused_word, "paused_caps")) << "only the exact mode \"paused\" is skipped";
  EXPECT_TRUE(untouched(disabled, "disabled"));
  EXPECT_TRUE(untouched(paused, "paused"));
  // One event covers the whole run, not one per folder. Its count is 4: two files from "silent",
  // one from "manual" and one from "paused_caps". The payload is a JSON string, hence the quotes
  // inside it.
  ASSERT_EQ(handle_.events().size(), 1U);
  EXPECT_EQ(handle_.events()[0].name, "show-notification");
  EXPECT_EQ(handle_.events()[0].payload, "\"4 Datei(en) organisiert\"");
  // The result travels as an event only; nothing goes out through the handle's own notifications.
  EXPECT_TRUE(handle_.notifications().empty());
}

// Three files in a single folder give 3, so the count is of files and not of folders.
TEST_F(TrayClean, ThreeFilesInGermanGiveTheLocalizedCount) {
  storage_.set_language("de");
  const auto folder = folder_with_file("one", "silent");
  kavro::testing::write_file(folder + "/two.txt", "2");
  kavro::testing::write_file(folder + "/three.txt", "3");
  ASSERT_TRUE(perform_clean(handle_));
  ASSERT_EQ(handle_.events().size(), 1U);
  EXPECT_EQ(handle_.events()[0].payload, "\"3 Datei(en) organisiert\"");
}

// The photo matches no rule, and the text file that would match lies in a paused folder. The total
// is therefore 0, which must give no event at all rather than a message about 0 files, while the
// call still succeeds.
TEST_F(TrayClean, NothingOrganizedEmitsNothing) {
  const auto folder = storage_.add_folder("docs", "silent");
  kavro::testing::write_file(folder + "/photo.jpg", "no rule for this");
  folder_with_file("paused", "paused");
  ASSERT_TRUE(perform_clean(handle_));
  EXPECT_TRUE(handle_.events().empty());
  EXPECT_TRUE(fs::exists(folder + "/photo.jpg"));
}

// No database is open, so the error has to come back to the caller with its text unchanged, and no
// event may claim a result.
TEST(TrayCleanWithoutStorage, ReportsTheStorageError) {
  FakeAppHandle handle;
  auto cleaned = perform_clean(handle);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "Database not initialized");
  EXPECT_TRUE(handle.events().empty());
}

TEST_F(TrayClean, MenuIdsAreComparedExactly) {
  const auto folder = folder_with_file("silent", "silent");
  // With this window present, an id wrongly taken for "settings" would leave show and focus calls
  // in the record.
  handle_.add_window("settings");
  // Near misses in case or spacing, the empty id, a window label and the icon's own identifier.
  // The exact "quit" is not among them, because Quit ends the process.
  for (std::string_view id : {"Clean", "clean ", "", "popup", "QUIT", "Settings", "tray"}) {
    handle_menu_event(handle_, id);
  }
  EXPECT_TRUE(handle_.events().empty());
  EXPECT_TRUE(handle_.window_calls().empty());
  EXPECT_TRUE(untouched(folder, "silent"));

  handle_menu_event(handle_, "settings");
  EXPECT_EQ(handle_.window_calls(), (std::vector<std::string>{"show settings", "focus settings"}));
  // No language was stored in this test, so the message comes in English.
  handle_menu_event(handle_, "clean");
  EXPECT_TRUE(sorted(folder, "silent"));
  ASSERT_EQ(handle_.events().size(), 1U);
  EXPECT_EQ(handle_.events()[0].payload, "\"Organized 1 file(s)\"");
}

// A tray built on a recording handle, registered with the fake watcher.
class TrayIconTest : public ::testing::Test {
 protected:
  // The watcher must own its name before a tray is built, or the indicator has nowhere to
  // register. The reset matters because setup_tray refuses to build a second tray.
  void SetUp() override {
    kavro::testing::ensure_gtk();
    ASSERT_TRUE(kavro::testing::shared_watcher().ready());
    reset_tray_for_tests();
  }
  // The tray refers to handle_, a member of this fixture, so it must be gone before the fixture is
  // destroyed.
  void TearDown() override { reset_tray_for_tests(); }

  // Builds the tray and answers the menu its new registration exports.
  std::vector<kavro::testing::MenuEntry> build_and_read_menu(const std::string& language) {
    const auto own = kavro::testing::own_bus_name();
    // The callback may run more than once, since a tray that never registers is dropped and built
    // again.
    const auto item = kavro::testing::build_registered_tray([&] {
      auto built = setup_tray(handle_, language);
      EXPECT_TRUE(built) << (built ? "" : built.error());
      return built.has_value();
    });
    // ASSERT macros need a function returning void, so failures here are recorded and an empty
    // menu is returned; the callers' size check then ends the test.
    EXPECT_TRUE(item) << "the tray never registered its item";
    if (!item) return {};
    item_ = *item;
    auto* connection = kavro::testing::shared_watcher().connection();
    auto menu = kavro::testing::while_pumping(
        [&] { return kavro::testing::exported_menu(connection, item_); });
    EXPECT_TRUE(menu) << (menu ? "" : menu.error());
    if (!menu) return {};
    menu_path_ = menu->path;
    return menu->entries;
  }

  // Needs item_ and menu_path_ from an earlier build_and_read_menu. A failed ASSERT leaves only
  // this function, not the test. Callers pump the loop afterwards until the effect shows up in
  // handle_.
  void click(const kavro::testing::MenuEntry& entry) {
    auto* connection = kavro::testing::shared_watcher().connection();
    auto clicked = kavro::testing::while_pumping([&] {
      return kavro::testing::click_menu_entry(connection, item_.bus_name, menu_path_, entry.id);
    });
    ASSERT_TRUE(clicked) << clicked.error();
  }

  FakeAppHandle handle_;
  kavro::testing::RegisteredItem item_;
  std::string menu_path_;
};

struct MenuCase {
  std::string language;
  std::string clean;
  std::string settings;
  std::string quit;
  friend void PrintTo(const MenuCase& c, std::ostream* out) { *out << c.language; }
};

// TrayIconTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TrayMenuLanguages : public TrayIconTest, public ::testing::WithParamInterface<MenuCase> {};

// The order is part of what is checked, as other tests click entries by index: 0 is clean and 1 is
// settings.
TEST_P(TrayMenuLanguages, ShowsCleanSettingsSeparatorQuit) {
  const auto menu = build_and_read_menu(GetParam().language);
  ASSERT_EQ(menu.size(), 4U);
  EXPECT_EQ(menu[0].label, GetParam().clean);
  EXPECT_EQ(menu[1].label, GetParam().settings);
  EXPECT_EQ(menu[2].type, "separator");
  EXPECT_EQ(menu[3].label, GetParam().quit);
  for (const auto& entry : menu) {
    EXPECT_TRUE(entry.visible) << entry.label;
    EXPECT_TRUE(entry.enabled) << entry.label;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, TrayMenuLanguages,
    ::testing::Values(MenuCase{"en", "Clean Now", "Settings", "Quit"},
                      MenuCase{"fr", "Nettoyer maintenant", "Paramètres", "Quitter"},
                      MenuCase{"pl", "Posprzątaj teraz", "Ustawienia", "Zamknij"},
                      MenuCase{"ru", "Очистить сейчас", "Настройки", "Выход"},
                      MenuCase{"ja", "今すぐ整理", "設定", "終了"},
                      MenuCase{"vi", "Dọn dẹp ngay", "Cài đặt", "Thoát"},
                      MenuCase{"de-DE", "Clean Now", "Settings", "Quit"}),
    [](const auto& info) {
      // GoogleTest does not accept a hyphen in a test name, so "de-DE" becomes "deDE".
      std::string name = info.param.language;
      std::erase(name, '-');
      return name;
    });

TEST_F(TrayIconTest, IsKeptUnderItsIdentifierWithTheIdleTooltip) {
  EXPECT_EQ(find_tray(kTrayId), nullptr);
  ASSERT_TRUE(setup_tray(handle_, "de"));
  TrayIcon* tray = find_tray(kTrayId);
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->id(), "tray");
  EXPECT_EQ(tray->tooltip(), "Kavro");
  // Compares addresses: the tray works on the caller's handle itself and not on a copy, so the
  // handle must outlive it.
  EXPECT_EQ(&tray->handle(), &handle_);
  EXPECT_EQ(find_tray("Tray"), nullptr);
  // A recording handle has no window icon to show.
  EXPECT_TRUE(tray->icon_path().empty());
  EXPECT_FALSE(setup_tray(handle_, "en")) << "a second tray would be a second icon";
}

TEST_F(TrayIconTest, CleanNowFromTheMenuOrganizesAndReports) {
  Storage storage;
  storage.add_rule("Texts", "txt", "Sorted");
  const auto folder = storage.add_folder("downloads", "silent");
  kavro::testing::write_file(folder + "/notes.txt", "n");
  // The two languages are independent: the menu labels follow the argument given to setup_tray,
  // while the clean message follows the stored setting.
  storage.set_language("fr");

  const auto menu = build_and_read_menu("fr");
  ASSERT_EQ(menu.size(), 4U);
  click(menu[0]);
  // ASSERT, because the next lines index the first event and would read past the end of an empty
  // list.
  ASSERT_TRUE(kavro::testing::pump_until([&] { return !handle_.events().empty(); }));
  EXPECT_EQ(handle_.events()[0].name, "show-notification");
  EXPECT_EQ(handle_.events()[0].payload, "\"1 fichier(s) organisé(s)\"");
  EXPECT_TRUE(fs::exists(folder + "/Sorted/notes.txt"));
  EXPECT_FALSE(fs::exists(folder + "/notes.txt"));
}

TEST_F(TrayIconTest, SettingsFromTheMenuShowsAndFocusesTheExistingWindow) {
  handle_.add_window("settings");
  const auto menu = build_and_read_menu("en");
  ASSERT_EQ(menu.size(), 4U);
  click(menu[1]);
  // Waits for both calls, since stopping at the first could compare before the focus call is made.
  // The exact comparison below then rejects any extra call.
  ASSERT_TRUE(kavro::testing::pump_until([&] { return handle_.window_calls().size() >= 2; }));
  EXPECT_EQ(handle_.window_calls(), (std::vector<std::string>{"show settings", "focus settings"}));
}

struct ClickCase {
  std::string name;
  TrayEventKind kind;
  MouseButton button;
  MouseButtonState state;
  bool opens_popup;
};

TEST_F(TrayIconTest, OnlyALeftClickOpensThePopup) {
  handle_.add_window("popup");
  ASSERT_TRUE(setup_tray(handle_, "en"));
  TrayIcon& tray = *find_tray(kTrayId);
  using enum TrayEventKind;
  using enum MouseButton;
  using enum MouseButtonState;
  // Kind and button both count: a left button opens the popup with kClick, pressed or released,
  // but not with a double click or a pointer movement.
  for (const auto& [name, kind, button, state, opens] : std::vector<ClickCase>{
           {"left press", kClick, kLeft, kDown, true},
           {"left release", kClick, kLeft, kUp, true},
           {"right click", kClick, kRight, kUp, false},
           {"middle click", kClick, kMiddle, kUp, false},
           {"left double click", kDoubleClick, kLeft, kUp, false},
           {"enter", kEnter, kLeft, kUp, false},
           {"move", kMove, kLeft, kUp, false},
           {"leave", kLeave, kLeft, kUp, false},
       }) {
    // The handle's record grows over all cases, so only calls after this mark belong to the
    // current one. After the two left clicks the mark is 4, and a right click must leave nothing
    // from index 4 on.
    const auto before = handle_.window_calls().size();
    handle_tray_click(tray, {kind, button, state, {}, {}, std::string(kTrayId)});
    // Kept in one variable so that both iterators below come from the same vector.
    const auto calls = handle_.window_calls();
    const std::vector<std::string> made(calls.begin() + static_cast<std::ptrdiff_t>(before),
                                        calls.end());
    if (opens) {
      EXPECT_EQ(made, (std::vector<std::string>{"show popup", "focus popup"})) << name;
    } else {
      EXPECT_TRUE(made.empty()) << name;
    }
  }
}

}  // namespace
}  // namespace kavro::tray
