// The real front end, calling the real commands through the real bridge of the real shell: the
// program as start-up builds it (application context with the embedded pages, AppState,
// dispatcher, setup step with its database, watches and tray), driven by script in its windows,
// with every effect checked on disk and in the database.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "app/run.hpp"
#include "app_context.hpp"
#include "archive/archive_builder.hpp"
#include "db/db.hpp"
#include "integration/page_support.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"
#include "util/fs.hpp"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using integration::js_string;
using integration::pump_until;
using integration::run_js;
using nlohmann::json;

// A file that cannot be opened gives an empty string, because iterators on a failed stream are at
// their end at once. Callers can therefore poll a file that does not exist yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the content
// is on disk before the function returns.
void put_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A std::string must not be built from a null pointer, so an unset variable becomes an empty path,
// which then opens no log.
std::string xdg_open_log() {
  const char* log = std::getenv("KAVRO_XDG_OPEN_LOG");
  return log != nullptr ? log : "";
}

// The last target handed to the recording xdg-open, empty before any.
std::string last_opened() {
  std::ifstream in(xdg_open_log());
  std::string last;
  for (std::string line; std::getline(in, line);) last = line;
  return last;
}

// The error_code overload returns false where the other would throw, for example on a folder that
// cannot be searched, so the function can be polled.
bool exists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Every command the pages sent whose answer says the backend did not take the call as sent:
// an unknown name or an argument it refused.
struct RefusedCalls {
  // Guards texts, which the command replies fill and the tear-down of each test empties.
  std::mutex mutex;
  std::vector<std::string> texts;

  void add(std::string text) {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
  }
  // Handing out the list and leaving an empty one behind keeps a refusal with the test that caused
  // it.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(texts, {});
  }
};

// Only these two openings count as a call that was not taken as sent. Other errors are a command's
// own answer, such as a failed operation, and do not fail a test by themselves.
bool is_refusal(const std::string& error) {
  return error.starts_with("invalid args") || error.starts_with("state not managed");
}

// This desktop has no notification clicks; every page says so once when it starts.
bool is_expected_console_error(const std::string& error) {
  return error.starts_with("notification subscription failed:");
}

// The program as run() builds it, kept for the whole suite and never destroyed (its threads
// run until the process ends, as in the application).
struct Program {
  std::string home;
  std::string downloads;
  // Both pointers are owned by nobody after program() has built them, and they stay valid until
  // the process ends.
  app::AppState* state = nullptr;
  shell::Shell* shell = nullptr;
  RefusedCalls refused;
};

// Puts a recording step between the shell and dispatch_command: each answer passes through
// unchanged in meaning, and refusals are noted on the way. The handler holds a reference to
// program, which must therefore outlive the shell.
void install_command_handler(Program& program) {
  program.shell->set_command_handler(
      [&program](const std::string& name, const json& args, shell::Reply reply) {
        // An unknown name is left to the shell, which answers its own not-found error.
        if (std::ranges::find(app::command_names(), name) == app::command_names().end()) {
          program.refused.add(name + ": unknown command");
          return false;
        }
        // The name and the original reply are captured by value, so they are still there if the
        // answer comes after this handler has returned.
        shell::Reply watched([&program, name, reply](bool ok, const std::string& value_json) {
          if (ok) {
            reply.ok_json(value_json);
            return;
          }
          // An error normally arrives as a JSON string with its quotes, and is_refusal compares
          // the start of the bare text. Parsing with exceptions off gives a value that is no
          // string for malformed JSON, and the raw text is used then.
          const json text = json::parse(value_json, nullptr, false);
          const std::string error = text.is_string() ? text.get<std::string>() : value_json;
          if (is_refusal(error)) program.refused.add(name + ": " + error);
          reply.error(error);
        });
        return app::dispatch_command(*program.shell, program.state, name, args, watched);
      });
}

// Builds the program on the first call and returns the same one afterwards, so all tests share its
// database, settings and windows. What one test leaves there, the next one finds.
Program& program() {
  static Program* built = [] {
    auto* p = new Program;
    // HOME must be set, since a string cannot be made from null. All files, folders and exports of
    // these tests lie below it.
    p->home = std::getenv("HOME");
    p->downloads = p->home + "/Downloads";
    // Downloads is created before setup runs; the tests expect it among the watched folders
    // without ever adding it.
    fs::create_directories(p->downloads);
    app::apply_renderer_default();
    // release() gives up ownership on purpose: the background threads use the state until the
    // process ends.
    p->state = app::make_app_state(tray::update_tray_tooltip).release();
    // The data folder has to exist before setup opens the database.
    if (auto dir = db::data_dir()) (void)db::create_data_dir(*dir);
    p->shell = new shell::Shell(app_context());
    // The handler goes in before the first window is created, so even the earliest call of a page
    // is dispatched and recorded.
    install_command_handler(*p);
    // ADD_FAILURE is used because the ASSERT macros return without a value, which does not compile
    // in a lambda that returns a pointer.
    if (auto main = p->shell->create_window(p->shell->context().main_window); !main)
      ADD_FAILURE() << main.error();
    if (auto setup = app::setup(*p->shell, *p->state); !setup) ADD_FAILURE() << setup.error();
    // Files are organized as soon as they appear, so the flows need not wait five minutes.
    auto settings = db::get_settings();
    if (settings) {
      // The tests that drop a file into Downloads rely on this zero, so a test that changes the
      // grace period has to put it back.
      settings->grace_period_seconds = 0;
      (void)db::update_settings(*settings);
    }
    return p;
  }();
  return *built;
}

// Returns the first row with this file name among up to 1000 recent ones. A failed query and a
// missing row both give nullopt, so a polling caller simply tries again.
std::optional<db::ActionLog> log_for(const std::string& file_name) {
  auto logs = db::get_recent_logs(1000);
  if (!logs) return std::nullopt;
  for (const auto& log : *logs)
    if (log.file_name == file_name) return log;
  return std::nullopt;
}

// The path is compared as plain text, so it has to be spelled exactly as it was stored, without a
// trailing slash or a link in it.
std::optional<db::WatchedFolder> folder_at(const std::string& path) {
  auto folders = db::get_watched_folders();
  if (!folders) return std::nullopt;
  for (const auto& folder : *folders)
    if (folder.path == path) return folder;
  return std::nullopt;
}

std::optional<db::Rule> rule_named(const std::string& name) {
  auto rules = db::get_rules();
  if (!rules) return std::nullopt;
  for (const auto& rule : *rules)
    if (rule.name == name) return rule;
  return std::nullopt;
}

