// The shell with real WebKit views: the kavro:// pages, the bridge and its refusals, events,
// window operations and flags, navigation, and the setup step.
#include "shell/shell.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/shell_impl.hpp"
#include "shell/shell_support.hpp"

// Last: the X11 headers define macros (None, Bool) that clash with gtest.
#include <gdk/gdkx.h>

namespace kavro {
namespace {

using nlohmann::json;
using testing::pump_until;
using testing::run_js;
using testing::wait_for_page;

// Popup options shared by most of the tests. WindowFlagsReadBackFromTheXServer looks for the
// title, the missing decorations, the above state and the skipped taskbar in what the X server
// reports, so a value changed here must be changed in that test too.
const WindowOptions kPopup{.label = "popup",
                           .url = "/#/popup",
                           .title = "Kavro popup",
                           .width = 300,
                           .height = 420,
                           .decorated = false,
                           .always_on_top = true,
                           .skip_taskbar = true};
// Counterpart of kPopup: it leaves always_on_top and skip_taskbar unset, and the flags test
// expects those states to be absent. The minimum of 700 by 500 is matched there as literal text.
const WindowOptions kSettings{.label = "settings",
                              .url = "/#/settings",
                              .title = "Kavro settings",
                              .width = 900,
                              .height = 650,
                              .min_width = 700,
                              .min_height = 500};

// Gives a test its own Shell on the test page and a backend made of a few fake commands. A test
// opens a window, sends messages from that window's page through call() or op(), and compares the
// parsed answer with ok() or refused(). The names of commands that got as far as the handler
// collect in calls_, so an empty calls_ proves that a refusal came before any command ran.
class ShellTest : public ::testing::Test {
 protected:
  // The fake commands cover the ways a reply can come: at once, as an error, from another thread,
  // from later loop work, and after the calling window was closed.
  void SetUp() override {
    shell_ = std::make_unique<shell::Shell>(testing::test_context());
    shell_->set_command_handler(
        [this](const std::string& cmd, const json& args, shell::Reply reply) {
          // Recorded before the name is looked at, so an unknown command leaves a trace as well.
          // The refusal tests rely on this when they expect calls_ to be empty.
          calls_.push_back(cmd);
          if (cmd == "echo") {
            reply.ok(args);
          } else if (cmd == "fails") {
            reply.error("Path is empty");
          } else if (cmd == "from_thread") {
            // The lambda holds its own copy of the reply, because the handler has returned by the
            // time the thread answers.
            std::thread([reply] { reply.ok("answered on a thread"); }).detach();
          } else if (cmd == "later") {
            // Answers from work queued on the loop, so the page's promise is still pending when
            // the handler returns.
            shell_->post([reply] { reply.ok("answered later"); });
          } else if (cmd == "close_self") {
            // The window goes first and the answer second, so the reply is given for a page whose
            // window has already been closed.
            shell_->close_window("settings");
            reply.ok(nullptr);
          } else {
            // False means that no command of this name exists and that reply was not used; the
            // page then gets the "command ... not found" refusal.
            return false;
          }
          return true;
        });
  }

  // Waiting for the page is part of opening: call() needs window.call, which exists only after the
  // page's script has run.
  void open(const WindowOptions& options) {
    ASSERT_TRUE(shell_->create_window(options));
    ASSERT_TRUE(wait_for_page(*shell_, options.label)) << options.label;
  }

  // Sends `message` (JSON text, or a script expression when `raw`) from the window's page.
  json call(const std::string& label, const std::string& message) {
    // Dumping the message as a JSON string turns it into a quoted JavaScript literal, so quotes,
    // backslashes and even broken JSON reach window.call unchanged.
    const std::string body =
        "return JSON.stringify(await window.call(" + json(message).dump() + "));";
    const std::string result = run_js(*shell_, label, body);
    // The answer is wrapped twice: the page stringifies it, and run_js returns that string as JSON
    // text. For the value 42 the result is "{\"ok\":true,\"value\":42}" with its outer quotes; the
    // first parse yields the inner text, the second the object.
    const json text = json::parse(result, nullptr, false);
    // A failed script gives "error: ...", which is not JSON. Parsing without exceptions yields a
    // discarded value, and the text is returned under "script" so that a failing comparison prints
    // it.
    if (!text.is_string()) return json{{"script", result}};
    return json::parse(text.get<std::string>(), nullptr, false);
  }

  // Wraps a window, event, dialog or opener operation in the bridge's message form. The message
  // names no window: the operation applies to the window whose page sends it, which is why label
  // selects the sender.
  json op(const std::string& label, const std::string& service, const std::string& name,
          const json& args = json::object()) {
    return call(label,
                json{{"kind", "op"}, {"service", service}, {"op", name}, {"args", args}}.dump());
  }

  GtkWindow* gtk_window(const std::string& label) {
    return static_cast<GtkWindow*>(shell_->test_gtk_window(label));
  }

