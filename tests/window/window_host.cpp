// The program's window with a test page beside the real assets: the window tests drive it
// and read what its page and listeners report, one JSON line each, on stdout.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/page_assets.h"
#include "program/app_spec.h"

namespace gtk_shell {
// Generated beside the page tables: the test page.
std::span<const assets::EmbeddedAsset> test_assets();
}  // namespace gtk_shell

namespace {

void report(const std::string& line) {
  static std::mutex* const mutex = new std::mutex;
  std::lock_guard lock(*mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// The accelerators that activate a menu item, as GTK names them ("<Primary>q"), space-separated.
gchar* accelerator_of(GtkWidget* item) {
  std::string names;
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* at = closures; at != nullptr; at = at->next) {
    auto* closure = static_cast<GClosure*>(at->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    if (group == nullptr) continue;
    const GtkAccelKey* key = gtk_accel_group_find(
        group,
        [](GtkAccelKey*, GClosure* found, gpointer wanted) -> gboolean { return found == wanted; },
        closure);
    if (key == nullptr) continue;
    gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
    names += (names.empty() ? "" : " ") + std::string(name);
    g_free(name);
  }
  g_list_free(closures);
  return g_strdup(names.c_str());
}

// The menu bar as GTK holds it: each menu's title, and each item's label and accelerator.
nlohmann::json menu_of(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) {
    nlohmann::json menus = nlohmann::json::array();
    GList* items = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* at = items; at != nullptr; at = at->next) {
      auto* item = GTK_MENU_ITEM(at->data);
      nlohmann::json entries = nlohmann::json::array();
      GtkWidget* submenu = gtk_menu_item_get_submenu(item);
      GList* children = submenu ? gtk_container_get_children(GTK_CONTAINER(submenu)) : nullptr;
      for (GList* child = children; child != nullptr; child = child->next) {
        gchar* accelerator = accelerator_of(GTK_WIDGET(child->data));
        entries.push_back({{"label", gtk_menu_item_get_label(GTK_MENU_ITEM(child->data))},
                           {"accelerator", accelerator},
                           {"sensitive", gtk_widget_get_sensitive(GTK_WIDGET(child->data)) != 0},
                           {"check", GTK_IS_CHECK_MENU_ITEM(child->data) != 0}});
        g_free(accelerator);
      }
      g_list_free(children);
      menus.push_back({{"title", gtk_menu_item_get_label(item)}, {"items", entries}});
    }
    g_list_free(items);
    return menus;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    nlohmann::json found;
    for (GList* at = children; at != nullptr && found.is_null(); at = at->next) {
      found = menu_of(GTK_WIDGET(at->data));
    }
    g_list_free(children);
    return found;
  }
  return nullptr;
}

gboolean report_menu(gpointer) {
  nlohmann::json bars = nlohmann::json::array();
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next) {
    if (!gtk_widget_get_visible(GTK_WIDGET(at->data))) continue;
    if (auto menus = menu_of(GTK_WIDGET(at->data)); !menus.is_null()) bars.push_back(menus);
  }
  g_list_free(windows);
  report(nlohmann::json{{"kind", "menu"}, {"bars", bars}}.dump());
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  auto context = app::make_app_spec();
  static std::vector<assets::EmbeddedAsset> table;
  for (const auto& asset : gtk_shell::page_assets()) table.push_back(asset);
  for (const auto& asset : gtk_shell::test_assets()) table.push_back(asset);
  context.assets = table;
  if (const char* page = std::getenv("WINDOW_HOST_PAGE")) context.window.page = page;
  context.setup = [](const shell::AppHandle& handle) {
    // Runs on the main thread once the loop has started.
    g_idle_add(report_menu, nullptr);
    handle->listen("report",
                   [](const shell::PageEvent& event) { report(event.payload.value_or("null")); });
    // The page asks for a back-end event; it comes from a worker thread, as in the program.
    handle->listen("echo_request", [handle](const shell::PageEvent& event) {
      handle->emit_all("echo", shell::MessagePayload{event.payload.value_or("")});
    });
    // [[name, message], ...]: emitted in order.
    handle->listen("emit_request", [handle](const shell::PageEvent& event) {
      const auto events = nlohmann::json::parse(event.payload.value_or("[]"));
      for (const auto& pair : events) {
        handle->emit_all(pair.at(0).get<std::string>(),
                         shell::MessagePayload{pair.at(1).get<std::string>()});
      }
    });
    handle->listen("ask_request", [handle](const shell::PageEvent&) {
      const bool yes =
          handle->ask({"Overwrite?", "The file my_file.dvw exists.", "Yes_please", "No_thanks"});
      report(yes ? R"({"kind":"answer","yes":true})" : R"({"kind":"answer","yes":false})");
    });
  };
  if (!gtk_shell::run(context)) std::_Exit(EXIT_FAILURE);
  std::_Exit(EXIT_SUCCESS);
}
