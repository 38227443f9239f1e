// The program entry. The command line is never read: a later launch's arguments reach the
// running instance and are ignored there.
#include "app/run.hpp"
#include "app/stop_signals.hpp"

namespace {

void block_before_libraries(int, char**, char**) { kavro::app::block_stop_signals(); }

// The pre-initialisation array of the program runs before the initializers of the libraries it
// loads; one of them (the web engine's allocator) starts a thread, which must not take a stop
// signal.
[[gnu::used, gnu::section(".preinit_array")]] void (*const kBlockBeforeLibraries)(
    int, char**, char**) = block_before_libraries;

}  // namespace

int main() {
  kavro::app::take_stop_signals();
  kavro::app::apply_renderer_default();
  kavro::app::run();
}
