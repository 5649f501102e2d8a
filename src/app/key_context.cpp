// The key operations' context from APP_HANDLE, WATCHED_FILE and the configuration.
#include "app/key_context.h"

#include "app/app_handle.h"
#include "app/watched_file_cell.h"
#include "config/config.h"
#include "platform/runtime/fatal.h"

namespace app {

keys::KeyStore key_store() {
  const auto handle = APP_HANDLE().require();
  // The folder callback is checked as set before it is called; without it the process ends.
  if (!handle->config_dir) runtime::fatal("no settings folder");
  return keys::KeyStore{.folder = handle->config_dir(),
                        .pass_phrase = config::current().pass_phrase};
}

keys::KeyContext key_context() {
  // The lambda takes WATCHED_FILE's lock only when called, so building the context does not touch
  // WATCHED_FILE.
  const auto set_api_key = [](std::string key) {
    auto holder = WATCHED_FILE().lock();
    glentfile::set_watched_api_key(*holder, std::move(key));
  };
  // A new context per call, with the pass phrase read from the current configuration through
  // key_store().
  return keys::KeyContext{
      .shell = APP_HANDLE().require(),
      .store = key_store(),
      .watched = {.set_api_key = set_api_key},
  };
}

}  // namespace app
