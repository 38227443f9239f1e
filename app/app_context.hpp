#pragma once
// The application context: the fixed description the shell is built with (identity, the hidden
// main window, icons, the embedded front-end files and the permission set). Built once by
// `app_context()`, read-only afterwards; no GTK header here, so anything may include it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

// How a window is created; the tray fills one for popup and settings, the context for main.
struct WindowOptions {
  std::string label;
  std::string url;  // relative to kavro://localhost, e.g. "index.html" or "/#/popup"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool visible = true;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// One embedded file as the build step stored it: a complete brotli stream.
struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  const std::uint8_t* brotli;
  std::size_t brotli_size;
  std::size_t served_size;
};

// The answer to one request for an embedded file.
struct ServedFile {
  std::string path;  // the path actually served (after the fallbacks)
  std::string content_type;
  std::string bytes;
};

// Which windows may call which platform-service operations, and the opener's URL scope.
struct PermissionSet {
  std::set<std::string> windows;                            // labels with rights
  std::map<std::string, std::set<std::string>> operations;  // service -> granted ops
  std::vector<std::string> url_scope;                       // "https://*" and so on

  bool grants(const std::string& window, const std::string& service, const std::string& op) const;
  bool url_in_scope(std::string_view url) const;
  std::size_t operation_count() const;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, unpremultiplied
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string authors;
  std::string description;
  WindowOptions main_window;
  Icon default_icon;
  std::vector<std::string> packaging_icons;
  std::span<const EmbeddedFile> files;
  PermissionSet permissions;

  // Serves a request path ("/", "/assets/x.js", "/settings") with the fallbacks: the path,
  // path + ".html", path + "/index.html", else "/index.html". Always answers unless the table is
  // empty or a stored stream is damaged (then empty bytes and content type "text/plain").
  ServedFile serve(std::string_view path) const;
};

// Builds the context; called once at start-up.
AppContext app_context();

// The embedded table generated at build time.
std::span<const EmbeddedFile> embedded_files();

// Content type for a path by its extension.
std::string content_type_for(std::string_view path);

// Decompresses one complete brotli stream; false when it is damaged or not of expected size.
bool brotli_decompress(const std::uint8_t* data, std::size_t size, std::size_t expected,
                       std::string& out);

// The default icon drawn by our own code at any size (square).
Icon render_icon(int size);

// A PNG file (8-bit RGBA, no interlace) of an icon.
std::string encode_png(const Icon& icon);

}  // namespace kavro
