// The four key operations behind the page's key events. Each loads the list afresh; add
// and delete store it whole again.
#include "keys/key_operations.h"

#include "app/app_handle.h"
#include "glentfile/watched_file.h"
#include "keys/key_list.h"
#include "keys/key_store.h"
#include "platform/shell/page_events.h"

namespace keys {

namespace {

void emit(std::string_view event, std::string message) {
  shell::emit(app::APP_HANDLE().require(), event, std::move(message));
}

// A list that could not be loaded is copied aside before a save replaces it, so no stored
// key is lost without a copy. False when the copy failed: then nothing may be saved.
bool set_unreadable_list_aside(const std::optional<std::vector<ApiKey>>& loaded) {
  return loaded.has_value() || keep_unreadable_settings();
}

}  // namespace

void add_api_key(ApiKey key) {
  add_api_key(std::move(key), KeyStoreOptions{});
}
void delete_api_key(std::string name) {
  delete_api_key(std::move(name), KeyStoreOptions{});
}
void select_api_key(std::string name) {
  select_api_key(std::move(name), KeyStoreOptions{});
}
void send_api_key_names(std::string selected) {
  send_api_key_names(std::move(selected), KeyStoreOptions{});
}

void add_api_key(ApiKey key, const KeyStoreOptions& options) {
  auto loaded = load_api_keys(options);
  if (set_unreadable_list_aside(loaded)) {
    auto keys = std::move(loaded).value_or(std::vector<ApiKey>{});
    keys.push_back(key);
    save_api_keys(std::move(keys), options);
  }
  send_api_key_names(std::move(key.name), options);
}

void delete_api_key(std::string name, const KeyStoreOptions& options) {
  auto loaded = load_api_keys(options);
  if (loaded && loaded->empty()) return;
  // Removing from a list that could not be read would only destroy it.
  if (loaded) save_api_keys(remove_api_key_named(std::move(*loaded), name), options);
  send_api_key_names({}, options);
}

void select_api_key(std::string name, const KeyStoreOptions& options) {
  const auto matching =
      keep_api_key_named(load_api_keys(options).value_or(std::vector<ApiKey>{}), name);
  std::string key = matching.size() == 1 ? matching.front().value : std::string{};

  // Three separate holds of the holder lock: the check pass and the upload worker may take
  // the state lock between them.
  {
    auto holder = glentfile::WATCHED_FILE().lock();
    glentfile::set_watched_api_key(*holder, std::move(key));
  }
  emit(shell::kStorageArea, "na");
  std::filesystem::path path;
  {
    auto holder = glentfile::WATCHED_FILE().lock();
    path = glentfile::watched_path(*holder);
  }
  if (!path.empty()) {
    auto holder = glentfile::WATCHED_FILE().lock();
    glentfile::request_recheck(*holder);
  }
}

void send_api_key_names(std::string selected, const KeyStoreOptions& options) {
  const auto keys = load_api_keys(options).value_or(std::vector<ApiKey>{});
  emit(shell::kSetApiKeyNames, to_json_text({collect_key_names(keys), std::move(selected)}));
}

}  // namespace keys