  std::unique_ptr<shell::Shell> shell_;
  // Command names in the order the handler received them.
  std::vector<std::string> calls_;
};

// The two answer shapes of the bridge. Tests compare whole objects, so an additional or missing
// field fails as well as a wrong value.
json ok(const json& value) { return json{{"ok", true}, {"value", value}}; }
json refused(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

TEST_F(ShellTest, PageRoundTripThroughTheBridge) {
  open(kPopup);
  // Non-ASCII letters, quotes, a number and a boolean together show that neither the text nor the
  // JSON types change on the way there and back.
  const json args = {{"path", "/home/u/Ünïcode \"q\""}, {"id", 42}, {"replace", true}};
  EXPECT_EQ(call("popup", json{{"kind", "invoke"}, {"cmd", "echo"}, {"args", args}}.dump()),
            ok(args));
  // Without args the handler sees an empty object, not null, so commands can look up keys in it.
  EXPECT_EQ(call("popup", R"({"kind":"invoke","cmd":"echo"})"), ok(json::object()));
  EXPECT_EQ(call("popup", R"({"kind":"invoke","cmd":"fails","args":{}})"),
            refused("Path is empty"));
  // This answer and the next one arrive after the handler has returned, the second from a thread
  // other than the loop's.
  EXPECT_EQ(call("popup", R"({"kind":"invoke","cmd":"later","args":{}})"), ok("answered later"));
  EXPECT_EQ(call("popup", R"({"kind":"invoke","cmd":"from_thread","args":{}})"),
            ok("answered on a thread"));
  // Here the handler returned false, and the shell itself wrote the refusal.
  EXPECT_EQ(call("popup", R"({"kind":"invoke","cmd":"no_such_cmd","args":{}})"),
            refused("command no_such_cmd not found"));
}

TEST_F(ShellTest, SchemeServesEmbeddedFilesToThePage) {
  open(kPopup);
  // Covers a script file, a path that is not embedded, the root, and a path with a query. The
  // missing path gets the page with status 200 rather than a 404, so its length must equal that of
  // the root.
  const std::string fetch_body = R"JS(
    const answers = [];
    for (const path of ["/other.js", "/no/such/script.js", "/", "/index.html?x=1"]) {
      const response = await fetch(path);
      answers.push([path, response.status, response.headers.get("content-type"),
                    (await response.text()).length]);
    }
    return answers;)JS";
  const json answers = json::parse(run_js(*shell_, "popup", fetch_body));
  // Bytes here, UTF-16 units in the script's length: the two agree only while the test page is
  // plain ASCII.
  const auto page = static_cast<int>(testing::test_page().size());
  EXPECT_EQ(answers,
            json::parse(R"([["/other.js",200,"text/javascript",10],
                                     ["/no/such/script.js",200,"text/html",)" +
                        std::to_string(page) + R"(],["/",200,"text/html",)" + std::to_string(page) +
                        R"(],["/index.html?x=1",200,"text/html",)" + std::to_string(page) + "]]"));
  // Another host of the scheme is not ours.
  EXPECT_EQ(run_js(*shell_, "popup",
                   "try { await fetch('kavro://elsewhere/index.html'); return 'served'; }"
                   " catch (e) { return 'refused'; }"),
            "\"refused\"");
}

// Uses app_context() in place of the test context, so the application's own embedded pages run in
// the three windows.
TEST(RealFrontEndTest, EveryWindowsPageCallsTheBackendThroughTheBridge) {
  shell::Shell desktop(app_context());
  std::map<std::string, int> calls;
  // Commands are counted and then answered with an error: the test needs to know that the pages
  // call, not what they do with the answer.
  desktop.set_command_handler([&](const std::string& cmd, const json&, shell::Reply reply) {
    ++calls[cmd];
    reply.error("not in this test");
    return true;
  });
  ASSERT_TRUE(desktop.create_window(desktop.context().main_window));
  ASSERT_TRUE(desktop.create_window(kPopup));
  ASSERT_TRUE(desktop.create_window(kSettings));
  // Each page's first step loads the settings (the placeholder asks for the version instead).
  EXPECT_TRUE(
      pump_until([&] { return calls["get_settings_cmd"] + calls["get_version_cmd"] >= 3; }));
}

TEST_F(ShellTest, BadInputGetsAClearRefusalAndRunsNothing) {
  open(kPopup);
  // Pairs of message and expected refusal. They go from text that does not parse, through a
  // missing or wrong kind or command, to operations that are not permitted, not supported or given
  // bad arguments, and end with the limits on size and nesting. The too-large message is 2 << 20 =
  // 2,097,152 spaces. The nested one is valid JSON of about 400,000 characters, well below that
  // size, so its depth is what gets it refused.
  const struct {
    std::string message;
    std::string error;
  } cases[] = {
      {"not json", "malformed call: not a JSON object"},
      {"[1,2]", "malformed call: not a JSON object"},
      {"{\"kind\":\"invoke\",\"cmd\":", "malformed call: not a JSON object"},
      {R"({"kind":"nope"})", "malformed call: unknown kind"},
      {R"({"cmd":"echo"})", "malformed call: unknown kind"},
      {R"({"kind":"invoke"})", "malformed call: no command"},
      {R"({"kind":"invoke","cmd":7})", "malformed call: no command"},
      {R"({"kind":"op","service":"shell","op":"execute","args":{}})",
       "not permitted: shell.execute"},
      {R"({"kind":"op","service":"window","op":"set_size","args":{}})",
       "not permitted: window.set_size"},
      {R"({"kind":"op","service":"window","op":"set_position","args":{}})",
       "not permitted: window.set_position"},
      {R"({"kind":"op","service":"window","op":"is_visible","args":{}})",
       "not supported: window.is_visible"},
      {R"({"kind":"op","service":"notification","op":"on_action","args":{}})",
       "not supported: notification.on_action"},
      {R"({"kind":"op","service":"event","op":"listen","args":"x"})",
       "invalid arguments: event.listen"},
      {R"({"kind":"op","service":"event","op":"listen","args":{}})",
       "invalid arguments: event.listen needs an event"},
      {std::string(2 << 20, ' '), "malformed call: the message is too large"},
      {R"({"kind":"invoke","cmd":"echo","args":)" + std::string(200000, '[') +
           std::string(200000, ']') + "}",
       "malformed call: nested too deeply"},
  };
  for (const auto& c : cases) {
    // Only the first 80 characters go into a failure message, since two of the cases are hundreds
    // of kilobytes or more.
    EXPECT_EQ(call("popup", c.message), refused(c.error)) << c.message.substr(0, 80);
  }
  // An object posted as it is reaches the shell as its text form, which is no JSON.
  const std::string raw = run_js(
      *shell_, "popup", "return await window.webkit.messageHandlers.kavro.postMessage({a: 1});");
  // This bypasses window.call, so the bridge's raw answer is a string: one parse undoes run_js,
  // the other reads the answer itself.
  EXPECT_EQ(json::parse(json::parse(raw).get<std::string>()),
            refused("malformed call: not a JSON object"));
  // Several of the refused messages name echo, which would have been recorded had one of them
  // reached the handler.
  EXPECT_TRUE(calls_.empty());
}

// Loads the same test page under another origin, in a window whose label does have rights. The
// only difference is the origin, so that is what the refusals must depend on.
TEST_F(ShellTest, ForeignOriginPageIsRefusedOwnCommandsIncluded) {
  open(kPopup);
  // Without this allowance the shell's own navigation rule would stop the page from loading, and
  // the bridge's origin check would never be reached.
  shell_->test_allow_navigation("http://foreign.test/");
  auto* view = static_cast<WebKitWebView*>(shell_->test_web_view("popup"));
  // The last argument is the base URI, which gives the local HTML the foreign origin without any
  // network access.
  webkit_web_view_load_html(view, testing::test_page().c_str(), "http://foreign.test/");
  // Not loading and having window.call can both still be true of the old page, so the address has
  // to match too. The order matters: the script runs only once the view reports the new address.
  ASSERT_TRUE(pump_until([&] {
    return !webkit_web_view_is_loading(view) &&
           std::string(webkit_web_view_get_uri(view)) == "http://foreign.test/" &&
           run_js(*shell_, "popup", "return typeof window.call;") == "\"function\"";
  }));
  EXPECT_EQ(call("popup", R"({"kind":"invoke","cmd":"echo","args":{}})"),
            refused("not permitted: the page is not of the application's origin"));
  // Operations are covered as well as commands: the address is one that the opener accepts from
  // the application's own page.
  EXPECT_EQ(
      call(
          "popup",
          R"({"kind":"op","service":"opener","op":"open_url","args":{"url":"https://example.com"}})"),
      refused("not permitted: the page is not of the application's origin"));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ShellTest, AWindowOutsideTheThreeLabelsHasNoRights) {
  // Everything but the label equals the settings window, so the label alone decides the refusal.
  WindowOptions other = kSettings;
  other.label = "other";
  open(other);
  EXPECT_EQ(call("other", R"({"kind":"invoke","cmd":"echo","args":{}})"),
            refused("not permitted: unknown window"));
  // Even listening, which needs no command handler, is denied to an unknown label.
  EXPECT_EQ(call("other", R"({"kind":"op","service":"event","op":"listen","args":{"event":"x"}})"),
            refused("not permitted: unknown window"));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ShellTest, ForeignFrameIsRefusedAndForeignFramesDoNotLoad) {
  open(kPopup);
  // An opaque-origin frame let through for the test may reach the handler, but not with the
  // main frame's stamp.
  shell_->test_allow_navigation("data:");
  // Sends an echo call that the main frame would be allowed to make. The frame has another origin,
  // so it passes the outcome, answer or rejection, to its parent by postMessage, and the page
  // keeps it in frameAnswers.
  const std::string frame =
      "<script>window.webkit.messageHandlers.kavro.postMessage("
      "JSON.stringify({kind:'invoke',cmd:'echo',args:{}})).then("
      "(a) => parent.postMessage(a, '*'), (e) => parent.postMessage('rejected ' + e, '*'));"
      "</script>";
  // Two layers of quoting: dump() makes the HTML a JavaScript string literal, and
  // encodeURIComponent then makes it fit into a data: address.
  run_js(*shell_, "popup",
         "const f = document.createElement('iframe'); f.src = 'data:text/html,' + "
         "encodeURIComponent(" +
             json(frame).dump() + "); document.body.appendChild(f);");
  ASSERT_TRUE(pump_until(
      [&] { return run_js(*shell_, "popup", "return window.frameAnswers.length;") == "1"; }));
  const json answer = json::parse(run_js(*shell_, "popup", "return window.frameAnswers[0];"));
  ASSERT_TRUE(answer.is_string()) << answer;
  // A refusal is expected as an answer. The text "rejected ..." would not parse as JSON and would
  // fail the test here.
  EXPECT_EQ(json::parse(answer.get<std::string>()),
            refused("not permitted: call from a frame that is not the application's page"));
  EXPECT_TRUE(calls_.empty());

  // Without the test's allowance a frame of another origin is never loaded.
  run_js(*shell_, "popup",
         "const f = document.createElement('iframe'); f.src = 'https://foreign.test/frame';"
         "document.body.appendChild(f);");
  // The navigation is decided some time after the script has added the frame, so the list is
  // polled.
  ASSERT_TRUE(pump_until([&] {
    // Kept in a local so that find() and end() work on the same container.
    const auto refused_list = shell_->test_refused_navigations();
    return std::ranges::find(refused_list, "https://foreign.test/frame") != refused_list.end();
  }));
  // A refused frame address must not be passed to the opener either, unlike a clicked link in the
  // page.
  EXPECT_TRUE(testing::xdg_open_calls().empty() ||
              testing::xdg_open_calls().back() != "https://foreign.test/frame");
}

TEST_F(ShellTest, NavigationAwayIsRefusedAndWebLinksGoToTheOpener) {
  open(kPopup);
  // The recorded calls may include those of earlier tests, so only the growth from this count is
  // checked.
  const auto before = testing::xdg_open_calls().size();
  run_js(*shell_, "popup", "document.getElementById('web').click();");
  ASSERT_TRUE(pump_until([&] { return testing::xdg_open_calls().size() == before + 1; }));
  // The query must arrive with its plain ampersand, not escaped and not cut off.
  EXPECT_EQ(testing::xdg_open_calls().back(), "https://example.com/docs?a=1&b=2");
  run_js(*shell_, "popup", "document.getElementById('file').click();");
  run_js(*shell_, "popup", "window.location.href = 'https://example.com/script';");
  // The scripted navigation is issued after the click on the file link, and its entry in the
  // refused list is what ends the wait.
  ASSERT_TRUE(pump_until([&] {
    const auto list = shell_->test_refused_navigations();
    return std::ranges::find(list, "https://example.com/script") != list.end();
  }));
  auto* view = static_cast<WebKitWebView*>(shell_->test_web_view("popup"));
  // Refusing must also leave the view where it was, including the part after the hash.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "kavro://localhost/#/popup");
  EXPECT_EQ(testing::xdg_open_calls().size(), before + 1);  // file: and scripted: not opened
}

TEST_F(ShellTest, OpenUrlWithinTheFourPatternsOnly) {
  open(kPopup);
  const auto before = testing::xdg_open_calls().size();
  EXPECT_EQ(op("popup", "opener", "open_url", {{"url", "https://example.com/page"}}), ok(nullptr));
  // The page's answer does not wait for the recording program to have written its line, so the
  // count is polled.
  ASSERT_TRUE(pump_until([&] { return testing::xdg_open_calls().size() == before + 1; }));
  EXPECT_EQ(testing::xdg_open_calls().back(), "https://example.com/page");
  // Two schemes outside the permitted ones and a bare path without a scheme.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/home"}) {
    EXPECT_EQ(op("popup", "opener", "open_url", {{"url", url}}),
              refused("not permitted: opener.open_url outside mailto:, tel:, http:, https:"))
        << url;
  }
  EXPECT_EQ(testing::xdg_open_calls().size(), before + 1);
}

TEST_F(ShellTest, EventsReachOnlyListeningPagesWithTheExactPayload) {
  open(kPopup);
  open(kSettings);
  // The answer's value is the listener's id, which unlisten needs further down.
  const json listened = op("popup", "event", "listen", {{"event", "file-organized"}});
  ASSERT_EQ(listened["ok"], true);
  // Quotes, a closing script tag, a backtick and a template placeholder would break or alter a
  // script if the payload were pasted in unescaped.
  const std::string payload = R"({"file":"a\"b</script>'`${x}","success":true,"u":"Ü–日本"})";
  // Emitted from another thread, as emit() has to accept; joining at once keeps the captured
  // payload alive for long enough.
  std::thread([&] { shell_->emit("file-organized", payload); }).join();
  shell_->emit("other-event", "1");
  ASSERT_TRUE(
      pump_until([&] { return run_js(*shell_, "popup", "return window.events.length;") == "1"; }));
  const json events = json::parse(run_js(*shell_, "popup", "return window.events;"));
  // The page receives the payload as the very string that was emitted, not as a parsed object.
  EXPECT_EQ(events, json::array({json::array({"file-organized", payload})}));
  // The settings page has not asked for this event.
  EXPECT_EQ(run_js(*shell_, "settings", "return window.events.length;"), "0");
  // A payload that is not UTF-8 (a NUL byte counts as such) arrives as valid text instead of
  // breaking the call.
  shell_->emit("file-organized", "bad \xff byte");
  // The length is given because a plain C string would end at the NUL: 3 + 1 + 4 = 8 bytes.
  shell_->emit("file-organized", std::string("nul\0byte", 8));
  ASSERT_TRUE(
      pump_until([&] { return run_js(*shell_, "popup", "return window.events.length;") == "3"; }));
  EXPECT_EQ(run_js(*shell_, "popup", "return window.events[1][1];"), "\"bad \uFFFD byte\"");
  EXPECT_EQ(run_js(*shell_, "popup", "return window.events[2][1];"), "\"nul\uFFFDbyte\"");
  // Emptied so that the count of 1 below can only come from events delivered after this point.
  run_js(*shell_, "popup", "window.events = [];");

