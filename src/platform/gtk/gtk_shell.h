// The GTK 3 + WebKitGTK 4.1 implementation of the shell contract: one window with a menu
// bar and a web view that shows the embedded page.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/assets/embedded_assets.h"
#include "platform/shell/shell.h"

namespace gtk_shell {

struct MenuItem {
  std::string id;
  std::string title;
  /// Such as "CmdOrControl+Q": modifiers (CmdOrControl, Control, Ctrl, Shift, Alt) and a key.
  std::string accelerator;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0;  // inner size: the web view's, without the menu bar
  int height = 0;
  std::string page;  // asset key of the first page, e.g. "/index.html"
};

struct AppSpec {
  std::string name;  // program name; WebDriver's browserName must equal it
  std::string version;
  WindowSpec window;
  std::vector<Submenu> menu;
  /// Links that open in a new window go to the system browser only when they match this.
  std::string link_scope;
  std::span<const assets::EmbeddedAsset> assets;
  /// A PNG of the window icon, Brotli-packed like a page asset.
  const assets::EmbeddedAsset* icon = nullptr;
  /// Back-end events that the page shows from their message alone, so that a repeat changes
  /// nothing: while one document stays loaded, a message equal to the one its listeners last
  /// received under that name is not delivered again.
  std::set<std::string, std::less<>> idempotent_events;
  /// Allows WebKit automation (WebKitWebDriver).
  bool automation = false;
  /// What the shell's `config_dir` answers: the application's settings folder.
  std::filesystem::path settings_folder;
  /// Runs on the main thread once the window exists, before any page event is delivered.
  std::function<void(const shell::AppHandle&)> setup;
  /// Menu choices, on the main thread.
  std::function<void(const shell::MenuEvent&)> on_menu;
};

/// Creates the window and runs the event loop on the calling (main) thread until the window
/// is closed. False when the window could not be created (no display, for instance).
bool run(const AppSpec& context);

}  // namespace gtk_shell
