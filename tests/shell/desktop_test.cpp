// The shell's desktop services: the autostart entry (launched through GLib's own desktop-entry
// loader), the opener, the private folder of the tray icon and notifications on a fake server.
#include "shell/desktop.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "shell/shell_support.hpp"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using testing::pump_until;

// A file that does not exist yet reads as an empty string, which lets callers poll for content
// that another process is about to write.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder is reused if it exists, so files of an earlier run may still be there and tests must
// overwrite or tolerate them.
fs::path scratch(const std::string& name) {
  const char* root = std::getenv("KAVRO_TEST_ROOT");
  fs::path folder = fs::path(root != nullptr ? root : "/tmp") / name;
  fs::create_directories(folder);
  return folder;
}

// A program that writes its arguments, one per line, next to itself.
void write_recorder(const fs::path& program) {
  // The script finds its own path in $0 and adds .args. With one argument per line, the content
  // --autostart and a newline proves that exactly one argument arrived, unsplit.
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
  fs::permissions(program, fs::perms::owner_all);
}

TEST(AutostartTest, EntryStartsAnAwkwardProgramPathWithTheAutostartArgument) {
  const fs::path folder = scratch("autostart");
  // Each name holds characters that mean something in an Exec line or to a shell: blanks, quotes,
  // dollar, backtick, percent and backslash. They become part of the program's path, and the blank
  // in the file name adds one more.
  const std::string names[] = {
      "plain",        "with space",  "it's \"quoted\"", "dollar $HOME and `tick`",
      "100% done %f", "back\\slash",
  };
  for (const std::string& name : names) {
    const fs::path program = folder / name / "prog ram";
    write_recorder(program);
    // name refers into the array, so subtracting its start gives the index. Entry files are called
    // 0.desktop to 5.desktop, which leaves the program path as the only awkward part.
    const fs::path entry = folder / (std::to_string(&name - names) + ".desktop");
    // The temporary stream closes at the end of this statement, so the entry is complete on disk
    // before GLib loads it.
    std::ofstream(entry) << shell::autostart_entry("Kavro", "test", program.string());

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << name;
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << name << ": " << (error != nullptr ? error->message : "");
    g_object_unref(info);
    const fs::path args = program.string() + ".args";
    // Launching returns before the script has written its file, hence the polling.
    ASSERT_TRUE(pump_until([&] { return read_file(args) == "--autostart\n"; })) << name;
  }
}

TEST(AutostartTest, ShellEnablesQueriesAndDisablesTheEntryNamedAfterTheProduct) {
  shell::Shell desktop(app_context());
  const fs::path entry = fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "Kavro.desktop";
  ASSERT_EQ(shell::autostart_path("Kavro"), entry.string());
  // Starts from a known state; an entry left by an earlier run would make the first query answer
  // true.
  ASSERT_TRUE(desktop.autostart_disable());
  EXPECT_EQ(desktop.autostart_is_enabled(), Result<bool>(false));
  ASSERT_TRUE(desktop.autostart_enable());
  EXPECT_EQ(desktop.autostart_is_enabled(), Result<bool>(true));
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("Name=Kavro\n"), std::string::npos);
  EXPECT_NE(text.find(" --autostart\n"), std::string::npos);
  ASSERT_TRUE(desktop.autostart_enable());  // again: replaced, still one entry
  ASSERT_TRUE(desktop.autostart_disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(desktop.autostart_disable());  // nothing to remove is no failure
}

// What the kernel names as our program's file after an upgrade replaced it while running: a
// real program copied, started, replaced, and its /proc link read.
std::string link_of_a_replaced_program(const fs::path& program) {
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    // The child leaves with _exit if exec fails, so it does not run the exit handlers it inherited
    // from the test program.
    _exit(127);
  }
  // The child runs the copy once its link names it.
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string text;
  // Until exec has happened the link names the test program itself. Replacing the file before that
  // would start the new copy, and the link would never read as deleted.
  pump_until([&] {
    std::error_code error;
    text = fs::read_symlink(link, error).string();
    return text == program.string();
  });
  const fs::path replacement = program.string() + ".new";
  fs::copy_file("/bin/sleep", replacement, fs::copy_options::overwrite_existing);
  // Renaming over the program takes the name from the old file while the process still runs it.
  // The kernel then shows the old path with " (deleted)" added.
  fs::rename(replacement, program);
  std::error_code error;
  text = fs::read_symlink(link, error).string();
  kill(pid, SIGKILL);
  // Reaps the killed child so that no zombie stays behind for the rest of the run.
  waitpid(pid, nullptr, 0);
  return text;
}

// What the fake reader reports; nullopt plays a link that could not be read. It is a global
// because the reader is a plain function.
std::optional<std::string> fake_program_link;
std::optional<std::string> read_fake_program_link() { return fake_program_link; }