  EXPECT_EQ(
      op("popup", "event", "unlisten", {{"event", "file-organized"}, {"id", listened["value"]}}),
      ok(nullptr));
  shell_->emit("file-organized", "2");
  // A later event on a listened name proves the loop ran past the unlistened one.
  ASSERT_EQ(op("popup", "event", "listen", {{"event", "marker"}})["ok"], true);
  shell_->emit("marker", "3");
  ASSERT_TRUE(
      pump_until([&] { return run_js(*shell_, "popup", "return window.events.length;") == "1"; }));
  // The marker was emitted last. If it is the first and only entry, the event sent after unlisten
  // was not delivered.
  EXPECT_EQ(run_js(*shell_, "popup", "return window.events[0][0];"), "\"marker\"");
}

// Events come in bursts from the processing thread; the shell hands them over in batches, which
// must still keep every event, its order and its exact payload, per window.
TEST_F(ShellTest, BurstOfEventsFromAThreadArrivesCompleteAndInOrder) {
  open(kPopup);
  open(kSettings);
  ASSERT_EQ(op("popup", "event", "listen", {{"event", "file-organized"}})["ok"], true);
  ASSERT_EQ(op("popup", "event", "listen", {{"event", "marker"}})["ok"], true);
  ASSERT_EQ(op("settings", "event", "listen", {{"event", "marker"}})["ok"], true);

  // Texts that are awkward inside a script: quotes, backslashes, script tags, characters beyond
  // ASCII, an attempt to end a string literal, control characters, the line separators U+2028 and
  // U+2029, and a literal backslash sequence that must not turn into a letter.
  const std::vector<std::string> tricky = {
      R"({"file":"say \"hi\"","success":true})",
      R"({"file":"C:\\back\\slash\\","success":false})",
      R"({"file":"</script><script>window.hacked=1</script>"})",
      "{\"file\":\"\xC3\x9C\xE2\x80\x93\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\"}",
      "'); window.hacked = 1; ('",
      "line\nbreak\r\ttab \x01\x1f\x7f \u2028\u2029 \\u0041",
      "",
  };
  constexpr int kBurst = 3000;
  json popup_expected = json::array();
  json settings_expected = json::array();
  // Filled completely before the thread starts; from then on the thread only reads it.
  std::vector<std::pair<std::string, std::string>> emitted;
  for (int i = 0; i < kBurst; ++i) {
    // The running number makes every payload distinct, so a lost, doubled or swapped event shows
    // up in the comparison.
    const std::string payload = tricky[i % tricky.size()] + " #" + std::to_string(i);
    emitted.emplace_back("file-organized", payload);
    popup_expected.push_back(json::array({"file-organized", payload}));
    // Unheard events in between must neither arrive nor disturb the order of the others.
    if (i % 7 == 0) emitted.emplace_back("nobody-listens", payload);
    // True for 0, 500, ... 2500: 6 markers. The popup therefore expects 3000 + 6 = 3006 events and
    // the settings window 6.
    if (i % 500 == 0) {
      emitted.emplace_back("marker", std::to_string(i));
      popup_expected.push_back(json::array({"marker", std::to_string(i)}));
      settings_expected.push_back(json::array({"marker", std::to_string(i)}));
    }
  }
  // The main loop keeps running while the thread emits, so the burst spans several flushes.
  std::thread emitter([&] {
    for (const auto& [event, payload] : emitted) shell_->emit(event, payload);
  });
  const std::string total = std::to_string(popup_expected.size());
  // The result is kept and asserted only after the join. A failing ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the process.
  const bool arrived =
      pump_until([&] { return run_js(*shell_, "popup", "return window.events.length;") == total; });
  emitter.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(json::parse(run_js(*shell_, "popup", "return window.events;")), popup_expected);
  // Two of the payloads would set window.hacked if any part of them ran as script.
  EXPECT_EQ(run_js(*shell_, "popup", "return window.hacked === undefined;"), "true");
  // The popup being complete says nothing about the other window, so this one is waited for
  // separately.
  ASSERT_TRUE(pump_until([&] {
    return run_js(*shell_, "settings", "return window.events.length;") ==
           std::to_string(settings_expected.size());
  }));
  EXPECT_EQ(json::parse(run_js(*shell_, "settings", "return window.events;")), settings_expected);

  // A window that starts listening gets the events emitted from then on, and only those.
  ASSERT_EQ(op("settings", "event", "listen", {{"event", "file-organized"}})["ok"], true);
  std::thread([&] {
    shell_->emit("file-organized", "after");
    shell_->emit("marker", "end");
  }).join();
  // The 6 markers from before plus the two events just emitted make 8. The earlier file-organized
  // events must not be delivered afterwards, or the count would differ.
  const std::string settings_total = std::to_string(settings_expected.size() + 2);
  ASSERT_TRUE(pump_until([&] {
    return run_js(*shell_, "settings", "return window.events.length;") == settings_total;
  }));
  EXPECT_EQ(
      json::parse(run_js(*shell_, "settings", "return window.events.slice(-2);")),
      json::array({json::array({"file-organized", "after"}), json::array({"marker", "end"})}));
}

