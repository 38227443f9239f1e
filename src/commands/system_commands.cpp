// Start at login, the desktop's opener, windows, notifications, version, language, defaults and
// ignore files.
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "ignore/ignore.hpp"
#include "tray/tray.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"
#include "util/text.hpp"
#include "util/unsafe_folders.hpp"

// Carries out the front end's desktop requests and works out the download folder and language to
// start with. The download folder goes from the user-dirs.dirs text through get_downloads_folder
// into initialize_defaults_cmd, which stores it only once is_safe_download_folder accepts it.
// Opening a folder or web address is checked first and then handed to spawn_detached, which passes
// `environ` on to the child. Window, notification, autostart and ignore-file commands delegate
// straight to AppHandle, tray or ignore. Environment variables are read again on each call, so a
// changed value counts at once.
extern char** environ;

namespace kavro::commands {
namespace {

// An unset variable gives nothing, a set but empty one an empty string, so callers that treat both
// alike also test for empty. The value is copied because a later change of the environment may
// invalidate getenv's pointer.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// $HOME when set and not empty, else the password database's entry for this user.
std::optional<std::string> home_dir() {
  if (auto home = env_value("HOME"); home && !home->empty()) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, so both are
  // tested. The entry's strings live in `buffer`, hence the copy before returning. An entry too
  // large for the buffer counts as no home.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::string config_home(const std::string& home) {
  // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base directory rules require.
  if (auto config = env_value("XDG_CONFIG_HOME"); config && config->starts_with('/'))
    return *config;
  return home + "/.config";
}

// A missing or unreadable file gives an empty text, which download_dir_from_user_dirs then treats
// as naming no folder.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The size test keeps the root: "/a//" becomes "/a", but "//" becomes "/" and not an empty path.
std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Device and inode see through links and differing spellings. When either path cannot be examined,
// such as a folder not created yet, only the spellings are compared, without trailing slashes.
bool same_folder(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) {
    return strip_trailing_slashes(a) == strip_trailing_slashes(b);
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool is_directory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool has_web_scheme(const std::string& target) {
  auto starts = [&](std::string_view scheme) {
    if (target.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = target[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

bool has_control_characters(const std::string& text) {
  // The bytes must be unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
  // count as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

Result<void> enable_autostart_cmd(AppHandle& handle) { return handle.autostart_enable(); }
Result<void> disable_autostart_cmd(AppHandle& handle) { return handle.autostart_disable(); }
Result<bool> is_autostart_enabled_cmd(AppHandle& handle) { return handle.autostart_is_enabled(); }

Result<void> spawn_detached(const std::string& program, const std::string& argument) {
  if (auto ok = util::refuse_nul(argument); !ok) return ok;
  std::string program_copy = program;
  std::string argument_copy = argument;
  char* argv[] = {program_copy.data(), argument_copy.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno. Success means only that the
  // child was started; its later exit status is dropped by the thread below.
  const int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) return fail(util::os_error_text(error));
  // Reaped in the background so a finished child leaves no zombie; nobody waits for it.
  std::thread([pid] {
    int status = 0;
    // A wait interrupted by a signal is repeated; any other failure ends the thread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<void> open_folder_cmd(const std::string& path) {
  if (path.empty()) return fail("Path is empty");
  if (util::has_nul(path)) return fail(std::string(util::kNulInPath));
  // Only folders and web addresses go to the desktop's handler: anything else (a document, a
  // program, a text that xdg-open would read as an option) could start something unexpected.
  const bool web = has_web_scheme(path) && !has_control_characters(path);
  const bool folder = path.starts_with('/') && is_directory(path);
  if (!web && !folder)
    return fail("Cannot open " + util::to_utf8_lossy(path) +
                ": it is neither an existing folder nor an http or https address");
  std::fprintf(stderr, "[open_folder_cmd] opening: %s\n", util::to_utf8_lossy(path).c_str());
  return spawn_detached("xdg-open", path);
}

std::optional<std::string> download_dir_from_user_dirs(const std::string& text,
                                                       const std::string& home) {
  std::optional<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest = util::trim_ascii_white_space(line);
    if (!rest.starts_with("XDG_DOWNLOAD_DIR")) continue;
    rest.remove_prefix(std::string_view("XDG_DOWNLOAD_DIR").size());
    rest = util::trim_ascii_white_space(rest);
    // Refuses longer names that share the prefix: XDG_DOWNLOAD_DIR_X="/a" leaves "_X=..." here and
    // is skipped.
    if (!rest.starts_with('=')) continue;
    rest = util::trim_ascii_white_space(rest.substr(1));
    // The size test keeps a single quote character from serving as both the opening and the
    // closing one.
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
    std::string value;
    std::string_view quoted = rest.substr(1, rest.size() - 2);
    for (size_t i = 0; i < quoted.size(); ++i) {
      // A backslash is dropped and the character after it taken literally, so \" yields a quote; a
      // lone backslash at the end stays.
      if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
      value += quoted[i];
    }
    if (value.starts_with("$HOME")) {
      // With home "/home/u", "$HOME/Files" leaves the tail "/Files" and gives "/home/u/Files",
      // while "$HOMEX/a" leaves "X/a" and is skipped as another variable.
      std::string tail = value.substr(5);
      if (!tail.empty() && tail.front() != '/') continue;
      value = home + tail;
    } else if (!value.starts_with('/')) {
      continue;
    }
    found = value;  // the last assignment wins, as in a shell
  }
  if (!found) return std::nullopt;
  // Tested after the loop, so a last line naming the home folder gives nothing even if an earlier
  // line named a usable one.
  if (strip_trailing_slashes(*found) == strip_trailing_slashes(home)) return std::nullopt;
  return strip_trailing_slashes(*found);
}

std::string get_downloads_folder() {
  // A download folder equal to the home folder would make the organizer sweep the whole home,
  // so that case falls back to "$HOME/Downloads" like a missing configuration.
  if (auto home = home_dir()) {
    const std::string text = read_small_file(config_home(*home) + "/user-dirs.dirs");
    // The parser rejects the home folder by spelling only; same_folder also catches a link that
    // leads to it.
    if (auto configured = download_dir_from_user_dirs(text, *home);
        configured && !same_folder(*configured, *home))
      return util::to_utf8_lossy(*configured);
  }
  if (auto home = env_value("HOME"); home && !home->empty() && util::is_valid_utf8(*home))
    return strip_trailing_slashes(*home) + "/Downloads";
  // Reached when HOME is unset, empty or not valid UTF-8. The temporary folder counts as unsafe,
  // so initialize_defaults_cmd does not add it.
  return "/tmp";
}

std::optional<std::string> unsafe_folder_refusal(const std::string& folder) {
  if (util::has_nul(folder)) return std::nullopt;  // refused by every call that would use it
  const auto reason = util::UnsafeFolders::current().reason(folder);
  if (!reason) return std::nullopt;
  return "Refusing to organize " + util::to_utf8_lossy(folder) + ": it is " + *reason;
}

bool is_safe_download_folder(const std::string& folder) {
  if (folder.empty() || util::has_nul(folder) || !folder.starts_with('/')) return false;
  struct stat status {};
  // A failed stat is let through on purpose, since the folder need not exist yet; the
  // unsafe-folder check still judges it.
  if (stat(folder.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) return false;
  return !util::UnsafeFolders::current().reason(folder);
}

void show_notification(AppHandle& handle, const std::string& title, const std::string& body) {
  handle.notify(title, body);
}

void close_popup(AppHandle& handle) {
  if (handle.window_exists("popup")) handle.hide_window("popup");
}

void close_settings(AppHandle& handle) {
  if (handle.window_exists("settings")) handle.close_window("settings");
}

void show_popup_cmd(AppHandle& handle) { tray::show_popup_window(handle); }

std::pair<std::string, std::string> get_version_cmd(AppHandle& handle) {
  return {handle.package_version(), std::string(kReleaseDate)};
}

std::string language_from_locale(const std::string& locale) {
  // Cuts the encoding or modifier first, then the region: "de_DE.UTF-8" becomes "de_DE", then
  // "de". "C.UTF-8" ends as "c", which is not in the list and gives "en".
  std::string tag = locale.substr(0, locale.find_first_of(".@"));
  std::string language = tag.substr(0, tag.find_first_of("-_"));
  for (char& c : language)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* known : {"pl", "it", "de", "fr", "ru", "ja", "es"})
    if (language == known) return language;
  return "en";
}

std::string get_system_language() {
  // Follows the locale precedence, and the first non-empty variable decides alone: LC_ALL=C with
  // LANG=de_DE gives "en".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = env_value(name); value && !value->empty()) return language_from_locale(*value);
  }
  return "en";
}

Result<void> initialize_defaults_cmd() {
  // The download folder is added also when it does not exist yet (the watch picks it up once it
  // appears), but never when it is a folder that must not be organized: the default rules still
  // go in, and the answer says why no folder was added.
  const std::string folder = get_downloads_folder();
  const bool safe = is_safe_download_folder(folder);
  if (safe) {
    // A storage failure here returns before the default rules are inserted.
    if (auto added = db::add_watched_folder(folder, "silent"); !added) return fail(added.error());
  }
  if (auto inserted = db::insert_default_rules(); !inserted) return inserted;
  if (!safe) {
    // unsafe_folder_refusal has no text for a path that exists but is not a folder, so that case
    // takes the fallback message. The call fails here although the rules are already stored.
    return fail(unsafe_folder_refusal(folder).value_or(
        "Refusing to watch " + util::to_utf8_lossy(folder) + ": it is not a folder"));
  }
  return {};
}

std::string greet(const std::string& name) {
  return "Hello, " + name + "! You've been greeted from C++!";
}

std::vector<std::string> load_kavroignore_cmd(const std::string& folder_path) {
  return ignore::load_kavroignore(folder_path);
}

Result<void> save_kavroignore_cmd(const std::string& folder_path,
                                  const std::vector<std::string>& patterns) {
  return ignore::save_kavroignore(folder_path, patterns);
}

}  // namespace kavro::commands
