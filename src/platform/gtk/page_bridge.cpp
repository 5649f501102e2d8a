// Between page and back end: the embedded-asset scheme, the page API object injected at
// document start, page events onto the runtime's serial executor, back-end events into the
// page as call arguments (never spliced into script source).
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/gtk/main_thread.h"
#include "platform/gtk/window_state.h"
#include "platform/runtime/fatal.h"
#include "platform/text/utf8.h"

namespace gtk_shell {

namespace {

// The page API: glentfileShell.event.emit / listen and glentfileShell.clipboard.writeText.
// A string payload travels as it is, any other value as its JSON text.
constexpr const char* kPageApiScript = R"JS((() => {
  'use strict';
  if (window.glentfileShell) return;
  const channel = window.webkit.messageHandlers.glentfileShell;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const handlers = new Map();
  const api = {
    event: Object.freeze({
      emit(name, payload) {
        const text = payload === undefined || payload === null ? null
            : typeof payload === 'string' ? payload : JSON.stringify(payload);
        post({kind: 'emit', name: String(name), payload: text});
        return Promise.resolve();
      },
      listen(name, handler) {
        const key = String(name);
        if (!handlers.has(key)) handlers.set(key, new Set());
        const entry = (event) => handler(event);
        handlers.get(key).add(entry);
        return Promise.resolve(() => { handlers.get(key).delete(entry); });
      },
    }),
    clipboard: Object.freeze({
      writeText(text) {
        post({kind: 'clipboard', text: String(text)});
        return Promise.resolve();
      },
    }),
  };
  Object.defineProperty(window, 'glentfileShell', {value: Object.freeze(api)});
  // Returns how many listeners received the event.
  Object.defineProperty(window, '__glentfileShellDeliver', {
    value: (name, payload) => {
      const listening = [...(handlers.get(name) || [])];
      for (const handler of listening) {
        try {
          handler({event: name, payload});
        } catch (error) {
          console.error(error);
        }
      }
      return listening.length;
    },
  });
})();)JS";

// The body runs as a function whose parameters are the GVariant dictionary's entries; the
// payload comes as JSON text so that no byte of it (NUL included) is lost on the way. Its
// result is the number of listeners that received the event.
constexpr const char* kDeliverBody =
    "return typeof window.__glentfileShellDeliver === 'function' "
    "? window.__glentfileShellDeliver(name, JSON.parse(payload)) : 0;";

// One delivery of an idempotent event, until the page answers.
struct PendingDelivery {
  WindowState* state;
  std::uint64_t document;
  std::uint64_t sent;
  std::string event;
  std::string message;
};

// The page confirms a delivery: from then on its listeners hold that message, unless a newer
// delivery of the name went out meanwhile or another document has started.
void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingDelivery> delivery(static_cast<PendingDelivery*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (error != nullptr) g_error_free(error);
  if (value == nullptr) return;
  const bool received = jsc_value_is_number(value) && jsc_value_to_int32(value) > 0;
  g_object_unref(value);
  auto& state = *delivery->state;
  std::lock_guard lock(state.received_mutex);
  const auto slot = state.received.find(delivery->event);
  if (!received || state.document != delivery->document || slot == state.received.end() ||
      slot->second.latest_sent != delivery->sent) {
    return;
  }
  slot->second.message = std::move(delivery->message);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
  auto& state = *static_cast<WindowState*>(data);
  std::lock_guard lock(state.received_mutex);
  ++state.document;
  state.received.clear();
}

