// The program entry. The command line is never read: a later launch's arguments reach the
// running instance and are ignored there.
#include "app/run.hpp"

int main() {
  kavro::app::apply_renderer_default();
  kavro::app::run();
}
