#include "shell/desktop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "util/fs.hpp"

namespace kavro::shell {
namespace {

std::string os_error(int error) { return g_strerror(error); }

// Takes ownership of the error and frees it, so the caller must not use its pointer afterwards.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

bool needs_quotes(const std::string& argument) {
  if (argument.empty()) return true;
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return argument.find_first_of(kReserved) != std::string::npos;
}

// The general escaping of a string value in a desktop entry.
std::string escape_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> read_own_program_link() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0) return std::nullopt;
  path.resize(static_cast<std::size_t>(length));
  return path;
}

bool is_program_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool path_exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::string config_home() {
  const char* value = g_getenv("XDG_CONFIG_HOME");
  if (value != nullptr && g_path_is_absolute(value)) return value;
  return std::string(g_get_home_dir()) + "/.config";
}

// Keeps the texts and a reference to the bus alive between the two calls. send_notification
// allocates it; on_capabilities deletes it and releases the bus.
struct NotificationRequest {
  GDBusConnection* bus;
  std::string app_name, icon, title, body;
};

void on_notified(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  // A notification server that is missing or refuses is no failure of ours.
  g_clear_error(&error);
}

bool advertises_markup(GVariant* capabilities) {
  if (capabilities == nullptr) return false;
  GVariant* list = g_variant_get_child_value(capabilities, 0);
  bool markup = false;
  gsize count = 0;
  // Just the array is allocated here. The strings still belong to list, so list is released only
  // after the last comparison.
  const gchar** items = g_variant_get_strv(list, &count);
  for (gsize i = 0; i < count; ++i) markup = markup || std::strcmp(items[i], "body-markup") == 0;
  g_free(items);
  g_variant_unref(list);
  return markup;
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotificationRequest> request(static_cast<NotificationRequest*>(data));
  GError* error = nullptr;
  GVariant* capabilities = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // A failed query leaves capabilities null. The notification is still sent then, with its body
  // unescaped.
  g_clear_error(&error);
  std::string body = request->body;
  if (advertises_markup(capabilities)) {
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }
  if (capabilities != nullptr) g_variant_unref(capabilities);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The null gives an empty actions array, 0 asks for a new notification instead of replacing one,
  // and -1 leaves the display time to the server. The strings are copied into the variant, so
  // request may end with this function.
  GVariant* arguments = g_variant_new("(susssas@a{sv}i)", request->app_name.c_str(), 0u,
                                      request->icon.c_str(), request->title.c_str(), body.c_str(),
                                      nullptr, g_variant_builder_end(&hints), -1);
  g_dbus_connection_call(request->bus, "org.freedesktop.Notifications",
                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "Notify", arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_notified, nullptr);
  g_object_unref(request->bus);
}

// D-Bus strings must be UTF-8; a title or body that is not becomes valid text.
std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

// GLib checks that the Exec line's program exists before it expands "%%", so a program path
// holding "%" would never start from a GLib session; `env` as the program avoids that check.
std::string exec_line(const std::string& program) {
  // For example, /opt/50%/app becomes env /opt/50%%/app --autostart.
  const std::string exec = desktop_exec_argument(program) + " --autostart";
  return program.find('%') == std::string::npos ? exec : "env " + exec;
}

}  // namespace

ProgramLinkReader& program_link_reader() {
  static ProgramLinkReader reader = read_own_program_link;
  return reader;
}

std::string program_path() {
  auto link = program_link_reader()();
  if (!link) return "kavro";
  // An upgrade that replaced the program file while we run leaves the link naming the old file
  // with " (deleted)" appended; the new program sits at the original path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (link->ends_with(kDeleted) && !path_exists(*link)) {
    std::string original = link->substr(0, link->size() - kDeleted.size());
    if (is_program_file(original)) return original;
  }
  return *link;
}

// The order of the two layers matters. For /opt/$x the first loop gives /opt/\$x, the quotes go
// around it, and escape_value then doubles the backslash: "/opt/\\$x". A reader undoes the string
// escaping first and the quoting second. The characters escaped in the loop are also in kReserved,
// so those backslashes always end up inside quotes; a percent sign alone is doubled without
// quotes.
std::string desktop_exec_argument(const std::string& argument) {
  std::string quoted;
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  if (needs_quotes(argument)) quoted = "\"" + quoted + "\"";
  return escape_value(quoted);
}

std::string autostart_entry(const std::string& product, const std::string& description,
                            const std::string& program) {
  std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  entry += "Name=" + escape_value(product) + "\n";
  entry += "Comment=" + escape_value(description) + "\n";
  entry += "Exec=" + exec_line(program) + "\n";
  entry += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return entry;
}

std::string autostart_path(const std::string& product) {
  return config_home() + "/autostart/" + product + ".desktop";
}

Result<void> write_autostart(const std::string& product, const std::string& description) {
  const std::string path = autostart_path(product);
  gchar* folder = g_path_get_dirname(path.c_str());
  const int made = g_mkdir_with_parents(folder, 0755);
  const int error = errno;
  g_free(folder);
  if (made != 0) return fail(os_error(error));
  return util::write_whole_file(path, autostart_entry(product, description, program_path()),
                                {.new_file_mode = 0644});
}

Result<void> remove_autostart(const std::string& product) {
  // A missing entry counts as removed, so disabling autostart twice succeeds.
  if (unlink(autostart_path(product).c_str()) != 0 && errno != ENOENT) {
    return fail(os_error(errno));
  }
  return {};
}

Result<bool> autostart_exists(const std::string& product) {
  struct stat info {};
  // A folder of that name counts as not enabled, while a link to a regular file counts as enabled,
  // since stat follows links.
  if (stat(autostart_path(product).c_str(), &info) == 0) return S_ISREG(info.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(os_error(errno));
}

Result<void> spawn_detached(const std::string& program, const std::string& target) {
  // Arguments end at their first NUL, so the program would otherwise receive a shortened target.
  if (target.find('\0') != std::string::npos) return fail("Path contains a NUL byte");
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>(target.c_str()),
                   nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself; nothing waits for it.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &error)) {
    return fail(take_error(error));
  }
  return {};
}

void send_notification(GDBusConnection* bus, const std::string& app_name, const std::string& icon,
                       const std::string& title, const std::string& body) {
  auto* request =
      new NotificationRequest{G_DBUS_CONNECTION(g_object_ref(bus)), valid_utf8(app_name),
                              valid_utf8(icon), valid_utf8(title), valid_utf8(body)};
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_capabilities, request);
}

Result<std::string> private_folder(const std::string& name) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  const std::string base = runtime != nullptr && g_path_is_absolute(runtime)
                               ? std::string(runtime)
                               : std::string(g_get_user_cache_dir());
  const std::string folder = base + "/" + name;
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0) return fail(os_error(errno));
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat info {};
  // lstat looks at the entry itself, so a symlink fails the directory test even when it leads to a
  // folder. The test must come before chmod, which would follow the link. It also covers an entry
  // that already existed, which mkdir reports as EEXIST.
  if (lstat(folder.c_str(), &info) != 0) return fail(os_error(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    return fail(folder + " is not a private folder of this user");
  }
  // A folder with mode 0755 has the bits 055 under the mask and is cut to 0700; one with 0700 is
  // left alone.
  if ((info.st_mode & 0077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return fail(os_error(errno));
  }
  return folder;
}

}  // namespace kavro::shell