// The file chooser the shell opened (GTK's own dialog: the test bus has no portal).
GtkFileChooser* wait_for_chooser() {
  GtkFileChooser* found = nullptr;
  // The dialog can only appear while the main loop runs, so the list of top-level windows is read
  // afresh in each round. When the wait times out the result stays null, and callers must check
  // it.
  pump_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
      // A chooser that was answered earlier may still exist but is hidden, so only a visible one
      // counts.
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
        found = GTK_FILE_CHOOSER(it->data);
    }
    // Only the list belongs to the caller; the windows in it stay GTK's.
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

// Takes over a string that GTK allocated: copies it, then frees it with g_free, which accepts
// null. Null becomes an empty string.
std::string take_gchar(gchar* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

// Answers the open chooser in `folder`: with the name it offers (save) or with `file` (open).
void answer_chooser(GtkFileChooser* chooser, const std::string& folder, const std::string& file) {
  // GTK loads the folder in the background, so the choice has to show up in the getter before a
  // file in it can be selected or the dialog accepted.
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  EXPECT_TRUE(pump_until(
      [&] { return take_gchar(gtk_file_chooser_get_current_folder(chooser)) == folder; }));
  if (!file.empty()) {
    gtk_file_chooser_select_filename(chooser, (folder + "/" + file).c_str());
    EXPECT_TRUE(pump_until(
        [&] { return take_gchar(gtk_file_chooser_get_filename(chooser)) == folder + "/" + file; }));
  }
  // Sends the response that the accept button would send, so the shell's own handling of the
  // dialog runs.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
}

// Keeps the order in which the database returns the rules, so comparing two results also compares
// their order. A failed read gives an empty list.
std::vector<std::string> rule_names() {
  std::vector<std::string> names;
  if (auto rules = db::get_rules())
    for (const auto& rule : *rules) names.push_back(rule.name);
  return names;
}

// Where an element of the page lies, in the page's pixels; all zero when there is none.
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
};

// Anything that is not an object, including the result of a failed parse, gives the zero box. The
// defaults are written as 0.0 because their type decides the result type: with 0 a position of
// 12.5 would become 12.
Box box_of(const json& rect) {
  if (!rect.is_object()) return {};
  return {rect.value("x", 0.0), rect.value("y", 0.0), rect.value("width", 0.0),
          rect.value("height", 0.0)};
}

class FrontEndTest : public ::testing::Test {
 protected:
  // The first test to get here builds the whole program.
  void SetUp() override { ASSERT_NE(program().shell, nullptr); }
  // Checks after each test that the backend refused no call and that no page logged an unexpected
  // error, so a fault beside the tested flow still fails the test.
  void TearDown() override {
    const auto refused = program().refused.take();
    EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
    for (const char* label : {"popup", "settings"}) {
      // Not every test opens both windows, and a closed one has no console to read.
      if (!shell().window_exists(label)) continue;
      std::vector<std::string> errors;
      for (auto& error : integration::take_console_errors(shell(), label))
        if (!is_expected_console_error(error)) errors.push_back(std::move(error));
      EXPECT_TRUE(errors.empty()) << label << ": " << ::testing::PrintToString(errors);
    }
  }

  shell::Shell& shell() { return *program().shell; }
  const std::string& downloads() { return program().downloads; }

  bool page_until(const std::string& label, const std::string& condition) {
    return integration::page_until(shell(), label, condition);
  }
  // Returns the script's result as JSON text: true comes back as "true", and a string keeps its
  // quotes. That is why some expected values in the tests contain escaped quotes.
  std::string page(const std::string& label, const std::string& body) {
    return run_js(shell(), label, body);
  }

  // Shows the popup and returns once its main button has been rendered. A failed ASSERT leaves
  // only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void open_popup() {
    tray::show_popup_window(shell());
    integration::record_console_errors(shell(), "popup");
    ASSERT_TRUE(page_until("popup", "document.body.textContent.includes('Clean Now')"))
        << page("popup", "return document.body.textContent;");
  }
  void open_settings() {
    tray::show_settings_window(shell());
    integration::record_console_errors(shell(), "settings");
    ASSERT_TRUE(page_until("settings", "$('nav') && $('main[data-tab]')"))
        << page("settings", "return document.body.textContent;");
  }
  // Leaves the settings through its Back button and opens them again: a fresh page that reads
  // everything from the backend.
  void reopen_settings() {
    ASSERT_EQ(page("settings", "return click($('[data-testid=settings-back]'));"), "true");
    // The click returns before the window is gone. Opening too early could bring the old page
    // forward again, and the test would read its old state.
    ASSERT_TRUE(pump_until([&] { return !shell().window_exists("settings"); }));
    ASSERT_NO_FATAL_FAILURE(open_settings());
  }
  // Opens the settings tab labelled `label` (its English name) and waits until it shows `tab`.
  void open_tab(const std::string& label, const std::string& tab) {
    ASSERT_EQ(page("settings", "return click(byText('nav button', " + js_string(label) + "));"),
              "true");
    ASSERT_TRUE(page_until("settings", "$('main[data-tab=\"" + tab + "\"]')"));
  }
  // The stored grace period, with a fresh settings page on the general tab that shows it.
  void show_general_tab_with_grace(int seconds) {
    auto settings = db::get_settings();
    ASSERT_TRUE(settings);
    settings->grace_period_seconds = seconds;
    ASSERT_TRUE(db::update_settings(*settings));
    ASSERT_NO_FATAL_FAILURE(open_settings());
    ASSERT_NO_FATAL_FAILURE(reopen_settings());
    ASSERT_NO_FATAL_FAILURE(open_tab("General", "general"));
    // Key presses go to the focused page, so the focus must be there before a test types.
    ASSERT_TRUE(integration::focus_page(shell(), "settings"));
  }
  // The grace field's value, unit, slider position and duration text, as one text.
  std::string grace_shown() {
    return page("settings",
                "return [$('main input[type=number]').value, $('main input[type=number] + "
                "select').value, $('main input[type=range]').value, "
                "textOf('[data-testid=grace-duration]')].join(' ');");
  }
  // Gives -1 when the settings cannot be read, a value that matches none of the expected periods.
  static int stored_grace() {
    auto settings = db::get_settings();
    return settings ? static_cast<int>(settings->grace_period_seconds) : -1;
  }
  // Takes a JavaScript expression for the element. If the script gives no object the box is all
  // zero, so callers check the width before they click.
  Box box_in_settings(const std::string& element) {
    return box_of(json::parse(page("settings", "const r = (" + element +
                                                   ").getBoundingClientRect();"
                                                   " return { x: r.x, y: r.y, width: r.width,"
                                                   " height: r.height };"),
                              nullptr, false));
  }
  // Waits until the silent Downloads folder has organized `name` into `folder`.
  void organize_in_downloads(const std::string& name, const std::string& folder) {
    put_file(downloads() + "/" + name, "content of " + name);
    // Waits for the moved file and for its log row. Undo and history work from the row, so the
    // file alone would not be enough for the tests that follow up with them.
    ASSERT_TRUE(pump_until([&] {
      return exists(downloads() + "/" + folder + "/" + name) && log_for(name).has_value();
    })) << name;
  }
};

