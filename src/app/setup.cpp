// The set-up hook: APP_HANDLE and the page listeners, before the first page event.
#include "app/setup.h"

#include "app/app_handle.h"
#include "app/listeners.h"

namespace app {

void setup_app(const shell::AppHandle& handle) {
  APP_HANDLE().fill(handle);
  handle->listen("dom_loaded", on_dom_loaded);
  handle->listen("api_key_del", on_api_key_del);
  handle->listen("api_key_add", on_api_key_add);
  handle->listen("api_key_set", on_api_key_set);
  handle->listen("select_file", on_select_file);
}

}  // namespace app
