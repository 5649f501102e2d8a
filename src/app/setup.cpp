// The set-up hook: APP_HANDLE and the page listeners, before the first page event.
#include "app/setup.h"

#include "app/app_handle.h"
#include "app/listeners.h"
#include "platform/shell/page_events.h"

namespace app {

void setup_app(const shell::AppHandle& handle) {
  APP_HANDLE().fill(handle);
  handle->listen(std::string(shell::kDomLoaded), on_dom_loaded);
  handle->listen(std::string(shell::kApiKeyDel), on_api_key_del);
  handle->listen(std::string(shell::kApiKeyAdd), on_api_key_add);
  handle->listen(std::string(shell::kApiKeySet), on_api_key_set);
  handle->listen(std::string(shell::kSelectFile), on_select_file);
}

}  // namespace app