TEST_F(FrontEndTest, PopupListsWhatTheBackendOrganizedAndUndoPutsItBack) {
  ASSERT_NO_FATAL_FAILURE(open_popup());
  // The text comes back as JSON, so the placeholder is compared together with its quotes.
  EXPECT_NE(page("popup", "return document.body.textContent;"), "\"Kavro...\"");

  ASSERT_NO_FATAL_FAILURE(organize_in_downloads("holiday.png", "Images"));
  // A JavaScript expression rather than a stored element: each script that contains it searches
  // the page again, so it still works after the list has been drawn anew.
  const std::string row =
      "$$('[data-testid=entry]').find((e) => e.textContent.includes('holiday.png'))";
  ASSERT_TRUE(page_until("popup", row)) << page("popup", "return document.body.textContent;");
  // The "file-organized" event raised the banner; pressing it opens the destination folder.
  ASSERT_TRUE(page_until("popup", "textOf('[data-testid=banner]').includes('holiday.png')"));
  // The banner is pressed through a pointerdown event, which has to be built by hand; it must
  // bubble to reach a handler placed further up the page.
  EXPECT_EQ(page("popup",
                 "return $('[data-testid=banner]').dispatchEvent("
                 "new PointerEvent('pointerdown', { button: 0, bubbles: true }));"),
            "true");
  EXPECT_TRUE(pump_until([&] { return last_opened() == downloads() + "/Images"; }))
      << slurp(xdg_open_log());

  EXPECT_EQ(
      page("popup", "return click(" + row + ".querySelector('button[aria-label=\"Undo\"]'));"),
      "true");
  // Undo is complete when the file is back, its copy in Images is gone and the row is marked
  // undone. The row stays in the log.
  EXPECT_TRUE(pump_until([&] {
    auto log = log_for("holiday.png");
    return exists(downloads() + "/holiday.png") && !exists(downloads() + "/Images/holiday.png") &&
           log && log->undone;
  }));
  // The undone entry offers no second undo.
  EXPECT_TRUE(
      page_until("popup", row + " && !" + row + ".querySelector('button[aria-label=\"Undo\"]')"));
}

TEST_F(FrontEndTest, PopupCountsWaitingFilesAndCleanNowOrganizesThem) {
  ASSERT_NO_FATAL_FAILURE(open_popup());
  const std::string inbox = program().home + "/Inbox";
  fs::create_directories(inbox);
  const json added = json::parse(app::run_command(shell(), program().state, "add_folder_cmd",
                                                  json{{"path", inbox}, {"mode", "manual"}})
                                     .value_or(app::CommandAnswer{false, "\"no answer\""})
                                     .json);
  ASSERT_TRUE(folder_at(inbox)) << added;
  put_file(inbox + "/report.pdf", "a report");

  // The exact text requires that report.pdf is the only file waiting in any folder.
  EXPECT_TRUE(page_until("popup", "textOf('[data-testid=pending]').trim() === '1 files waiting'"))
      << page("popup", "return document.body.textContent;");
  EXPECT_TRUE(exists(inbox + "/report.pdf"));  // a manual folder only collects

  EXPECT_EQ(page("popup", "return click(byText('button', 'Clean Now'));"), "true");
  EXPECT_TRUE(pump_until([&] { return exists(inbox + "/Documents/report.pdf"); }));
  // The pattern rejects a count of zero but leaves the number open, since Clean Now may find files
  // in other folders too.
  EXPECT_TRUE(page_until("popup",
                         "/Organized [1-9][0-9]* file\\(s\\)/.test("
                         "textOf('[data-testid=clean-result]'))"))
      << page("popup", "return document.body.textContent;");
  EXPECT_TRUE(log_for("report.pdf").has_value());
  EXPECT_TRUE(page_until("popup",
                         "$$('[data-testid=entry]').some((e) =>"
                         " e.textContent.includes('report.pdf'))"));
  EXPECT_TRUE(page_until("popup", "!$('[data-testid=pending]')"));
  // This week's counts come from the same log.
  EXPECT_TRUE(page_until("popup",
                         "byText('h2', 'This Week') && byText('h2', 'This Week')"
                         ".closest('section').textContent.includes('Documents')"))
      << page("popup", "return document.body.textContent;");
}

TEST_F(FrontEndTest, PopupOpensTheFirstFolderAndHidesOnClose) {
  ASSERT_NO_FATAL_FAILURE(open_popup());
  const auto folders = db::get_watched_folders();
  ASSERT_TRUE(folders && !folders->empty());
  // The button opens the first watched folder whatever its path is, so the expected path is read
  // from the database.
  const std::string first = folders->front().path;
  EXPECT_EQ(page("popup", "return click(byText('button', 'Open Downloads'));"), "true");
  EXPECT_TRUE(pump_until([&] { return last_opened() == first; })) << slurp(xdg_open_log());

  EXPECT_EQ(page("popup", "return click(byText('button', 'Quit'));"), "true");
  // Quit takes the popup off the screen and keeps its window, so visibility and existence are
  // checked separately.
  EXPECT_TRUE(pump_until([&] {
    return !gtk_widget_get_visible(static_cast<GtkWidget*>(shell().test_gtk_window("popup")));
  }));
  EXPECT_TRUE(shell().window_exists("popup"));  // hidden, not closed
}