// A backlog built while the main loop was busy reaches the pages in bounded slices, one after
// the other: every event arrives, in order, with its exact payload; a payload longer than a
// slice's text still goes (alone); and a window that goes away while its slice is on the way
// does not hold up the others.
TEST_F(ShellTest, BacklogArrivesWholeAndInOrderInBoundedSlices) {
  open(kPopup);
  open(kSettings);
  ASSERT_EQ(op("popup", "event", "listen", {{"event", "file-organized"}})["ok"], true);
  ASSERT_EQ(op("popup", "event", "listen", {{"event", "marker"}})["ok"], true);
  ASSERT_EQ(op("settings", "event", "listen", {{"event", "file-organized"}})["ok"], true);
  // Counts the deliver calls of each script call: they run in one task, before its microtasks.
  run_js(*shell_, "popup", R"(
    window.slices = [];
    const keep = window.__kavro__.deliver;
    window.__kavro__.deliver = (event, payload) => {
      if (!window.inSlice) {
        window.inSlice = true;
        window.slices.push(0);
        queueMicrotask(() => { window.inSlice = false; });
      }
      window.slices[window.slices.length - 1]++;
      keep(event, payload);
    };)");

  constexpr int kBacklog = 30000;
  // Longer than a slice's text limit on its own, so it cannot fit into a slice under the normal
  // rule.
  const std::string long_text(shell::kMaxEventBytesPerCall + 1024, 'x');
  json expected = json::array();
  // Emitted on the main loop's own thread without running it: all of it waits for the loop.
  for (int i = 0; i < kBacklog; ++i) {
    // For i = 5 this gives {"n":5 followed by five spaces and a brace. For i = 17, 10017 and 20017
    // the long text takes the place of the number. The i % 13 spaces vary the lengths, so slices
    // do not fill up evenly.
    const std::string payload = (i % 10000 == 17 ? long_text : R"({"n":)" + std::to_string(i)) +
                                std::string(static_cast<std::size_t>(i % 13), ' ') + "}";
    shell_->emit("file-organized", payload);
    expected.push_back(json::array({"file-organized", payload}));
    if (i % 3 == 0) shell_->emit("nobody-listens", payload);
    // True for 999, 1999, ... 29999: 30 markers, so the popup expects 30,030 events.
    if (i % 1000 == 999) {
      shell_->emit("marker", std::to_string(i));
      expected.push_back(json::array({"marker", std::to_string(i)}));
    }
  }
  // Runs right after the first flush sent the first slice, before any page answered it.
  shell_->post([this] { shell_->close_window("settings"); });

  const std::string total = std::to_string(expected.size());
  // Two minutes instead of the default 30 seconds, because the backlog is large and goes out slice
  // by slice.
  ASSERT_TRUE(
      pump_until([&] { return run_js(*shell_, "popup", "return window.events.length;") == total; },
                 std::chrono::seconds(120)));
  EXPECT_EQ(json::parse(run_js(*shell_, "popup", "return window.events;")), expected);
  // Confirms that the window really went away during the delivery, so the complete list above was
  // reached without it.
  EXPECT_FALSE(shell_->window_exists("settings"));

  // One number per script call: how many events that call delivered.
  const json slices = json::parse(run_js(*shell_, "popup", "return window.slices;"));
  std::size_t delivered = 0, largest = 0;
  for (const json& size : slices) {
    delivered += size.get<std::size_t>();
    largest = std::max(largest, size.get<std::size_t>());
  }
  // The slices together must account for the whole list; otherwise the wrapper missed some
  // deliveries and the limits below would prove little.
  EXPECT_EQ(delivered, expected.size());
  EXPECT_LE(largest, shell::kMaxEventsPerCall);
  // With at most kMaxEventsPerCall events in a slice, at least this many slices are needed. The
  // division rounds down, and slices cut short by the text limit only add to the number.
  EXPECT_GE(slices.size(), expected.size() / shell::kMaxEventsPerCall);

  // Once the backlog is gone, a new event finds the way free again.
  shell_->emit("marker", "after");
  const std::string more = std::to_string(expected.size() + 1);
  ASSERT_TRUE(
      pump_until([&] { return run_js(*shell_, "popup", "return window.events.length;") == more; }));
  EXPECT_EQ(run_js(*shell_, "popup", "return window.events.at(-1);"), R"(["marker","after"])");
}

