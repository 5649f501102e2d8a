// The five page-event listeners and what they send to the page themselves. Each runs on a
// worker of the shell's runtime, one at a time, and returns nothing.
#pragma once

#include <string>

#include "platform/shell/shell.h"

namespace app {

/// Hides the league logo, sends the key names with none selected, starts an update check.
void on_dom_loaded(const shell::PageEvent& event);
/// The payload's ApiKey: deleted by name / appended whole / selected by name. A missing or
/// malformed payload changes nothing.
void on_api_key_del(const shell::PageEvent& event);
void on_api_key_add(const shell::PageEvent& event);
void on_api_key_set(const shell::PageEvent& event);
/// The file dialog; on a choice the file becomes the watched one and its name is announced.
void on_select_file(const shell::PageEvent& event);

/// Sends "set_glent_file" with `file_name`.
void announce_file_name(std::string file_name);

/// Starts a detached thread running check_for_update; fatal when it cannot start.
void spawn_update_check();

}  // namespace app