TEST_F(FrontEndTest, AWindowGainingTheFocusOpensTheLastOrganizedFolderOnce) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(open_popup());
  // The popup has to be the active window first. Otherwise settings might hold the focus already,
  // and focusing it below would be no change.
  shell().focus_window("popup");
  ASSERT_TRUE(pump_until([&] {
    return gtk_window_is_active(static_cast<GtkWindow*>(shell().test_gtk_window("popup")));
  }));
  ASSERT_NO_FATAL_FAILURE(organize_in_downloads("track.flac", "Music"));
  // Reads the shared slot through its with() accessor and tells whether a folder is waiting to be
  // opened.
  const auto slot_filled = [] {
    return program().state->pending_open_folder->with(
        [](const std::optional<std::string>& slot) { return slot.has_value(); });
  };
  ASSERT_TRUE(pump_until(slot_filled));

  shell().focus_window("settings");
  EXPECT_TRUE(pump_until([&] { return last_opened() == downloads() + "/Music"; }))
      << slurp(xdg_open_log());
  // The slot must end up empty, or the next window to gain the focus would open the same folder
  // again.
  EXPECT_TRUE(pump_until([&] { return !slot_filled(); }));  // taken by the page that asked
}

TEST_F(FrontEndTest, EverySettingsTabRenders) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  // shows is a text expected in the tab's own content, so a tab that switches but renders nothing
  // fails here.
  const struct {
    const char* label;
    const char* tab;
    const char* shows;
  } tabs[] = {
      {"Rules", "rules", "Add Rule"},          {"History", "history", "Revert All"},
      {"Ignore", "ignore", "Select a folder"}, {"General", "general", "Scheduler"},
      {"About", "about", "Version"},           {"Watched Folders", "folders", "Add Folder"},
  };
  for (const auto& tab : tabs) {
    ASSERT_NO_FATAL_FAILURE(open_tab(tab.label, tab.tab)) << tab.label;
    EXPECT_TRUE(
        page_until("settings", "$('main').textContent.includes(" + js_string(tab.shows) + ")"))
        << tab.label << ": " << page("settings", "return $('main').textContent;");
  }
}

TEST_F(FrontEndTest, FoldersTabAddsAFolderByPathAndChangesItsMode) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("Watched Folders", "folders"));
  const std::string projects = program().home + "/Projects";
  fs::create_directories(projects);
  EXPECT_EQ(page("settings", "type($('main input[type=text]'), " + js_string(projects) +
                                 "); return click(byText('main button', 'Add Folder'));"),
            "true");
  ASSERT_TRUE(pump_until([&] { return folder_at(projects).has_value(); }));
  const std::string row = "$$('[data-testid=folder-row]').find((e) => e.textContent.includes(" +
                          js_string(projects) + "))";
  ASSERT_TRUE(page_until("settings", row));

  // Setting the select is enough to save the new mode; no button is pressed.
  EXPECT_EQ(page("settings", "return type(" + row + ".querySelector('select'), 'paused');"),
            "true");
  EXPECT_TRUE(pump_until([&] {
    auto folder = folder_at(projects);
    return folder && folder->mode == "paused";
  }));
  EXPECT_TRUE(page_until("settings", row + ".querySelector('select').value === 'paused'"));

  EXPECT_EQ(
      page("settings", "return click(" + row + ".querySelector('[data-testid=folder-remove]'));"),
      "true");
  EXPECT_TRUE(pump_until([&] { return !folder_at(projects).has_value(); }));
  // The negation applies to the whole find expression, so it holds once no row mentions the path.
  EXPECT_TRUE(page_until("settings", "!" + row));
  EXPECT_TRUE(folder_at(downloads()).has_value());  // only the chosen folder went
}

TEST_F(FrontEndTest, FoldersTabImportsAnArchiveAndOrganizesItsFiles) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("Watched Folders", "folders"));
  const std::string folder = program().home + "/archives";
  fs::create_directories(folder);
  // The two files lie in different subfolders of the archive, so the import has to look below the
  // top level.
  ASSERT_TRUE(testing::write_archive(
      folder + "/takeout.zip", testing::ArchiveFormat::kZip,
      {{"Takeout/Photos/beach.jpg", "a photo"}, {"Takeout/Docs/invoice.pdf", "an invoice"}}));

  // The script does not use the click's result; the chooser is then awaited from the test, which
  // keeps the main loop running.
  EXPECT_EQ(page("settings", "click(byText('main button', 'Import Archive')); return true;"),
            "true");
  GtkFileChooser* chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  answer_chooser(chooser, folder, "takeout.zip");
  EXPECT_TRUE(page_until("settings",
                         "$('main').textContent.includes("
                         "'Extracted 2 file(s) and organized 2 file(s).')"))
      << page("settings", "return $('main').textContent;");
  for (const char* name : {"beach.jpg", "invoice.pdf"}) {
    auto log = log_for(name);
    ASSERT_TRUE(log && log->destination_path) << name;
    EXPECT_TRUE(exists(*log->destination_path)) << *log->destination_path;
  }
  EXPECT_TRUE(exists(folder + "/takeout.zip"));  // the archive itself stays

  // The files are organized inside the import folder, so one logged destination is enough to
  // recognise that folder.
  const std::string destination = *log_for("beach.jpg")->destination_path;
  EXPECT_EQ(page("settings", "return click(byText('main button', 'Open import folder'));"), "true");
  // The staging folder the files were organized in.
  EXPECT_TRUE(pump_until([&] {
    const std::string opened = last_opened();
    // Adding the slash keeps a sibling with the same beginning from passing: "/a/im" is no parent
    // of "/a/import/x". The empty text is ruled out first, because "/" alone begins each absolute
    // path.
    return !opened.empty() && destination.starts_with(opened + "/");
  })) << slurp(xdg_open_log());
}