TEST_F(ShellTest, WindowOperationsOnTheCallingWindow) {
  open(kPopup);
  // Shown first, so that hide has a visible effect.
  gtk_widget_show(GTK_WIDGET(gtk_window("popup")));
  EXPECT_EQ(op("popup", "window", "start_dragging"), ok(nullptr));
  EXPECT_EQ(op("popup", "window", "hide"), ok(nullptr));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(gtk_window("popup"))));
  EXPECT_EQ(op("popup", "window", "show"), ok(nullptr));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(gtk_window("popup"))));
  // Size before the refused call, compared with the size after it: the refusal must not have
  // resized the window first.
  int width = 0, height = 0;
  gtk_window_get_size(gtk_window("popup"), &width, &height);
  EXPECT_EQ(op("popup", "window", "set_size", {{"width", 10}, {"height", 10}}),
            refused("not permitted: window.set_size"));
  int width_after = 0, height_after = 0;
  gtk_window_get_size(gtk_window("popup"), &width_after, &height_after);
  EXPECT_EQ(width_after, width);
  EXPECT_EQ(height_after, height);
}

// Takes ownership of a string allocated by GLib: copies it, frees it, and turns null into an empty
// string.
std::string take_name(gchar* name) {
  std::string text = name != nullptr ? name : "";
  g_free(name);
  return text;
}

