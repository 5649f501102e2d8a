// An opt-in start-up timing print for the window benchmark, off unless the environment asks.
#pragma once

#include <webkit2/webkit2.h>

namespace gtk_shell {

/// When GLENTFILE_PRINT_FIRST_PAINT is set: once the view's first load has finished and two
/// animation frames have run (the first frame is painted), prints "first-paint <ns>" with
/// CLOCK_REALTIME on stderr. Otherwise does nothing. Main thread.
void print_first_paint_when_asked(WebKitWebView* view);

}  // namespace gtk_shell