TEST_F(FrontEndTest, RulesTabCreatesAndDeletesARule) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("Rules", "rules"));
  ASSERT_EQ(page("settings", "return click(byText('main button', 'Add Rule'));"), "true");
  ASSERT_TRUE(page_until("settings", "$('[data-testid=rule-editor]')"));
  // The inputs are found by how their ids end, so whatever stands in front of "-name" does not
  // matter.
  EXPECT_EQ(page("settings", R"JS(
    const editor = $('[data-testid=rule-editor]');
    type(editor.querySelector('[id$="-name"]'), 'Sketches');
    type(editor.querySelector('[id$="-extensions"]'), 'kra, xcf');
    type(editor.querySelector('[id$="-destination"]'), 'Art/Sketches');
    return true;)JS"),
            "true");
  EXPECT_EQ(page("settings", "return click($('[data-testid=rule-editor] button'));"), "true");
  ASSERT_TRUE(pump_until([&] { return rule_named("Sketches").has_value(); }))
      << page("settings", "return $('main').textContent;");
  const auto rule = rule_named("Sketches");
  // The single text "kra, xcf" is split at the comma and the space is trimmed.
  EXPECT_EQ(rule->extensions, (std::vector<std::string>{"kra", "xcf"}));
  EXPECT_EQ(rule->destination, "Art/Sketches");
  EXPECT_TRUE(rule->enabled);

  const std::string row =
      "$$('[data-testid=rule-row]').find((e) => e.textContent.includes('Sketches'))";
  ASSERT_TRUE(page_until("settings", row));
  EXPECT_EQ(page("settings", "return click(" + row + ".querySelector('[data-testid=rule-edit]'));"),
            "true");
  const std::string destination = "$('[data-testid=rule-editor] [id$=\"-destination\"]')";
  ASSERT_TRUE(page_until("settings", destination + ".value === 'Art/Sketches'"));
  EXPECT_EQ(page("settings", "type(" + destination +
                                 ", 'Art/Drafts');"
                                 " return click($('[data-testid=rule-editor] button'));"),
            "true");
  EXPECT_TRUE(pump_until([&] {
    auto edited = rule_named("Sketches");
    // The id must stay the same: an edit changes the stored rule and does not replace it with a
    // new one.
    return edited && edited->destination == "Art/Drafts" && edited->id == rule->id;
  }));
  EXPECT_TRUE(page_until("settings", row + ".textContent.includes('Art/Drafts')"));

  EXPECT_EQ(
      page("settings", "return click(" + row + ".querySelector('[data-testid=rule-delete]'));"),
      "true");
  EXPECT_TRUE(pump_until([&] { return !rule_named("Sketches").has_value(); }));
  EXPECT_TRUE(page_until("settings", "!" + row));
  EXPECT_TRUE(rule_named("Images").has_value());  // only the chosen rule went
}

TEST_F(FrontEndTest, RulesTabExportsAndImportsThroughTheFileDialogs) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("Rules", "rules"));
  const std::string folder = program().home + "/exports";
  fs::create_directories(folder);
  // Taken before anything changes, this list is what the import has to restore.
  const auto exported_names = rule_names();
  ASSERT_FALSE(exported_names.empty());

  EXPECT_EQ(page("settings", "click(byText('main button', 'Export Rules')); return true;"), "true");
  GtkFileChooser* save = wait_for_chooser();
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(save), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_EQ(take_gchar(gtk_file_chooser_get_current_name(save)), "kavro-rules.json");
  // An empty file name keeps the one the dialog offers, which was checked just above.
  answer_chooser(save, folder, "");
  const std::string file = folder + "/kavro-rules.json";
  // The file may exist before its content does, so the wait is for a rule name inside it.
  EXPECT_TRUE(pump_until([&] { return slurp(file).find("\"Images\"") != std::string::npos; }));
  EXPECT_TRUE(page_until("settings", "$('main').textContent.includes('Rules exported')"));

  // Importing with "replace" puts back exactly the exported rules.
  db::Rule extra;
  extra.name = "Temporary";
  extra.extensions = {"tmpx"};
  extra.destination = "Temporary";
  ASSERT_TRUE(db::add_rule(extra));
  EXPECT_EQ(page("settings",
                 "return click(byText('main label', "
                 "'Replace existing rules (otherwise append)').querySelector('input'));"),
            "true");
  EXPECT_EQ(page("settings", "click(byText('main button', 'Import Rules')); return true;"), "true");
  GtkFileChooser* open = wait_for_chooser();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(open), GTK_FILE_CHOOSER_ACTION_OPEN);
  answer_chooser(open, folder, "kavro-rules.json");
  // Compares names and order with the list taken before the export.
  EXPECT_TRUE(pump_until([&] { return rule_names() == exported_names; }))
      << ::testing::PrintToString(rule_names());
  EXPECT_TRUE(page_until("settings", "$('main').textContent.includes('Imported " +
                                         std::to_string(exported_names.size()) + " rules')"))
      << page("settings", "return $('main').textContent;");
}

TEST_F(FrontEndTest, GeneralTabChangesTheLanguage) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("General", "general"));
  const std::string language = "document.getElementById(byText('label', 'Language').htmlFor)";
  EXPECT_EQ(page("settings", "return type(" + language + ", 'pl');"), "true");
  EXPECT_TRUE(page_until("settings", "$('nav').textContent.includes('Ustawienia Kavro')"))
      << page("settings", "return $('nav').textContent;");
  // The page changes its texts by itself, so the stored language is checked separately.
  EXPECT_TRUE(pump_until([] {
    auto settings = db::get_settings();
    return settings && settings->language == "pl";
  }));
  // Back to English through the same field, so the other flows read English texts.
  EXPECT_EQ(page("settings", "return type($('main select'), 'en');"), "true");
  EXPECT_TRUE(page_until("settings", "$('nav').textContent.includes('Kavro Settings')"));
  EXPECT_TRUE(pump_until([] {
    auto settings = db::get_settings();
    return settings && settings->language == "en";
  }));
}

