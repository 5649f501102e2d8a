// The one window: menu bar, web view on the embedded page, link policy, automation, and the
// application handle that the back end reaches it through.
#include <cstdlib>

#include "platform/gtk/dialogs.h"
#include "platform/gtk/first_paint.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/window_state.h"
#include "platform/runtime/fatal.h"
#include "platform/shell/message_payload.h"

namespace gtk_shell {

namespace {

// "CmdOrControl+Q" as GTK's "<Control>q".
std::string gtk_accelerator(const std::string& accelerator) {
  std::string result;
  std::size_t start = 0;
  while (true) {
    const auto plus = accelerator.find('+', start);
    std::string token = accelerator.substr(start, plus - start);
    if (plus == std::string::npos) {
      // Only ASCII capitals are lowered, by adding 32; digits and other bytes pass unchanged, so
      // "Q" becomes "q" and "F5" becomes "f5".
      for (auto& ch : token) ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
      return result + token;
    }
    // Every token before the last '+' is a modifier. A token outside these spellings adds nothing,
    // so "CmdOrControl+Shift+Q" gives "<Control><Shift>q" and "Hyper+Q" gives just "q".
    if (token == "CmdOrControl" || token == "CmdOrCtrl" || token == "CommandOrControl" ||
        token == "cmdOrControl" || token == "Control" || token == "Ctrl") {
      result += "<Control>";
    } else if (token == "Shift") {
      result += "<Shift>";
    } else if (token == "Alt") {
      result += "<Alt>";
    }
    // Steps past the '+'. The last token is the key and ends the loop, so an accelerator with no
    // '+' at all, the empty one included, is returned lowered as it is.
    start = plus + 1;
  }
}

void open_in_browser(WindowState& state, const char* uri) {
  // A null address, or one outside the configured link scope, is dropped without any notice to the
  // page.
  if (uri == nullptr || !state.links.allows(uri)) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    // No browser to hand it to: the link simply does not open.
    if (error != nullptr) g_error_free(error);
  }
}

bool is_own_page(const char* uri) {
  if (uri == nullptr) return false;
  const std::string address(uri);
  return address.rfind(std::string(kOrigin) + "/", 0) == 0 || address == "about:blank";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  // FALSE leaves response decisions to WebKit's default handling; only navigation decisions are
  // taken here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Links aimed at a new window go to the system browser and are never opened in the view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    open_in_browser(state, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The view itself never leaves the page.
  if (is_own_page(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// window.open() asks for a new view instead of a policy decision.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  open_in_browser(state, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // Returning no widget means WebKit creates no new view; the address has already gone to
  // open_in_browser.
  return nullptr;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // Automation drives the one existing view instead of getting a new one.
  return static_cast<WindowState*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, state.context.name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Reads as many parts as parse: "2.1" gives 2.1.0, and a version with no leading number sets no
  // version at all.
  if (std::sscanf(state.context.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1) {
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), &state);
}

// One per menu item, heap-made in build_menu_bar and owned by that item's signal connection;
// free_menu_activation deletes it when the connection goes.
struct MenuActivation {
  WindowState* state;
  std::string id;
};

void close_now(WindowState& state) {
  // The closed flag stops a second destroy once on_window_destroyed has run. This calls GTK, so it
  // runs on the main thread; close_window posts it there from other threads.
  if (!state.closed.load() && state.window != nullptr) gtk_widget_destroy(state.window);
}

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto& activation = *static_cast<MenuActivation*>(data);
  if (!activation.state->context.on_menu) return;
  WindowState* state = activation.state;
  // The MenuEvent carries the item id and a closer bound to the raw state pointer, so a listener
  // can close the window while handling the menu.
  runtime::run_guarded([&] {
    activation.state->context.on_menu(
        shell::MenuEvent{activation.id, [state] { close_now(*state); }});
  });
}

void free_menu_activation(gpointer data, GClosure*) {
  delete static_cast<MenuActivation*>(data);
}

GtkWidget* build_menu_bar(WindowState& state, GtkAccelGroup* accelerators) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : state.context.menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    for (const auto& item : submenu.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_menu_activate),
                            new MenuActivation{&state, item.id}, free_menu_activation,
                            GConnectFlags{});
      guint key = 0;
      GdkModifierType modifiers{};
      // An accelerator GTK cannot parse, or an empty one, leaves key at 0, and the item then gets
      // no shortcut.
      gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &modifiers);
      if (key != 0) {
        gtk_widget_add_accelerator(entry, "activate", accelerators, key, modifiers,
                                   GTK_ACCEL_VISIBLE);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

GdkPixbuf* load_icon(const assets::EmbeddedAsset* icon) {
  if (icon == nullptr) return nullptr;
  const auto png = assets::decompress(*icon);
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // The decoded pixbuf belongs to the loader; add_alpha returns a new one that outlives the
      // unref below, and the caller must release it.
      pixbuf = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    }
  } else {
    // The loader is closed on the failure path as well, before it is released.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  // closed is set first, so deliver_to_page and close_now stop using the window. view is then
  // cleared before the close callbacks run.
  state.closed.store(true);
  state.view = nullptr;
  // Each callback runs exactly once, then the list is emptied. gtk_main_quit lets gtk_main in run
  // return.
  for (auto& release : state.release_on_close) release();
  state.release_on_close.clear();
  gtk_main_quit();
}