TEST(AutostartTest, EntryNamesTheProgramAlsoAfterItsFileWasReplacedWhileRunning) {
  const fs::path folder = scratch("upgrade");
  const fs::path program = folder / "kavro";
  const std::string replaced = link_of_a_replaced_program(program);
  // Checks the kernel's real wording first, since the cases below are built on that suffix.
  ASSERT_EQ(replaced, program.string() + " (deleted)");

  std::ofstream(folder / "not-a-program") << "text";
  fs::permissions(folder / "not-a-program", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(folder / "a folder");
  write_recorder(folder / "named");
  write_recorder(folder / "named (deleted)");  // a program that is really called so
  struct Case {
    std::optional<std::string> link;
    std::string named;
  };
  // The suffix is cut only when no file has the full name and the shortened path is an executable
  // file. So the replaced program gets its plain path back, while a missing file, a file without
  // execute permission, a folder and a program really called "named (deleted)" keep the text of
  // the link. With no link at all the bare name kavro is used.
  const Case cases[] = {
      {replaced, program.string()},
      {program.string(), program.string()},
      {(folder / "gone (deleted)").string(), (folder / "gone (deleted)").string()},
      {(folder / "not-a-program (deleted)").string(),
       (folder / "not-a-program (deleted)").string()},
      {(folder / "a folder (deleted)").string(), (folder / "a folder (deleted)").string()},
      {(folder / "named (deleted)").string(), (folder / "named (deleted)").string()},
      {std::nullopt, "kavro"},
  };
  // The reader is reached through a reference, so assigning to the call's result replaces it for
  // the whole process. The real one is put back after the loop for the tests that follow.
  const shell::ProgramLinkReader real = shell::program_link_reader();
  shell::program_link_reader() = read_fake_program_link;
  for (const auto& c : cases) {
    fake_program_link = c.link;
    EXPECT_EQ(shell::program_path(), c.named) << c.link.value_or("(none)");
    ASSERT_TRUE(shell::write_autostart("KavroUpgrade", "test"));
    EXPECT_EQ(read_file(shell::autostart_path("KavroUpgrade")),
              shell::autostart_entry("KavroUpgrade", "test", c.named));
  }
  shell::program_link_reader() = real;
  ASSERT_TRUE(shell::remove_autostart("KavroUpgrade"));
}

// Desktop files kept in a folder of their own and linked into place stay linked.
TEST(AutostartTest, EntryReachedThroughALinkIsWrittenAtItsTarget) {
  const fs::path dotfiles = scratch("dotfiles");
  const fs::path target = dotfiles / "KavroLinked.desktop";
  std::ofstream(target) << "[Desktop Entry]\n";
  // Owner read and write only, an unusual mode for a new file, so the check below can tell that
  // rewriting kept it.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path entry = shell::autostart_path("KavroLinked");
  fs::create_directories(entry.parent_path());
  fs::create_symlink(target, entry);
  ASSERT_TRUE(shell::write_autostart("KavroLinked", "test"));
  // Replacing the entry by a rename would have put a regular file where the link was and left the
  // target with its old text.
  EXPECT_TRUE(fs::is_symlink(entry));
  EXPECT_NE(read_file(target).find(" --autostart\n"), std::string::npos);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Besides tidying up, this lets a later run with the same config folder create the link again;
  // create_symlink fails if the name is taken.
  ASSERT_TRUE(shell::remove_autostart("KavroLinked"));
}

TEST(OpenerTest, PassesOneArgumentWithoutAShell) {
  shell::Shell desktop(app_context());
  // The list of recorded calls is shared with other tests, so only growth by one is checked.
  const auto before = testing::xdg_open_calls().size();
  // A shell would split this at the blanks and the semicolon and run the part in $(). Arriving
  // unchanged as one argument shows that none was involved.
  const std::string target = "/tmp/a folder; echo hacked $(id) 'x'";
  ASSERT_TRUE(desktop.open_external(target));
  ASSERT_TRUE(pump_until([&] { return testing::xdg_open_calls().size() == before + 1; }));
  EXPECT_EQ(testing::xdg_open_calls().back(), target);
  // Program arguments end at the first zero byte, so this would open a different target, "a"; it
  // is refused. The explicit length keeps the byte in the string.
  EXPECT_FALSE(desktop.open_external(std::string("a\0b", 3)));
}

TEST(OpenerTest, MissingOpenerIsReportedWithTheSystemText) {
  // The failure to start reaches the caller as an error, although the program would have run
  // detached.
  const auto started = shell::spawn_detached("kavro-no-such-opener", "/tmp");
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("No such file or directory"), std::string::npos)
      << started.error();
}