TEST_F(FrontEndTest, GeneralTabSavesTheGracePeriodAndAScheduleThatLaterSavesKeep) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("General", "general"));
  const std::string grace = "$('main input[type=number]')";
  // Enter is what commits the typed number; the script sends it explicitly after typing.
  EXPECT_EQ(page("settings", "const field = " + grace +
                                 "; type(field, '45'); press(field, 'Enter');"
                                 " return true;"),
            "true");
  EXPECT_TRUE(pump_until([] {
    auto settings = db::get_settings();
    return settings && settings->grace_period_seconds == 45;
  }));

  EXPECT_EQ(page("settings", R"JS(
    const field = (label) => document.getElementById(byText('label', label).htmlFor);
    click(byText('main button', 'Enable scheduled cleaning'));
    type(field('Times per day'), '2');
    return true;)JS"),
            "true");
  // The second time field is there only once the count is 2, so it has to appear before the next
  // script can fill it.
  ASSERT_TRUE(page_until("settings", "byText('label', 'Time 2')"));
  // The button labelled "Edit" in the Scheduler section is the one that stores the times, as the
  // check below shows. The search stays inside that section because other parts of the page may
  // use the same text.
  EXPECT_EQ(page("settings", R"JS(
    const field = (label) => document.getElementById(byText('label', label).htmlFor);
    type(field('Time 1'), '07:15');
    type(field('Time 2'), '19:45');
    const section = byText('h2', 'Scheduler').closest('section');
    return click([...section.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Edit'));)JS"),
            "true");
  // Kept as a function because it is used twice: polled after the save, and checked once more
  // after the theme has changed.
  const auto schedule_saved = [] {
    auto settings = db::get_settings();
    return settings && settings->schedule_enabled && settings->schedule_times_per_day == 2 &&
           settings->schedule_time_1 == "07:15" && settings->schedule_time_2 == "19:45";
  };
  EXPECT_TRUE(pump_until(schedule_saved)) << page("settings", "return $('main').textContent;");

  // A later save of the settings record (the theme) keeps the schedule.
  const std::string theme = "document.getElementById(byText('label', 'Theme').htmlFor)";
  EXPECT_EQ(page("settings", "return type(" + theme + ", 'dark');"), "true");
  EXPECT_TRUE(pump_until([] {
    auto settings = db::get_settings();
    return settings && settings->theme == "dark";
  }));
  // Saving the theme from an outdated copy of the settings would write the old schedule back, so
  // the schedule and the grace period are checked again.
  EXPECT_TRUE(schedule_saved());
  EXPECT_EQ(db::get_settings()->grace_period_seconds, 45);

  // A fresh settings page shows what was stored.
  ASSERT_NO_FATAL_FAILURE(reopen_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("General", "general"));
  // Builds a JavaScript expression for the value of the field with this label, so that several can
  // be joined into one condition.
  const auto value_of = [](const std::string& label) {
    return "document.getElementById(byText('label', " + js_string(label) + ").htmlFor).value";
  };
  EXPECT_TRUE(page_until("settings", value_of("Time 1") + " === '07:15' && " + value_of("Time 2") +
                                         " === '19:45' && " + value_of("Theme") + " === 'dark'"))
      << page("settings", "return $('main').innerHTML;");
  EXPECT_TRUE(page_until("settings",
                         "byText('main button', 'Enable scheduled cleaning')"
                         ".getAttribute('aria-checked') === 'true'"));
  EXPECT_TRUE(page_until("settings", grace + ".value === '45'"));

  // The other flows expect files to be organized at once again.
  EXPECT_EQ(page("settings", "const field = " + grace +
                                 "; type(field, '0'); press(field, 'Enter');"
                                 " return true;"),
            "true");
  EXPECT_TRUE(pump_until([] {
    auto settings = db::get_settings();
    return settings && settings->grace_period_seconds == 0;
  }));
}

// Typed and left with WebKit's own number field; the slider clicked where its first stop is.
TEST_F(FrontEndTest, GraceFieldLeftIncompleteShowsTheStoredPeriodAndTheFirstStopSavesZero) {
  const struct {
    const char* name;
    const char* typed;
  } cases[] = {{"emptied", ""}, {"half typed", "-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from 300 seconds, since the one before ends with zero stored.
    ASSERT_NO_FATAL_FAILURE(show_general_tab_with_grace(300));
    ASSERT_TRUE(page_until("settings", "$('main input[type=number]').value === '5'"))
        << grace_shown();
    ASSERT_EQ(page("settings", "$('main input[type=number]').focus(); return true;"), "true");
    // The field holds the single digit 5, so End followed by one BackSpace empties it.
    integration::press_key(shell(), "settings", GDK_KEY_End);
    integration::press_key(shell(), "settings", GDK_KEY_BackSpace);
    integration::type_keys(shell(), "settings", c.typed);
    // A number field reports an empty value for a lone "-" as well, so the script sees the same in
    // both cases although the screen differs.
    EXPECT_TRUE(page_until("settings", "$('main input[type=number]').value === ''"))
        << grace_shown();
    integration::press_key(shell(), "settings", GDK_KEY_Tab);
    EXPECT_TRUE(page_until("settings", "document.activeElement !== $('main input[type=number]')"));
    EXPECT_TRUE(pump_until([&] { return grace_shown() == "\"5 minutes 3 5m\""; })) << grace_shown();
    // Leaving the field must bring back the display without saving: an empty text read as 0 would
    // have been stored as zero seconds.
    EXPECT_EQ(stored_grace(), 300);

    const Box track = box_in_settings("$('main input[type=range]')");
    ASSERT_GT(track.width, 0);
    // The thumb's centre at the track's left end: the first stop.
    integration::click_at(shell(), "settings", track.x + 9, track.y + track.height / 2);
    EXPECT_TRUE(pump_until([] { return stored_grace() == 0; })) << stored_grace();
    EXPECT_TRUE(pump_until([&] { return grace_shown() == "\"0 seconds 0 0s\""; })) << grace_shown();
  }
}

// Edited part by part with WebKit's own time field: its hour part first, then the rest.
TEST_F(FrontEndTest, SchedulerTimeFieldKeepsTheMinutesWhenTheHourIsErased) {
  auto settings = db::get_settings();
  ASSERT_TRUE(settings);
  // With one time per day, "Time 1" is the only slot this test has to look at.
  settings->schedule_times_per_day = 1;
  settings->schedule_time_1 = "09:30";
  ASSERT_TRUE(db::update_settings(*settings));
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(reopen_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("General", "general"));
  ASSERT_TRUE(integration::focus_page(shell(), "settings"));
  const std::string field = "document.getElementById(byText('label', 'Time 1').htmlFor)";
  ASSERT_TRUE(page_until("settings", field + ".value === '09:30'"));
  // Gives the value and the badInput flag as a JSON array. An empty value with the flag set means
  // the field is partly filled; without the flag it is really empty.
  const auto state = [&] {
    return page("settings", "const f = " + field + "; return [f.value, f.validity.badInput];");
  };
  // Scrolls before measuring, because the rectangle is relative to the visible area and scrolling
  // would make an earlier one wrong. The click then goes 18 pixels in from the left edge, onto the
  // hour part.
  const auto click_hour = [&] {
    const Box box = box_of(json::parse(
        page("settings", "const f = " + field +
                             "; f.scrollIntoView({ block: 'center' });"
                             " const r = f.getBoundingClientRect();"
                             " return { x: r.x, y: r.y, width: r.width, height: r.height };"),
        nullptr, false));
    ASSERT_GT(box.width, 0);
    integration::click_at(shell(), "settings", box.x + 18, box.y + box.height / 2);
    ASSERT_TRUE(page_until("settings", "document.activeElement === " + field));
  };
  // Presses the section's button and waits until the database holds the given time for the first
  // slot.
  const auto save = [&](const std::string& time) {
    EXPECT_EQ(page("settings",
                   "const section = byText('h2', 'Scheduler').closest('section');"
                   " return click([...section.querySelectorAll('button')]"
                   ".find((b) => b.textContent.trim() === 'Edit'));"),
              "true");
    EXPECT_TRUE(pump_until([&] {
      auto stored = db::get_settings();
      return stored && stored->schedule_time_1 == time;
    })) << time
        << " " << state();
  };

  ASSERT_NO_FATAL_FAILURE(click_hour());
  integration::press_key(shell(), "settings", GDK_KEY_BackSpace);
  // The field reports no value while its minutes stay; the time under edit is kept.
  EXPECT_TRUE(pump_until([&] { return state() == R"(["",true])"; })) << state();
  // Saving while the hour is missing must store the last complete time, not an empty one.
  save("09:30");
  ASSERT_NO_FATAL_FAILURE(click_hour());
  // Two digits complete the hour and the minutes were never erased, so the value becomes 11:30.
  integration::type_keys(shell(), "settings", "11");
  EXPECT_TRUE(page_until("settings", field + ".value === '11:30'")) << state();
  save("11:30");

  // Every part emptied: the field is cleared, and the first slot's default comes back.
  ASSERT_NO_FATAL_FAILURE(click_hour());
  integration::press_key(shell(), "settings", GDK_KEY_BackSpace);
  EXPECT_TRUE(pump_until([&] { return state() == R"(["",true])"; })) << state();
  // The hour is already erased, so at most two more parts follow: the minutes and, where the field
  // shows one, the half of the day. The loop stops as soon as the field no longer reports a partly
  // filled value.
  for (int part = 1; part < 3 && state() == R"(["",true])"; ++part) {
    integration::press_key(shell(), "settings", GDK_KEY_Right);
    integration::press_key(shell(), "settings", GDK_KEY_BackSpace);
  }
  EXPECT_TRUE(page_until("settings", field + ".value === '08:00'")) << state();
  save("08:00");
}

TEST_F(FrontEndTest, IgnoreTabSavesPatternsIntoTheFoldersIgnoreFile) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("Ignore", "ignore"));
  ASSERT_TRUE(page_until("settings", "[...$('main select').options].some((o) => o.value === " +
                                         js_string(downloads()) + ")"));
  EXPECT_EQ(page("settings", "return type($('main select'), " + js_string(downloads()) + ");"),
            "true");
  // The button becomes usable only after the folder has been chosen, so this also marks the page
  // as ready for input.
  ASSERT_TRUE(page_until("settings",
                         "byText('main button', 'Save .kavroignore') &&"
                         " !byText('main button', 'Save .kavroignore').disabled"));
  // The saved file stays in Downloads for the tests that follow. Their files have names that
  // neither pattern matches, so they are still organized.
  for (const char* pattern : {"*.tmp", "node_modules/"}) {
    EXPECT_EQ(page("settings",
                   "type($('main input[type=text]'), " + js_string(pattern) + "); return true;"),
              "true");
    // Add is disabled until the page has taken in the typed text, and a click before that would do
    // nothing.
    EXPECT_TRUE(page_until("settings", "!byText('main button', 'Add').disabled"));
    EXPECT_EQ(page("settings", "return click(byText('main button', 'Add'));"), "true");
  }
  EXPECT_TRUE(page_until("settings", "$$('[data-testid=ignore-row]').length === 2"));
  EXPECT_EQ(page("settings", "return click(byText('main button', 'Save .kavroignore'));"), "true");
  const std::string file = downloads() + "/.kavroignore";
  // Both patterns are awaited together, since the file is read while the save may still be under
  // way.
  EXPECT_TRUE(pump_until([&] {
    const std::string text = slurp(file);
    return text.find("*.tmp") != std::string::npos &&
           text.find("node_modules/") != std::string::npos;
  })) << slurp(file);
  EXPECT_TRUE(page_until("settings", "byText('main button', 'Saved!')"));

  // A fresh page reads the patterns back from the file.
  ASSERT_NO_FATAL_FAILURE(reopen_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("Ignore", "ignore"));
  ASSERT_TRUE(page_until("settings", "[...$('main select').options].some((o) => o.value === " +
                                         js_string(downloads()) + ")"));
  EXPECT_EQ(page("settings", "return type($('main select'), " + js_string(downloads()) + ");"),
            "true");
  // Joining the rows into one text checks number, wording and order at once.
  EXPECT_TRUE(page_until("settings",
                         "$$('[data-testid=ignore-row]').map((e) => e.textContent"
                         ".trim()).join('|') === '*.tmp|node_modules/'"))
      << page("settings", "return $('main').textContent;");
}

TEST_F(FrontEndTest, HistoryTabRevertAllPutsEveryFileBack) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  // Two files with different destinations show that the revert goes through more than one row.
  ASSERT_NO_FATAL_FAILURE(organize_in_downloads("notes.txt", "Documents"));
  ASSERT_NO_FATAL_FAILURE(organize_in_downloads("song.mp3", "Music"));
  ASSERT_NO_FATAL_FAILURE(open_tab("History", "history"));
  ASSERT_TRUE(page_until("settings",
                         "$$('[data-testid=history-row]').some((e) =>"
                         " e.textContent.includes('song.mp3'))"))
      << page("settings", "return $('main').textContent;");
  EXPECT_EQ(page("settings", "return click(byText('main button', 'Revert All'));"), "true");
  EXPECT_TRUE(pump_until([&] {
    auto notes = log_for("notes.txt");
    auto song = log_for("song.mp3");
    return exists(downloads() + "/notes.txt") && exists(downloads() + "/song.mp3") &&
           !exists(downloads() + "/Documents/notes.txt") && notes && notes->undone && song &&
           song->undone;
  }));
  // With each row undone there is nothing left to revert, and the button says so.
  EXPECT_TRUE(page_until("settings", "byText('main button', 'Revert All').disabled"));
}

