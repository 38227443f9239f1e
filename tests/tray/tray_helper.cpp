// A stand-in for the program in a process of its own: the tray on a recording handle in the
// stored language, while an engine thread runs that nobody ever joins. Selecting Quit must end
// it with status 0 and flushed output.
//   kavro_tray_helper <data folder>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "db/db.hpp"
#include "support/fake_app_handle.hpp"
#include "tray/tray.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) return 2;
  std::error_code ignored;
  std::filesystem::create_directories(argv[1], ignored);
  if (auto opened = kavro::db::init_db(argv[1]); !opened) return 3;

  std::thread engine([] {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  static kavro::testing::FakeAppHandle handle;
  if (auto built = kavro::tray::setup_tray(handle, kavro::tray::tray_lang()); !built) return 4;
  // Left in the stdio buffer on purpose: only a flush at Quit gets it out.
  std::printf("tray up");
  gtk_main();
  return 5;  // never reached: Quit ends the process
}