TEST(TrayIconTest, WrittenIntoAPrivateFolderAsThe32By32Png) {
  shell::Shell desktop(app_context());
  const auto path = desktop.tray_icon_path();
  ASSERT_TRUE(path) << path.error();
  const fs::path folder = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "kavro";
  EXPECT_EQ(fs::path(*path).parent_path(), folder);
  struct stat info {};
  // lstat does not follow links, so a link in place of the folder would show its own mode and fail
  // the check.
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(path->c_str(), nullptr);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  g_object_unref(icon);
}

TEST(TrayIconTest, PrivateFolderIsTightenedAndASymlinkIsRefused) {
  const fs::path base = fs::path(std::getenv("XDG_RUNTIME_DIR"));
  fs::create_directories(base / "loose");
  // Sets the mode explicitly, because what create_directories gives depends on the umask. 0755
  // must come back as 0700.
  chmod((base / "loose").c_str(), 0755);
  ASSERT_TRUE(shell::private_folder("loose"));
  struct stat info {};
  ASSERT_EQ(stat((base / "loose").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const fs::path elsewhere = scratch("elsewhere");
  // The target is a real folder that could be used; being reached through a link is enough for the
  // refusal.
  fs::create_directory_symlink(elsewhere, base / "linked");
  EXPECT_FALSE(shell::private_folder("linked"));
}

// A notification server on the private session bus that records what it is sent.
class FakeNotificationServer {
 public:
  // Registers the object first and takes the bus name second, so a client that finds the name also
  // finds the methods. It returns after the name is owned or the wait has run out. markup decides
  // which capabilities the server announces.
  explicit FakeNotificationServer(bool markup) : markup_(markup) {
    static const char kXml[] =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "</interface></node>";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications",
                                          G_BUS_NAME_OWNER_FLAGS_REPLACE, on_acquired, nullptr,
                                          this, nullptr);
    pump_until([&] { return owned_; });
  }
  // Gives up the name before the object disappears, and drops the connection last because both
  // earlier steps need it.
  ~FakeNotificationServer() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
  }

  std::vector<std::pair<std::string, std::string>> received;  // (title, body)
  std::string app_name;
  // Set from the main loop by on_acquired; the constructor pumps that loop until it turns true.
  bool owned_ = false;

 private:
  static void on_acquired(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<FakeNotificationServer*>(data)->owned_ = true;
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* call,
                      gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      // The arrays end with nullptr because the ^as format reads them as null-terminated lists.
      const gchar* plain[] = {"body", nullptr};
      const gchar* markup[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(call,
                                            g_variant_new("(^as)", self->markup_ ? markup : plain));
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
    // The & forms borrow the strings from parameters, and the null pointers skip values the tests
    // do not look at. The borrowed text is copied into the members before the call is answered.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, nullptr, &icon, &title, &body, nullptr,
                  nullptr, nullptr);
    self->app_name = app;
    self->received.emplace_back(title, body);
    // The answer has to have the type declared for Notify in the XML, a single u.
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 7u));
  }

  bool markup_;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
};

// The body is escaped only for a server that announces body-markup. There <b> arrives as &lt;b&gt;
// and is shown as typed, while a plain server gets the raw text. Letters outside ASCII pass
// unchanged in either case.
TEST(NotificationTest, ServerReceivesTheExactTitleAndBody) {
  const struct {
    bool markup;
    const char* body;
    const char* received;
  } cases[] = {
      {false, "3 files organized <b>&</b>", "3 files organized <b>&</b>"},
      {true, "3 files organized <b>&</b>", "3 files organized &lt;b&gt;&amp;&lt;/b&gt;"},
      {true, "Größe – ok", "Größe – ok"},
  };
  for (const auto& c : cases) {
    // Desktop and server are both new in each round, so no capability learned from the previous
    // server carries over.
    shell::Shell desktop(app_context());
    FakeNotificationServer server(c.markup);
    desktop.notify("Kavro", c.body);
    ASSERT_TRUE(pump_until([&] { return !server.received.empty(); })) << c.body;
    EXPECT_EQ(server.received.front().first, "Kavro");
    EXPECT_EQ(server.received.front().second, c.received);
    EXPECT_EQ(server.app_name, "Kavro");
  }
}

TEST(NotificationTest, NotifyFromAnotherThreadNeverWaits) {
  shell::Shell desktop(app_context());
  FakeNotificationServer server(false);
  // The server answers only while this thread pumps the main loop, and that starts after the join.
  // A notify that waited for a reply would hold up the join.
  std::thread([&] { desktop.notify("From a thread", "body"); }).join();
  ASSERT_TRUE(pump_until([&] { return !server.received.empty(); }));
  EXPECT_EQ(server.received.front().first, "From a thread");
}

}  // namespace
}  // namespace kavro
