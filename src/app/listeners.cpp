// The page listeners for loading and keys: they read the payload and hand it on.
#include "app/listeners.h"

#include "app/app_handle.h"
#include "app/key_context.h"
#include "app/update_check.h"
#include "keys/api_key.h"
#include "keys/key_operations.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/page_events.h"

namespace app {

namespace {

// The page always sends an ApiKey's JSON text; anything else is ignored.
std::optional<keys::ApiKey> api_key_of(const shell::PageEvent& event) {
  if (!event.payload) return std::nullopt;
  return keys::api_key_from_json_text(*event.payload).value;
}

}  // namespace

void on_dom_loaded(const shell::PageEvent&) {
  shell::emit(APP_HANDLE().require(), shell::kSetLeagueLogo, "");
  keys::send_api_key_names(key_context(), "");
  spawn_update_check();
}

void on_api_key_del(const shell::PageEvent& event) {
  if (auto key = api_key_of(event)) keys::delete_api_key(key_context(), key->name);
}

void on_api_key_add(const shell::PageEvent& event) {
  if (auto key = api_key_of(event)) keys::add_api_key(key_context(), std::move(*key));
}

void on_api_key_set(const shell::PageEvent& event) {
  if (auto key = api_key_of(event)) keys::select_api_key(key_context(), key->name);
}

void announce_file_name(std::string file_name) {
  shell::emit(APP_HANDLE().require(), shell::kSetGlentFile, std::move(file_name));
}

void spawn_update_check() {
  runtime::spawn_thread([] { check_for_update(); });
}

}  // namespace app
