// The application context: window "main", 900 x 700, "Glentfile sender", File > Quit.
#include "program/app_spec.h"

#include "app/setup.h"
#include "config/config.h"
#include "platform/gtk/page_assets.h"
#include "platform/shell/page_events.h"

namespace app {

gtk_shell::AppSpec make_app_spec() {
  gtk_shell::AppSpec context;
  context.name = std::string(config::kProductName);
  context.version = std::string(config::kOwnVersion);
  context.window.label = "main";
  context.window.title = "Glentfile sender";
  context.window.width = 900;
  context.window.height = 700;
  context.window.page = "/index.html";
  context.menu = {{"File", {{"close", "Quit", "cmdOrControl+Q"}}}};
  context.link_scope = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
  context.assets = gtk_shell::page_assets();
  context.icon = gtk_shell::window_icon().data();
  // Every back-end event but the two whose handling does more than show the message: a key
  // list makes the page send "api_key_set", and a live data URL shows the Internet area
  // again after a key change has hidden it.
  for (const std::string_view name :
       {shell::kSetLeagueLogo, shell::kSetGlentFile, shell::kGeneralStatus, shell::kStorageArea,
        shell::kGlentFileStatus, shell::kGlentLocalStatus, shell::kLocalIp,
        shell::kUpdateAvailable}) {
    context.idempotent_events.emplace(name);
  }
  context.automation = config::current().automation;
  context.settings_folder = config::settings_dir();
  context.on_menu = on_menu_close;
  return context;
}

}  // namespace app
