// The program's main routine: configures the window shell and runs it until the window closes.
#pragma once

namespace app {

/// Builds the window, menu and page and runs the event loop on the calling (main) thread.
/// Ends the process with a failure status when the window cannot be created.
void run_app();

}  // namespace app
