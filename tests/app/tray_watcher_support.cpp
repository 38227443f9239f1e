// The tray suite's fake StatusNotifierWatcher and dbusmenu client, reused for Quit.
#include "tray/tray_support.cpp"
