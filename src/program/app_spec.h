// What the program is on the window's side: the one window, its menu, page, icon and link
// scope. Start-up adds the set-up hook.
#pragma once

#include "platform/gtk/gtk_shell.h"

namespace app {

/// The application context of the window "main"; its set-up hook is left empty.
gtk_shell::AppSpec make_app_spec();

}  // namespace app