TEST_F(FrontEndTest, HistoryTabUndoesOneEntryAndClearsTheHistory) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("History", "history"));
  // The history tab is already open when these files arrive, so the rows must appear without a
  // reload.
  ASSERT_NO_FATAL_FAILURE(organize_in_downloads("clip.mp4", "Videos"));
  ASSERT_NO_FATAL_FAILURE(organize_in_downloads("letter.odt", "Documents"));
  const std::string row =
      "$$('[data-testid=history-row]').find((e) =>"
      " e.textContent.includes('clip.mp4'))";
  ASSERT_TRUE(page_until("settings", row + " && byText('[data-testid=history-row] button',"
                                           " 'Undo')"));
  // The search for the button starts at the row of clip.mp4, because the row of letter.odt offers
  // an Undo as well.
  EXPECT_EQ(page("settings", "return click([..." + row +
                                 ".querySelectorAll('button')].find((b) =>"
                                 " b.textContent.trim() === 'Undo'));"),
            "true");
  EXPECT_TRUE(pump_until([&] {
    auto clip = log_for("clip.mp4");
    return exists(downloads() + "/clip.mp4") && clip && clip->undone;
  }));
  EXPECT_TRUE(page_until("settings", row + ".textContent.includes('Undone')"));
  auto letter = log_for("letter.odt");
  ASSERT_TRUE(letter);
  EXPECT_FALSE(letter->undone);  // only the chosen entry
  EXPECT_TRUE(exists(downloads() + "/Documents/letter.odt"));

  EXPECT_EQ(page("settings", "return click(byText('main button', 'Clear History'));"), "true");
  // An empty list is expected, but a failed query is not accepted as one.
  EXPECT_TRUE(pump_until([] {
    auto logs = db::get_recent_logs(1000);
    return logs && logs->empty();
  }));
  EXPECT_TRUE(page_until("settings", "$('main').textContent.includes('No history')"));
  EXPECT_TRUE(exists(downloads() + "/Documents/letter.odt"));  // clearing moves nothing back
}

