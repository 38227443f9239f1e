// The program entry: the WebKit renderer setting, then the application. The command line is
// never read (a later launch's arguments reach the running instance and are ignored there).
#include <cstdlib>

#include "app/run.hpp"
#include "util/text.hpp"

int main() {
  // DMA-BUF rendering breaks WebKitGTK on many drivers; a value the user set stays.
  const char* renderer = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (renderer == nullptr || !kavro::util::is_valid_utf8(renderer))
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  kavro::app::run();
}