void dispatch_page_event(WindowState& state, shell::PageEvent event) {
  state.runtime.post_serial([&state, event = std::move(event)] {
    std::vector<shell::PageListener> targets;
    {
      std::lock_guard lock(state.listeners_mutex);
      auto [first, last] = state.listeners.equal_range(event.name);
      for (auto it = first; it != last; ++it) targets.push_back(it->second);
    }
    for (const auto& listener : targets) runtime::run_guarded([&] { listener(event); });
  });
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
  if (!text) return;
  const auto message = nlohmann::json::parse(text.get(), nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return;
  const auto kind = message.value("kind", std::string());
  if (kind == "emit") {
    const auto name = message.find("name");
    const auto payload = message.find("payload");
    if (name == message.end() || !name->is_string()) return;
    shell::PageEvent event{name->get<std::string>(), std::nullopt};
    if (payload != message.end() && payload->is_string())
      event.payload = payload->get<std::string>();
    dispatch_page_event(state, std::move(event));
  } else if (kind == "clipboard") {
    const auto text_value = message.find("text");
    if (text_value == message.end() || !text_value->is_string()) return;
    const auto copied = text_value->get<std::string>();
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copied.c_str(),
                           static_cast<gint>(copied.size()));
  }
}

void finish_with(WebKitURISchemeRequest* request, std::string body, const char* media_type,
                 int status, const char* reason) {
  const auto size = body.size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, media_type);
  // The page's fetch() sees headers only through these; no Content-Security-Policy is sent.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", media_type);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string key = path != nullptr && *path != '\0' ? path : "/";
  if (const auto* asset = assets::find_asset(state.context.assets, key)) {
    if (auto bytes = assets::decompress(*asset)) {
      finish_with(request, std::move(*bytes), std::string(assets::media_type_for(key)).c_str(), 200,
                  "OK");
      return;
    }
    finish_with(request, "Damaged asset\n", "text/plain", 500, "Internal Server Error");
    return;
  }
  finish_with(request, "Not found\n", "text/plain", 404, "Not Found");
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, WindowState& state) {
  webkit_web_context_register_uri_scheme(context, kScheme, on_asset_request, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void install_page_bridge(WebKitUserContentManager* manager, WindowState& state) {
  // Connected before the channel exists, so that no message is missed.
  const std::string signal = std::string("script-message-received::") + kMessageChannel;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), &state);
  if (!webkit_user_content_manager_register_script_message_handler(manager, kMessageChannel)) {
    runtime::fatal("cannot register the page channel");
  }
  WebKitUserScript* script =
      webkit_user_script_new(kPageApiScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void track_documents(WebKitWebView* view, WindowState& state) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
}

bool worth_posting(WindowState& state, std::string_view event, const std::string& message) {
  if (!state.context.idempotent_events.contains(event)) return true;
  std::lock_guard lock(state.received_mutex);
  auto flight = state.in_flight.find(event);
  if (flight == state.in_flight.end()) flight = state.in_flight.emplace(event, 0).first;
  // An equal message behind an unequal one on the way is a change again.
  if (flight->second == 0) {
    const auto slot = state.received.find(event);
    if (slot != state.received.end() && slot->second.message == message) return false;
  }
  ++flight->second;
  return true;
}

void deliver_to_page(WindowState& state, const std::string& event,
                     const shell::MessagePayload& payload) {
  const bool idempotent = state.context.idempotent_events.contains(event);
  std::unique_lock lock(state.received_mutex, std::defer_lock);
  if (idempotent) {
    lock.lock();
    if (auto& flight = state.in_flight[event]; flight > 0) --flight;
  }
  if (state.closed.load() || state.view == nullptr) return;
  // A repeat of what the page already shows is not sent: each delivery is a script call in
  // the web process, and the check pass repeats its events every second.
  PendingDelivery* pending = nullptr;
  if (idempotent) {
    auto& slot = state.received[event];
    if (slot.message == payload.message) return;
    slot.message.reset();
    slot.latest_sent = ++state.deliveries;
    pending = new PendingDelivery{&state, state.document, slot.latest_sent, event, payload.message};
    lock.unlock();
  }
  // Made only for what goes out: a repeat costs no serialising.
  const auto payload_json = shell::message_payload_to_json_text(payload);
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "name",
                              g_variant_new_string(text::utf8_lossy(event).c_str()));
  g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(
      state.view, kDeliverBody, -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
      pending != nullptr ? on_delivered : nullptr, pending);
}

}  // namespace gtk_shell
