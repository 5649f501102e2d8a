// What the GTK shell keeps for its one window; main-thread fields are touched only there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assets/embedded_assets.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/link_scope.h"
#include "platform/shell/message_payload.h"

namespace gtk_shell {

inline constexpr const char* kScheme = "glentfile";
inline constexpr const char* kOrigin = "glentfile://app";
inline constexpr const char* kMessageChannel = "glentfileShell";

struct WindowState {
  explicit WindowState(const AppSpec& app) : context(app), links(app.link_scope) {}

  const AppSpec context;
  shell::LinkScope links;
  // Page listeners run here, one at a time in arrival order.
  runtime::Runtime runtime;

  std::mutex listeners_mutex;
  std::multimap<std::string, shell::PageListener> listeners;

  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::function<void()>> release_on_close;  // answers of open dialogs
  // What the page's listeners hold per idempotent event (AppSpec::idempotent_events).
  // Written on the main thread; emitters read it too, under the lock, so that a repeat does
  // not even wake the main thread. No other lock is taken while it is held.
  struct Received {
    std::uint64_t latest_sent = 0;       // the delivery of this name last sent
    std::optional<std::string> message;  // its message, once the page confirmed receiving it
  };
  std::mutex received_mutex;
  std::map<std::string, Received, std::less<>> received;
  // Per idempotent name, the deliveries posted and not yet handed to the page; a document
  // change leaves them.
  std::map<std::string, std::uint64_t, std::less<>> in_flight;
  std::uint64_t deliveries = 0;
  std::uint64_t document = 0;  // counts the documents the view has started to load
  // Set on the main thread when the window is destroyed; read anywhere.
  std::atomic<bool> closed{false};
};

/// The custom scheme that serves the embedded assets, on `context`.
void register_asset_scheme(WebKitWebContext* context, WindowState& state);

/// The page API object at document start and the channel its messages come through.
void install_page_bridge(WebKitUserContentManager* manager, WindowState& state);

/// Forgets what the page received whenever the view starts on another document.
void track_documents(WebKitWebView* view, WindowState& state);

/// Whether a back-end event is to be posted to the main thread: not when its message repeats,
/// with no other delivery of its name on the way, what the page's listeners hold. Any thread;
/// a posted event must reach `deliver_to_page`.
bool worth_posting(WindowState& state, std::string_view event, const std::string& message);

/// Hands a back-end event with its payload, as JSON text, to the page; main thread.
void deliver_to_page(WindowState& state, const std::string& event,
                     const shell::MessagePayload& payload);

/// The application handle over this window.
shell::AppHandle make_app_handle(WindowState& state);

}  // namespace gtk_shell