// The file chooser the shell opened (GTK's own dialog: the test bus has no portal).
GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  pump_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        found = GTK_FILE_CHOOSER(it->data);
      }
    }
    // Frees the list only; the windows in it belong to GTK.
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

TEST_F(ShellTest, FileDialogsAnswerAsynchronously) {
  open(kSettings);
  const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / "dialogs";
  std::filesystem::create_directories(folder);
  // The file must exist for the open dialogs to be able to select it.
  std::ofstream(folder / "rules.json") << "[]";
  // Expected values by request: a single open answers with a path string, multiple with an array
  // even for one file, and a cancelled dialog with null.
  const struct {
    std::string request;
    std::vector<std::string> pick;  // files picked (or the save name offered); empty: cancel
    json value;
  } cases[] = {
      {R"({"kind":"op","service":"dialog","op":"open","args":{"filters":[{"name":"JSON","extensions":["json"]}],"multiple":false,"directory":false}})",
       {"rules.json"},
       (folder / "rules.json").string()},
      {R"({"kind":"op","service":"dialog","op":"open","args":{"multiple":true}})",
       {"rules.json"},
       json::array({(folder / "rules.json").string()})},
      {R"({"kind":"op","service":"dialog","op":"open","args":{}})", {}, nullptr},
      {R"({"kind":"op","service":"dialog","op":"save","args":{"filters":[],"defaultPath":"kavro-rules.json"}})",
       {},
       nullptr},
      {R"({"kind":"op","service":"dialog","op":"save","args":{"filters":[{"name":"JSON","extensions":["json"]}],"defaultPath":"kavro-rules.json"}})",
       {"kavro-rules.json"},
       (folder / "kavro-rules.json").string()},
  };
  for (const auto& c : cases) {
    run_js(*shell_, "settings",
           "window.dialogAnswer = undefined; window.call(" + json(c.request).dump() +
               ").then((a) => { window.dialogAnswer = a; });");
    GtkFileChooser* chooser = open_chooser();
    ASSERT_NE(chooser, nullptr) << c.request;
    // Decides the directory of the saved path too, since a save answers with this folder plus the
    // offered name.
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    for (const std::string& name : c.pick) {
      if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // In a save dialog nothing is selected; the name already offered must be the request's
        // defaultPath.
        EXPECT_EQ(take_name(gtk_file_chooser_get_current_name(chooser)), name);
      } else {
        gtk_file_chooser_select_filename(chooser, (folder / name).c_str());
      }
    }
    // The condition never holds, so this simply runs the loop for 200 ms. The chooser loads its
    // folder and applies the selection asynchronously, and responding earlier could find nothing
    // selected.
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    // Stands in for the user pressing a button.
    gtk_dialog_response(GTK_DIALOG(chooser),
                        c.pick.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    // A cancelled dialog also produces an answer object, with a null value, so undefined can only
    // mean that no answer has come yet.
    ASSERT_TRUE(pump_until([&] {
      return run_js(*shell_, "settings", "return window.dialogAnswer !== undefined;") == "true";
    })) << c.request;
    json value = json::parse(run_js(*shell_, "settings", "return window.dialogAnswer;"))["value"];
    EXPECT_EQ(value, c.value) << c.request;
  }
}

