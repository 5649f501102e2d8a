// The set-up hook and the menu handler that start-up gives the shell.
#pragma once

#include "platform/shell/shell.h"

namespace app {

/// Fills APP_HANDLE (once) and registers the five page listeners in their fixed order.
/// Main thread, before any page event.
void setup_app(const shell::AppHandle& handle);

/// "close" closes the event's window, which ends the program; any other id does nothing.
/// When the window refuses to close, the process ends at once. Main thread.
void on_menu_close(const shell::MenuEvent& event);

}  // namespace app
