// The application context's fixed values, the permission set and the serving of embedded files.
#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "app_context.hpp"

namespace kavro {
namespace {

// Builds the context value and answers the questions put to it: which bytes belong to a request
// path, and whether a window may call an operation or open a URL. A request is resolved to a table
// entry, and the entry's own path, not the requested one, decides the content type before its
// brotli stream is unpacked. The permission checks only read the sets that app_context fills in.
// The context holds a span over the embedded table, so the table must outlive every copy of the
// context.
constexpr std::string_view kIndex = "/index.html";

// Every operation granted to the three windows, by service.
std::map<std::string, std::set<std::string>> granted_operations() {
  // The same operation name may stand under several services, as "close" does under "window" and
  // "resources"; each is a separate grant.
  return {
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"window",
       {"title",
        "theme",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "scale_factor",
        "current_monitor",
        "primary_monitor",
        "available_monitors",
        "monitor_from_point",
        "cursor_position",
        "get_all_windows",
        "is_visible",
        "is_focused",
        "is_maximized",
        "is_minimized",
        "is_fullscreen",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_enabled",
        "is_always_on_top",
        "activity_name",
        "scene_identifier",
        "toggle_maximize_from_drag_region",
        "show",
        "hide",
        "close",
        "set_focus",
        "start_dragging"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
      {"app",
       {"name", "version", "identifier", "shell_version", "bundle_type",
        "supports_multiple_windows", "register_listener", "remove_listener"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu",
        "set_as_help_menu",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
        "set_icon_with_template"}},
      {"resources", {"close"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"autostart", {"enable", "disable", "is_enabled"}},
      {"dialog", {"message", "open", "save"}},
      {"notification",
       {"notify", "show", "batch", "cancel", "cancel_all", "get_pending", "get_active",
        "remove_active", "is_permission_granted", "request_permission", "permission_state",
        "create_channel", "delete_channel", "list_channels", "register_action_types", "on_action"}},
      {"opener", {"open_url", "open_path", "reveal_item_in_dir"}},
  };
}

// Compares whole paths byte by byte, so case and the leading slash count. The result points into
// the table behind the span, not to a copy, and null means no entry has that path.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
  const auto it = std::ranges::find(files, path, &EmbeddedFile::path);
  return it == files.end() ? nullptr : &*it;
}

// Adds a slash only where one is lacking: "/settings" gives "/settings/index.html", while "/" and
// an empty path both give "/index.html".
std::string with_index(std::string_view path) {
  std::string joined(path);
  if (!joined.ends_with('/')) joined += '/';
  return joined + "index.html";
}

// The lookup order: the path, path + ".html", path + "/index.html", else the page.
const EmbeddedFile* resolve(std::span<const EmbeddedFile> files, std::string_view path) {
  // An exact match must be tried first, so that a stored file is never hidden by one of the
  // fallbacks.
  if (const auto* file = find_file(files, path)) return file;
  if (const auto* file = find_file(files, std::string(path) + ".html")) return file;
  if (const auto* file = find_file(files, with_index(path))) return file;
  // A path that names no file, such as the page route "/settings", ends up here and gets the index
  // page. The result is null only if the table has no such entry.
  return find_file(files, kIndex);
}

}  // namespace

bool PermissionSet::grants(const std::string& window, const std::string& service,
                           const std::string& op) const {
  // Anything not listed is refused: an unknown window, service or operation each gives false. The
  // lookup uses find because this method is const and operator[] would have to insert missing
  // services.
  if (!windows.contains(window)) return false;
  const auto it = operations.find(service);
  return it != operations.end() && it->second.contains(op);
}

// A scope entry is a prefix followed by "*": "https://*" matches every https address.
bool PermissionSet::url_in_scope(std::string_view url) const {
  return std::ranges::any_of(url_scope, [&](const std::string& pattern) {
    const std::string_view prefix = std::string_view(pattern).substr(0, pattern.size() - 1);
    return pattern.ends_with('*') && url.starts_with(prefix);
  });
}

// Counts grants, not distinct names: "show" is listed under both "window" and "notification" and
// so counts twice.
std::size_t PermissionSet::operation_count() const {
  std::size_t count = 0;
  for (const auto& [service, ops] : operations) count += ops.size();
  return count;
}

// The dot is part of each table entry, so "/a.mjs" does not match ".js" and the order of the rows
// does not matter. Matching is case-sensitive, and a name with no listed ending gets the general
// binary type.
std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& [extension, type] : kTypes) {
    if (name.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

bool brotli_decompress(const std::uint8_t* data, std::size_t size, std::size_t expected,
                       std::string& out) {
  // The decoder writes into raw memory and cannot grow a string, so the full size must exist
  // beforehand. Earlier contents of the output are lost, even on failure.
  out.assign(expected, '\0');
  // Goes in as the room available and comes back as the number of bytes written, which is why it
  // can be compared with the expected size below.
  std::size_t decoded = expected;
  // An exact-size buffer: a longer stream fails for want of room, a shorter one the size check.
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(size, data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != expected) {
    // Drops whatever was decoded before the failure; serve relies on this to answer a damaged
    // stream with empty bytes.
    out.clear();
    return false;
  }
  return true;
}

ServedFile AppContext::serve(std::string_view path) const {
  const EmbeddedFile* file = resolve(files, path);
  if (file == nullptr) return {std::string(path), "text/plain", ""};
  // Type and path come from the entry found: a request for "/settings" that falls back to the
  // index page is answered as "/index.html" with "text/html", not with the type of an unknown
  // extension.
  ServedFile served{std::string(file->path), content_type_for(file->path), ""};
  if (!brotli_decompress(file->brotli, file->brotli_size, file->served_size, served.bytes)) {
    served.content_type = "text/plain";
  }
  return served;
}

AppContext app_context() {
  AppContext context;
  context.product_name = "Kavro";
  context.version = "0.1.4";
  context.identifier = "org.kavro.Kavro";
  context.authors = "kavro";
  context.description = "A tray file organizer that sorts new files into folders by rules";
  // Members not named here keep the defaults from WindowOptions, so the window is decorated,
  // resizable and without a minimum size. It starts hidden and must be shown explicitly.
  context.main_window = WindowOptions{.label = "main",
                                      .url = "index.html",
                                      .title = "Kavro",
                                      .width = 800,
                                      .height = 600,
                                      .visible = false,
                                      .skip_taskbar = true};
  context.default_icon = render_icon(32);
  context.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                             "icons/icon.icns", "icons/icon.ico"};
  context.files = embedded_files();
  // The rights are not split by window: each label listed here may call every operation granted
  // below. A window with another label gets none.
  context.permissions.windows = {"main", "popup", "settings"};
  context.permissions.operations = granted_operations();
  context.permissions.url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return context;
}

}  // namespace kavro
