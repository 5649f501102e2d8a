// The menu handler: "Quit" closes the one window, and with it the program.
#include <cstdlib>

#include "app/setup.h"

namespace app {

void on_menu_close(const shell::MenuEvent& event) {
  if (event.id != "close") return;
  try {
    event.close_window();
  } catch (...) {
    // The user asked to quit: a window that will not close does not keep the program.
    std::_Exit(EXIT_FAILURE);
  }
}

}  // namespace app
