/*
 * Builds the application context the shell tests run on and gives them ways to drive the GTK loop
 * and run script in a window's page. Page text is compressed here and kept in a heap table, so the
 * shell reads it through the same kind of entries as its real embedded files. Waiting is done by
 * pumping the loop rather than sleeping, and wait_for_page combines that pumping with a script
 * check. What a test sent to the opener is read back from a log file.
 */
#include "shell/shell_support.hpp"

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "support/web_view.hpp"

namespace kavro::testing {
namespace {

std::string compress(const std::string& content) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 64;
  std::string out(size, '\0');
  // The size goes in as the capacity of the buffer and comes back as the number of bytes written,
  // which the resize then trims to.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                        reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

struct OwnedTable {
  std::vector<std::string> paths;
  std::vector<std::string> streams;
  std::vector<EmbeddedFile> files;
};

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  return pump_web_until(done, deadline);
}

AppContext context_with_files(const std::map<std::string, std::string>& files) {
  auto* table = new OwnedTable;  // lives for the whole test run, like the real table
  for (const auto& [path, content] : files) {
    table->paths.push_back(path);
    table->streams.push_back(compress(content));
  }
  // The entries are made in a second pass, once the vectors have stopped growing: a reallocation
  // would move short strings and leave earlier data pointers dangling. Both passes walk the same
  // sorted map, so index i matches.
  std::size_t i = 0;
  for (const auto& [path, content] : files) {
    table->files.push_back(EmbeddedFile{
        table->paths[i], reinterpret_cast<const std::uint8_t*>(table->streams[i].data()),
        table->streams[i].size(), content.size()});
    ++i;
  }
  AppContext context = app_context();
  context.files = table->files;
  return context;
}

std::string test_page() {
  return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title>
<script>
window.events = [];
window.__kavro__ = { deliver(event, payloadText) { window.events.push([event, payloadText]); } };
window.call = async (message) => JSON.parse(await window.webkit.messageHandlers.kavro.postMessage(
    typeof message === "string" ? message : JSON.stringify(message)));
window.started = Date.now();
window.timerFiredAfter = 0;
setTimeout(() => { window.timerFiredAfter = Date.now() - window.started; }, 3000);
window.frameAnswers = [];
window.addEventListener("message", (event) => window.frameAnswers.push(event.data));
</script></head>
<body><a id="web" href="https://example.com/docs?a=1&b=2">web</a>
<a id="file" href="file:///etc/passwd">file</a></body></html>)HTML";
}

AppContext test_context() {
  return context_with_files({{"/index.html", test_page()}, {"/other.js", "export {};"}});
}

std::string run_js(shell::Shell& shell, const std::string& label, const std::string& body) {
  return run_script(static_cast<WebKitWebView*>(shell.test_web_view(label)), body,
                    std::chrono::seconds(30));
}

// A null or still loading view counts as not ready. Results are JSON text, hence the quotes around
// the expected word.
bool wait_for_page(shell::Shell& shell, const std::string& label) {
  return pump_until([&] {
    auto* view = static_cast<WebKitWebView*>(shell.test_web_view(label));
    if (view == nullptr || webkit_web_view_is_loading(view)) return false;
    return run_js(shell, label, "return typeof window.call;") == "\"function\"";
  });
}

// An unset variable gives an empty list. The log is read from its start on each call, so callers
// compare counts before and after an action.
std::vector<std::string> xdg_open_calls() {
  std::vector<std::string> lines;
  const char* log = std::getenv("KAVRO_XDG_OPEN_LOG");
  if (log == nullptr) return lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kavro::testing
