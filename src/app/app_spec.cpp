// The application context: window "main", 900 x 700, "Glentfile sender", File > Quit.
#include "app/app_spec.h"

#include "app/setup.h"
#include "config/config.h"
#include "platform/gtk/page_assets.h"

namespace app {

gtk_shell::AppSpec make_app_spec() {
  gtk_shell::AppSpec spec;
  spec.name = std::string(config::kProductName);
  spec.version = std::string(config::kOwnVersion);
  spec.window.label = "main";
  spec.window.title = "Glentfile sender";
  spec.window.width = 900;
  spec.window.height = 700;
  spec.window.page = "/index.html";
  spec.menu = {{"File", {{"close", "Quit", "cmdOrControl+Q"}}}};
  spec.link_scope = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
  spec.assets = gtk_shell::page_assets();
  spec.icon = gtk_shell::window_icon().data();
  spec.automation = config::current().automation;
  // on_menu_close acts only on the id "close", the one menu entry above.
  spec.on_menu = on_menu_close;
  return spec;
}

}  // namespace app