bool create_window(WindowState& state) {
  WebKitWebContext* context = webkit_web_context_new();
  // The scheme and the page bridge are installed before the view exists, so they are in place
  // before the first request.
  register_asset_scheme(context, state);
  if (state.context.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &state);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_page_bridge(content, state);
  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
      "is-controlled-by-automation", state.context.automation ? TRUE : FALSE, nullptr));
  // The view was made with these objects as its context and content manager, so the local
  // references are dropped here.
  g_object_unref(content);
  g_object_unref(context);
  if (view == nullptr) return false;
  state.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &state);
  // Registered before load_uri below, so the first document already counts as a document change.
  track_documents(state.view, state);
  print_first_paint_when_asked(state.view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state.window = window;
  gtk_window_set_title(GTK_WINDOW(window), state.context.window.title.c_str());
  gtk_widget_set_name(window, state.context.window.label.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  if (GdkPixbuf* icon = load_icon(state.context.icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
  GtkWidget* bar = build_menu_bar(state, accelerators);
  // The window holds the group once it is added, so only this local reference is released.
  g_object_unref(accelerators);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);

  // The inner size is the page's: the menu bar comes on top of it.
  gtk_widget_show_all(bar);
  int bar_height = 0;
  gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
  // With a page size of 800×600 and a bar 24 pixels high, the default window size is 800×624.
  gtk_window_set_default_size(GTK_WINDOW(window), state.context.window.width,
                              state.context.window.height + bar_height);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &state);

  const std::string page = std::string(kOrigin) + state.context.window.page;
  webkit_web_view_load_uri(state.view, page.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  return true;
}

}  // namespace

shell::AppHandle make_app_handle(WindowState& state) {
  // Each function captures the raw state pointer. The state is never freed, because run leaks it,
  // so threads may keep calling these functions.
  auto handle = std::make_shared<shell::Shell>();
  WindowState* window = &state;
  handle->emit_all = [window](std::string_view event, const shell::MessagePayload& payload) {
    // The repeat check runs on the calling thread, so an unchanged idempotent event never wakes
    // the main thread. The payload is copied into the posted task.
    if (!worth_posting(*window, event, payload.message)) return;
    post_to_main(
        [window, name = std::string(event), payload] { deliver_to_page(*window, name, payload); });
  };
  handle->ask = [window](const shell::Question& question) {
    return ask_question(*window, question);
  };
  handle->pick_file = [window](const shell::FileFilter& filter) {
    return gtk_shell::pick_file(*window, filter);
  };
  handle->config_dir = [window] { return window->context.settings_folder; };
  handle->listen = [window](std::string event, shell::PageListener listener) {
    // Takes the same lock as dispatch_page_event, which copies the listeners out before calling
    // any of them.
    std::lock_guard lock(window->listeners_mutex);
    window->listeners.emplace(std::move(event), std::move(listener));
  };
  handle->close_window = [window] {
    // A call from the main thread closes at once instead of waiting for a later turn of the loop.
    if (on_main_thread()) {
      close_now(*window);
    } else {
      post_to_main([window] { close_now(*window); });
    }
  };
  return handle;
}

bool run(const AppSpec& context) {
  // The DMA-BUF renderer is the best-known cause of blank WebKitGTK windows.
  if (setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0) != 0) return false;
  g_set_prgname(context.name.c_str());
  g_set_application_name(context.window.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // Marked right after GTK starts and before setup, so on_main_thread is correct for every handle
  // call.
  mark_main_thread();

  // Leaked on purpose: worker threads may still use it while the process exits.
  auto* state = new WindowState(context);
  if (!create_window(*state)) return false;
  if (context.setup) {
    // set_up becomes true only when setup returns normally inside run_guarded; otherwise run
    // returns false without entering the loop.
    bool set_up = false;
    runtime::run_guarded([&] {
      context.setup(make_app_handle(*state));
      set_up = true;
    });
    if (!set_up) return false;
  }
  // Blocks until on_window_destroyed calls gtk_main_quit.
  gtk_main();
  return true;
}

}  // namespace gtk_shell