// The stall probe: when the undo, on the main thread, starts to move the held file back, a new
// file is dropped into Downloads and the move waits until the processing thread has organized it
// (its row is written before it moves) or a generous deadline has passed.
std::atomic<bool> g_probe_armed{false};
// Tells the test how the wait ended: true when the new file was organized in time, false when the
// deadline passed first.
std::atomic<bool> g_probe_organized{false};
// This and the path below are plain variables. They are set before the replacement call is
// installed, so the threads that run it only read them.
std::thread::id g_main_thread;
std::string g_probe_downloads;

// Stands in for the rename call of the whole process while the test runs. Calls that do not match
// are passed straight on.
int probing_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                      unsigned int flags) {
  // The exchange stands last, so only the undo's own move of held.txt uses up the probe; a rename
  // on the watcher's thread leaves it armed. The name has no folder because the call takes it
  // relative to a folder descriptor.
  if (std::this_thread::get_id() == g_main_thread && std::string_view(oldpath) == "held.txt" &&
      g_probe_armed.exchange(false)) {
    put_file(g_probe_downloads + "/probe.txt", "probe");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // If the undo kept the database locked during the move, the processing thread could not write
    // its row and probe.txt would never arrive. The deadline turns that into a failed check
    // instead of a hang.
    while (!exists(g_probe_downloads + "/Documents/probe.txt") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_probe_organized = exists(g_probe_downloads + "/Documents/probe.txt");
  }
  // The real move happens after the wait, with the arguments unchanged, so the undo itself ends as
  // usual.
  return util::real_fs_calls().renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

TEST_F(FrontEndTest, RevertAllLeavesTheDatabaseToTheWatcherWhileAFileMovesBack) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  // This file is organized before the probe is armed, so its first move is not delayed.
  ASSERT_NO_FATAL_FAILURE(organize_in_downloads("held.txt", "Documents"));
  ASSERT_NO_FATAL_FAILURE(open_tab("History", "history"));
  ASSERT_TRUE(page_until("settings",
                         "$$('[data-testid=history-row]').some((e) =>"
                         " e.textContent.includes('held.txt'))"))
      << page("settings", "return $('main').textContent;");
  g_main_thread = std::this_thread::get_id();
  g_probe_downloads = downloads();
  g_probe_organized = false;
  g_probe_armed = true;
  // The replacement comes after all the probe's variables are set and is tied to this scope, so
  // later tests use the real calls.
  util::ScopedFsCalls seam;
  seam.calls().renameat2 = probing_renameat2;
  EXPECT_EQ(page("settings", "return click(byText('main button', 'Revert All'));"), "true");
  // The armed flag is part of the condition because a revert that never went through the replaced
  // call would leave the probe unused.
  EXPECT_TRUE(pump_until([&] {
    auto held = log_for("held.txt");
    return !g_probe_armed && exists(downloads() + "/held.txt") && held && held->undone;
  }));
  EXPECT_TRUE(g_probe_organized) << "the watcher could not log a move while undo moved a file";
  // Logged after Revert All read its rows: it stays organized.
  auto probe = log_for("probe.txt");
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->undone);
  EXPECT_TRUE(exists(downloads() + "/Documents/probe.txt"));
}

TEST_F(FrontEndTest, AboutTabShowsTheVersion) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(open_tab("About", "about"));
  EXPECT_TRUE(page_until("settings", "textOf('[data-testid=version-box]').includes('0.1.4')"))
      << page("settings", "return $('main').textContent;");
}

// Runs last: the recorded calls change settings and history.
TEST_F(FrontEndTest, TheBackendTakesEveryCallTheStoreSends) {
  const char* source = std::getenv("KAVRO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const json calls = json::parse(slurp(std::string(source) + "/ui/test/contract/store-calls.json"),
                                 nullptr, false);
  ASSERT_TRUE(calls.is_array() && !calls.empty());
  // The recorded calls may overwrite the settings, so a copy is taken now and written back at the
  // end.
  const auto kept = db::get_settings();
  for (const auto& call : calls) {
    const std::string name = call.at("cmd").get<std::string>();
    // run_command does not go through the recording handler, so the tear-down would not see a
    // refusal here and the loop checks for one itself.
    const auto answer = app::run_command(shell(), program().state, name, call.at("args"));
    ASSERT_TRUE(answer.has_value()) << name << " is not a command";
    // A call may still fail for a reason of its own, such as an entry that does not exist. Only an
    // answer that rejects the arguments counts against it.
    if (answer->ok) continue;
    const json error = json::parse(answer->json, nullptr, false);
    EXPECT_FALSE(error.is_string() && is_refusal(error.get<std::string>()))
        << name << " " << call.at("args") << ": " << answer->json;
  }
  if (kept) (void)db::update_settings(*kept);
}

}  // namespace
}  // namespace kavro

// The program's own way out: flush and end the process while the watcher's and scheduler's
// threads still run, instead of destroying what they use.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kavro::app::exit_now(RUN_ALL_TESTS());
}
