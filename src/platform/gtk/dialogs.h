// The two blocking dialogs of the shell; called from worker threads, shown on the main one.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/gtk/window_state.h"

namespace gtk_shell {

/// True only when the first button was chosen; no when the window is or gets destroyed.
bool ask_question(WindowState& state, const shell::Question& question);

/// The chosen file, or nothing when cancelled or when the window is or gets destroyed.
std::optional<std::filesystem::path> pick_file(WindowState& state, const shell::FileFilter& filter);

}  // namespace gtk_shell
