// What the back end needs of the window: the shell contract, implemented by the GTK shell
// and by the test shell.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/message_payload.h"

namespace shell {

/// An event from the page as a listener receives it: its name and optional JSON text.
struct PageEvent {
  std::string name;
  std::optional<std::string> payload;
};

using PageListener = std::function<void(const PageEvent&)>;

/// A blocking question with two custom buttons; the first one means yes.
struct Question {
  std::string title;
  std::string text;
  std::string yes_button;
  std::string no_button;
};

/// The one named filter of the open-file dialog; extensions without dots.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

/// The application handle: a record of operations, each callable from any thread unless
/// said otherwise. A failing operation throws `runtime::Fatal` in the caller.
struct Shell {
  /// Sends `event` with `payload` to every window.
  std::function<void(std::string_view event, const MessagePayload& payload)> emit_all;
  /// Shows the question and waits for it; true only when the first button was chosen.
  std::function<bool(const Question& question)> ask;
  /// Shows the open-file dialog for one file and waits; nothing when it was cancelled.
  std::function<std::optional<std::filesystem::path>(const FileFilter& filter)> pick_file;
  /// The application's settings folder (it may not exist yet).
  std::function<std::filesystem::path()> config_dir;
  /// Registers a global page-event listener. Only during set-up, before any page event.
  std::function<void(std::string event, PageListener listener)> listen;
  /// Closes the window, which ends the program.
  std::function<void()> close_window;
};

using AppHandle = std::shared_ptr<const Shell>;

/// A chosen menu item, delivered on the main thread: its id and the window whose menu it was.
struct MenuEvent {
  std::string id;
  /// Closes that window; throws `runtime::Fatal` when the window refuses to close.
  std::function<void()> close_window;
};

/// Emits through `handle`; fatal for the caller when the emission fails.
void emit(const AppHandle& handle, std::string_view event, std::string message);

}  // namespace shell
