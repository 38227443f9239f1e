// The organizer as the crash test kills it: opens the database the way the program's start
// does (settling what an earlier kill left), then organizes the folder and undoes everything,
// over and over, until it is killed. Odd cycles organize through the processing pass, even ones
// through a folder scan; files whose names start with "x" cross file systems (the rename
// answers EXDEV, as between two disks), so they are copied there and back.
//
// Usage: kavro_crash_child <data folder> <folder to organize>
// Writes one byte to standard output after each organize-and-undo cycle.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "commands/commands.hpp"
#include "db/db.hpp"
#include "rules/logged_move.hpp"
#include "rules/rules.hpp"
#include "support/fake_app_handle.hpp"
#include "util/fs.hpp"
#include "watcher/folder_watcher.hpp"

namespace {

bool crosses_file_systems(const char* path) {
  const char* name = std::strrchr(path, '/');
  name = name == nullptr ? path : name + 1;
  return name[0] == 'x';
}

// Hidden names of the program's own (temporary copies, parked sources) sit beside the file
// they serve, on its file system.
bool is_ours(const char* path) {
  const char* name = std::strrchr(path, '/');
  name = name == nullptr ? path : name + 1;
  return std::strncmp(name, ".kavro-", 7) == 0;
}

bool is_parked(const char* path) { return std::string_view(path).ends_with(".parked"); }

// The moments between a finished copy and the taking of its source, and between the parking of
// the source and its removal, are the narrowest a kill can hit; a millisecond at each lets the
// kills find them.
int renameat2_between_disks(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                            unsigned int flags) {
  if (crosses_file_systems(oldpath)) {
    if (!is_ours(newpath)) {
      errno = EXDEV;
      return -1;
    }
    ::usleep(1000);
  }
  const int done =
      kavro::util::real_fs_calls().renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
  if (done == 0 && is_parked(newpath)) ::usleep(1000);
  return done;
}

void queue_everything(kavro::watcher::FolderWatcher& watcher, const std::string& folder) {
  const auto now = kavro::watcher::MonoClock::now();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    watcher.pending()->with([&](kavro::watcher::PendingQueue& queue) {
      queue.replace({entry.path().string(), now, now});
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <data folder> <folder>\n", argv[0]);
    return 2;
  }
  const std::string data = argv[1];
  const std::string folder = argv[2];
  if (auto opened = kavro::db::init_db(data); !opened) {
    std::fprintf(stderr, "cannot open the database: %s\n", opened.error().c_str());
    return 1;
  }
  (void)kavro::rules::recover_interrupted_work();
  kavro::util::fs_calls().renameat2 = renameat2_between_disks;

  kavro::testing::FakeAppHandle app;
  auto state = kavro::app::make_app_state();
  auto& watcher = state->watcher->watcher;
  for (unsigned cycle = 0;; ++cycle) {
    if (cycle % 2 == 0) {
      (void)kavro::rules::manual_scan_folder(folder);
    } else {
      queue_everything(watcher, folder);
      (void)kavro::watcher::run_pass(app, watcher.processing_shared(),
                                     kavro::watcher::MonoClock::now());
    }
    (void)kavro::commands::undo_all_cmd(*state);
    (void)!::write(STDOUT_FILENO, "c", 1);
  }
}