TEST_F(ShellTest, APageSeesItsWindowGainTheFocus) {
  std::vector<std::string> focused;
  shell_->set_focus_handler([&](const std::string& label) { focused.push_back(label); });
  open(kSettings);
  open(kPopup);
  shell_->focus_window("popup");
  // The popup must really be active first; otherwise the settings window might already have the
  // focus and would gain nothing.
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(gtk_window("popup")); }));
  run_js(*shell_, "settings",
         "window.focusCount = 0; window.addEventListener('focus', () => ++window.focusCount);");
  // Drops what opening the windows reported, so that an entry for "settings" can only come from
  // the call below.
  focused.clear();
  shell_->focus_window("settings");
  EXPECT_TRUE(pump_until(
      [&] { return run_js(*shell_, "settings", "return window.focusCount > 0;") == "true"; }));
  // The shell's own handler must report the change as well as the page's focus event.
  EXPECT_NE(std::ranges::find(focused, "settings"), focused.end());
}

TEST_F(ShellTest, APageClosingItsOwnWindowDoesNotFreeItsViewUnderTheCall) {
  // Two routes to the same situation: the window's own close operation, and a command whose
  // handler closes the window before it replies.
  const char* messages[] = {
      R"({"kind":"op","service":"window","op":"close","args":{}})",
      R"({"kind":"invoke","cmd":"close_self","args":{}})",
  };
  // The second pass opens the same label again, which already requires the first close to have
  // released it.
  for (const char* message : messages) {
    open(kSettings);
    // Not awaited: the page may be gone before its answer is read.
    run_js(*shell_, "settings", std::string("window.call(") + json(message).dump() + ");");
    ASSERT_TRUE(pump_until([&] { return !shell_->window_exists("settings"); })) << message;
    // Runs the loop for another 300 ms so that work left over from the closed view happens while
    // this test is still watching.
    pump_until([] { return false; }, std::chrono::milliseconds(300));
  }
  // The label is free and the shell still serves a new window of it.
  open(kSettings);
  EXPECT_EQ(call("settings", R"({"kind":"invoke","cmd":"echo","args":{"a":1}})"),
            ok(json{{"a", 1}}));
}

TEST_F(ShellTest, WindowsByLabel) {
  ASSERT_TRUE(shell_->create_window(shell_->context().main_window));
  // A label can be taken only once: the second attempt returns false and the first window stays.
  EXPECT_FALSE(shell_->create_window(shell_->context().main_window));
  EXPECT_FALSE(shell_->window_exists("popup"));
  open(kPopup);
  EXPECT_TRUE(shell_->window_exists("popup"));
  shell_->hide_window("popup");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(gtk_window("popup"))));
  shell_->show_window("popup");
  shell_->focus_window("popup");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(gtk_window("popup"))));
  // Nothing shows or closes the hidden main window.
  shell_->show_window("main");
  shell_->focus_window("main");
  shell_->close_window("main");
  EXPECT_TRUE(shell_->window_exists("main"));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(gtk_window("main"))));
  shell_->close_window("popup");
  EXPECT_FALSE(shell_->window_exists("popup"));
  shell_->close_window("popup");  // twice is harmless
}

