// How the program ends: Quit from the tray menu and the stop signals (SIGTERM from a session that
// ends, SIGINT, SIGHUP) end it with status 0 and leave kavro.db complete on its own, so a copy of
// that one file (a backup, a move to another machine) holds every table and row, with the moves
// made before the end confirmed. The programs it starts do not inherit the signals it keeps for
// itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

#include "app_support.hpp"
#include "tray/tray_support.hpp"

namespace kavro::testing {
namespace {

using Dump = std::map<std::string, std::vector<std::string>>;

// Every table of the file with every row, each row's columns joined; opened with SQLite alone
// (not through the program's storage, which would create missing tables).
Dump dump_database(const std::string& path) {
  Dump dump;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return dump;
  }
  std::vector<std::string> tables;
  sqlite3_exec(
      handle, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
      [](void* list, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(list)->push_back(values[0]);
        return 0;
      },
      &tables, nullptr);
  for (const auto& table : tables) {
    auto& rows = dump[table];
    const std::string query = "SELECT * FROM \"" + table + "\" ORDER BY rowid";
    sqlite3_exec(
        handle, query.c_str(),
        [](void* list, int count, char** values, char**) {
          std::string row;
          for (int i = 0; i < count; ++i) row += std::string(values[i] ? values[i] : "NULL") + "|";
          static_cast<std::vector<std::string>*>(list)->push_back(row);
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(handle);
  return dump;
}

// kavro.db copied alone, as a user copies "the database", into a folder of its own.
std::string copy_database_alone(const UserHome& user) {
  const std::string folder = user.root() + "/copy";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(user.database(), folder + "/kavro.db",
                             std::filesystem::copy_options::overwrite_existing);
  return folder + "/kavro.db";
}

// report.pdf moved into Documents and its move in the history.
bool logged_a_move(const UserHome& user) {
  if (!std::filesystem::exists(user.downloads() + "/Documents/report.pdf")) return false;
  return !user.read_database(
                  [] { return db::get_recent_logs(10).value_or(std::vector<db::ActionLog>{}); })
              .empty();
}

// Selects Quit in the program's tray menu over D-Bus; the tray must have registered already.
void click_quit(const RegisteredItem& item) {
  GDBusConnection* connection = shared_watcher().connection();
  auto menu = menu_path(connection, item);
  ASSERT_TRUE(menu) << menu.error();
  auto layout = menu_layout(connection, item.bus_name, *menu);
  ASSERT_TRUE(layout) << layout.error();
  for (const auto& entry : *layout) {
    // The reply may not come: the process can end before it answers.
    if (entry.label == "Quit") (void)click_menu_entry(connection, item.bus_name, *menu, entry.id);
  }
}

TEST(Stop, AfterQuitOrAStopSignalACopyOfKavroDbAloneHoldsEverything) {
  ASSERT_TRUE(shared_watcher().ready());
  struct Case {
    const char* name;
    int signal;  // 0: Quit from the tray menu
  };
  const Case cases[] = {{"Quit", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome user;
    prepare_watched_downloads(user);
    const std::string own = own_bus_name();
    const auto before = items_not_of(own).size();
    Launch program(user);
    ASSERT_TRUE(wait_for([&] { return items_not_of(own).size() > before || program.ended(); }))
        << program.output();
    ASSERT_FALSE(program.ended()) << program.output();
    const RegisteredItem item = items_not_of(own).back();

    // One organized file: its move is logged while the program runs.
    put_file(user.downloads() + "/report.pdf", "pdf");
    ASSERT_TRUE(wait_for([&] { return logged_a_move(user); })) << program.output();

    if (c.signal == 0) {
      click_quit(item);
    } else {
      ASSERT_EQ(::kill(program.pid(), c.signal), 0);
    }
    ASSERT_TRUE(program.wait_end());
    EXPECT_EQ(program.exit_status(), 0) << program.output();

    // The copy is taken before anything opens the original: the last connection to close
    // would checkpoint the file and hide a log left behind.
    const Dump copy = dump_database(copy_database_alone(user));
    const Dump original = dump_database(user.database());
    for (const char* table : {"action_logs", "rules", "settings", "watched_folders"}) {
      ASSERT_TRUE(original.contains(table)) << table;
      EXPECT_TRUE(copy.contains(table)) << table << " is missing from the copy";
    }
    EXPECT_EQ(original.at("rules").size(), 7u);
    EXPECT_EQ(original.at("action_logs").size(), 1u);
    EXPECT_EQ(copy, original);
  }
}

TEST(Stop, AStopSignalWhileAnotherProgramReadsTheFileStillEndsWithZero) {
  UserHome user;
  prepare_watched_downloads(user);
  Launch program(user);
  ASSERT_TRUE(wait_for([&] {
    return std::filesystem::exists(user.autostart_entry()) || program.ended();
  })) << program.output();
  ASSERT_FALSE(program.ended()) << program.output();
  put_file(user.downloads() + "/report.pdf", "pdf");
  ASSERT_TRUE(wait_for([&] { return logged_a_move(user); })) << program.output();

  // Someone looks into the file with the sqlite3 tool and leaves a read open: the checkpoint
  // cannot finish, the program still ends, with status 0, after waiting a bounded time.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(user.database().c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM action_logs;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_TRUE(program.wait_end());
  EXPECT_EQ(program.exit_status(), 0) << program.output();
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
}

// A temporary copy (".kavro-<pid>-<n>.tmp") in `folder`, if there is one.
bool holds_a_temporary_copy(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(".kavro-")) return true;
  }
  return false;
}

TEST(Stop, AStopSignalAbandonsACopyToAnotherFileSystemAndConfirmsTheMovesMadeBeforeIt) {
  // /dev/shm is a file system of its own (tmpfs) beside the test's temporary folder.
  char pattern[] = "/dev/shm/kavro-stop-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string elsewhere = pattern;
  struct stat here {
  }, there{};
  const char* root = std::getenv("KAVRO_TEST_ROOT");
  if (::stat(root ? root : "/tmp", &here) != 0 || ::stat(elsewhere.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev) {
    std::filesystem::remove_all(elsewhere);
    GTEST_SKIP() << "/dev/shm is not another file system here";
  }
  UserHome user;
  prepare_watched_downloads(user);
  user.prepare_database([&] {
    db::Rule big;
    big.name = "Big";
    big.priority = 0;
    big.extensions = {"bin"};
    big.destination = elsewhere;
    ASSERT_TRUE(db::add_rule(big).has_value());
  });
  Launch program(user);
  ASSERT_TRUE(wait_for([&] {
    return std::filesystem::exists(user.autostart_entry()) || program.ended();
  })) << program.output();
  ASSERT_FALSE(program.ended()) << program.output();

  // Written beside the folder and moved in whole, so the program sees only the finished file;
  // large enough that its copy is still running when the program is stopped.
  const std::string staged = user.root() + "/big.bin";
  {
    std::ofstream out(staged, std::ios::binary);
    const std::string block(1 << 20, 'k');
    for (int i = 0; i < 768; ++i) out << block;
  }
  // Two files go first in the same pass: their moves return before the copy starts.
  for (const char* name : {"a.pdf", "b.pdf"}) put_file(user.root() + "/" + name, name);
  for (const char* name : {"a.pdf", "b.pdf"}) {
    std::filesystem::rename(user.root() + "/" + name, user.downloads() + "/" + name);
  }
  const std::string source = user.downloads() + "/big.bin";
  std::filesystem::rename(staged, source);
  const bool copying = wait_for([&] { return holds_a_temporary_copy(elsewhere); }, 30s);
  // Frozen while the stop is asked for, so the copy cannot finish before the signal is taken.
  if (copying) ::kill(program.pid(), SIGSTOP);
  ::kill(program.pid(), SIGTERM);
  ::kill(program.pid(), SIGCONT);
  ASSERT_TRUE(program.wait_end());
  EXPECT_EQ(program.exit_status(), 0) << program.output();
  ASSERT_TRUE(copying) << "the copy never started";
  EXPECT_FALSE(holds_a_temporary_copy(elsewhere)) << "the temporary copy was left behind";
  EXPECT_TRUE(std::filesystem::exists(source)) << "the source must stay while it is not copied";
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/big.bin"));
  std::filesystem::remove_all(elsewhere);
  // The moves that returned are confirmed before the end, and only those: the copy's row is not
  // offered for undo. Read with SQLite alone, so that no start-up check runs first.
  std::set<std::string> confirmed;
  const Dump after = dump_database(user.database());
  ASSERT_TRUE(after.contains("action_logs"));
  for (const auto& row : after.at("action_logs")) {
    // id|timestamp|source_path|destination_path|action|file_name|file_type|undone|in_flight|...
    std::vector<std::string> columns;
    std::stringstream split(row);
    for (std::string column; std::getline(split, column, '|');) columns.push_back(column);
    ASSERT_GE(columns.size(), 9u) << row;
    if (columns[8] == "0") confirmed.insert(columns[5]);
  }
  EXPECT_EQ(confirmed, (std::set<std::string>{"a.pdf", "b.pdf"}));
  for (const char* name : {"a.pdf", "b.pdf"}) {
    EXPECT_TRUE(std::filesystem::exists(user.downloads() + "/Documents/" + name)) << name;
  }
}

// The stop signals' bits in a "SigBlk:" line of /proc/<pid>/status.
bool blocks_a_stop_signal(pid_t pid) {
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigBlk:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
  unsigned long long stop = 0;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) stop |= 1ULL << (signal - 1);
  return (mask & stop) != 0;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

TEST(Stop, TheWebProcessesStartWithTheStopSignalsUnblocked) {
  UserHome user;
  prepare_watched_downloads(user);
  Launch program(user);
  ASSERT_TRUE(wait_for([&] { return children_of(program.pid()).size() >= 2 || program.ended(); }))
      << program.output();
  ASSERT_FALSE(program.ended()) << program.output();
  // The main thread keeps them blocked (only the signal thread takes them): the check reads the
  // blocked set it should.
  ASSERT_TRUE(blocks_a_stop_signal(program.pid()));
  for (pid_t child : children_of(program.pid())) {
    EXPECT_FALSE(blocks_a_stop_signal(child)) << slurp("/proc/" + std::to_string(child) + "/comm");
  }
}

}  // namespace
}  // namespace kavro::testing