// Asks the X server through the xprop tool, so the tests see what was really set and not what GTK
// remembers. The window must be realized, as it has no X id before that. If the tool cannot be
// started the result is empty.
std::string xprop(GtkWindow* window) {
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
  const std::string command = "xprop -id " + std::to_string(xid);
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

TEST_F(ShellTest, WindowFlagsReadBackFromTheXServer) {
  ASSERT_TRUE(shell_->create_window(shell_->context().main_window));
  open(kPopup);
  open(kSettings);
  for (const char* label : {"popup", "settings"}) {
    // The states are read only after mapping, because the window manager keeps them for windows on
    // the screen.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk_window(label))); }));
  }
  const std::string popup = xprop(gtk_window("popup"));
  EXPECT_NE(popup.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << popup;
  EXPECT_NE(popup.find("_NET_WM_STATE_ABOVE"), std::string::npos) << popup;
  EXPECT_NE(popup.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0"),
            std::string::npos)
      << popup;
  EXPECT_NE(popup.find("WM_NAME(UTF8_STRING) = \"Kavro popup\""), std::string::npos) << popup;

  const std::string settings = xprop(gtk_window("settings"));
  EXPECT_EQ(settings.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("_NET_WM_STATE_ABOVE"), std::string::npos) << settings;
  // Also guards the two absence checks above: they would hold for empty output, this one would
  // not.
  EXPECT_NE(settings.find("program specified minimum size: 700 by 500"), std::string::npos)
      << settings;

  // The main window is never mapped, so it is checked through GTK instead of xprop.
  GtkWindow* main = gtk_window("main");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main)));
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(main)));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(main));
  EXPECT_STREQ(gtk_window_get_title(main), "Kavro");
}

TEST_F(ShellTest, HiddenMainWindowKeepsItsTimersRunning) {
  ASSERT_TRUE(shell_->create_window(shell_->context().main_window));
  ASSERT_TRUE(wait_for_page(*shell_, "main"));
  // The page's timer is set to three seconds; the wait is much longer because a web engine may
  // slow down the timers of hidden pages.
  EXPECT_TRUE(pump_until(
      [&] { return run_js(*shell_, "main", "return window.timerFiredAfter > 0;") == "true"; },
      std::chrono::seconds(20)));
  // Shows that the page did count as hidden, without which the timer would prove nothing.
  EXPECT_EQ(run_js(*shell_, "main", "return document.visibilityState;"), "\"hidden\"");
}

TEST_F(ShellTest, ThreePagesShareOneWebProcess) {
  ASSERT_TRUE(shell_->create_window(shell_->context().main_window));
  ASSERT_TRUE(wait_for_page(*shell_, "main"));
  open(kPopup);
  open(kSettings);
  // Counts the children of this process whose name is that of WebKit's page process, using the
  // first four fields of /proc/<pid>/stat: id, name in parentheses, state and parent id.
  std::size_t web_processes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state, parent;
    // Entries of /proc that are not processes have no such file or no such fields, and are passed
    // over.
    if (!(stat >> pid >> name >> state >> parent)) continue;
    // The kernel cuts process names to 15 characters, hence the comparison by prefix. The parent
    // check leaves out web processes started by other programs.
    if (parent == std::to_string(getpid()) && name.starts_with("(WebKitWebProc")) ++web_processes;
  }
  EXPECT_EQ(web_processes, 1u);
}

TEST(ShellRunTest, SetupRunsOnceOnTheLoopAfterTheMainWindowExists) {
  shell::Shell desktop(testing::test_context());
  int runs = 0;
  bool main_existed = false;
  desktop.set_setup([&](AppHandle& handle) -> Result<void> {
    ++runs;
    main_existed = handle.window_exists("main");
    // Quitting from inside the setup is what lets run() return; the main window has been looked up
    // before that.
    desktop.quit(0);
    return {};
  });
  EXPECT_EQ(desktop.run(), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(main_existed);
}

TEST(ShellRunTest, FailedSetupStopsWithItsMessage) {
  shell::Shell desktop(testing::test_context());
  // The setup's error text must appear behind the shell's own prefix on standard error, and run()
  // must not report success.
  desktop.set_setup([](AppHandle&) -> Result<void> { return fail("tray went missing"); });
  ::testing::internal::CaptureStderr();
  const int status = desktop.run();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_NE(errors.find("Failed to setup app: tray went missing"), std::string::npos) << errors;
}

TEST(ShellRunTest, QuitFromAnotherThreadEndsTheLoopWithItsStatus) {
  shell::Shell desktop(testing::test_context());
  std::thread worker;
  desktop.set_setup([&](AppHandle&) -> Result<void> {
    // The worker may quit before or after the setup has returned; in both cases run() has to end
    // with status 3.
    worker = std::thread([&] { desktop.quit(3); });
    return {};
  });
  EXPECT_EQ(desktop.run(), 3);
  // Joined only after run() has returned, since the thread is what makes it return. The check
  // before it is an EXPECT, so the join is reached even when the status is wrong.
  worker.join();
}

TEST(ShellRunTest, TooltipAndPostedWorkRunOnTheLoop) {
  shell::Shell desktop(testing::test_context());
  // This test never calls run(): pump_until drives the loop from the test's own thread, which
  // therefore is the loop's thread.
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::string> tooltips;
  bool posted_on_loop = false;
  desktop.set_tooltip_handler([&](const std::string& text) {
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    tooltips.push_back(text);
  });
  // Both calls come from another thread and only queue work, because the loop is not running until
  // pump_until below.
  std::thread([&] {
    desktop.set_tray_tooltip("Kavro – 5 files waiting");
    desktop.post([&] { posted_on_loop = std::this_thread::get_id() == loop_thread; });
  }).join();
  ASSERT_TRUE(pump_until([&] { return posted_on_loop; }));
  // Only the posted work is waited for. The tooltip was set before it, so by then it must have
  // been handled, exactly once.
  EXPECT_EQ(tooltips, std::vector<std::string>{"Kavro – 5 files waiting"});
}

}  // namespace
}  // namespace kavro
