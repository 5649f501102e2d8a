// The four key operations behind the page's key events. Each loads the list afresh; add
// and delete store it whole again.
#include "keys/key_operations.h"

#include "keys/key_list.h"
#include "keys/key_store.h"
#include "keys/key_store_lock.h"
#include "platform/shell/page_events.h"

namespace keys {

namespace {

// A list that could not be loaded is copied aside before a save replaces it, so no stored
// key is lost without a copy. False when nothing may be saved: no save could happen (a copy
// would be kept for nothing, once more on every add) or the copy failed.
bool set_unreadable_list_aside(const KeyStore& store,
                               const std::optional<std::vector<ApiKey>>& loaded) {
  return loaded.has_value() || (api_keys_can_be_saved(store) && keep_unreadable_settings(store));
}

}  // namespace

void add_api_key(const KeyContext& context, ApiKey key) {
  {
    // Another running program adds or deletes either before this load or after this save.
    const auto lock = lock_key_store(context.store, /*create_folder=*/true);
    auto loaded = load_api_keys(context.store);
    if (set_unreadable_list_aside(context.store, loaded)) {
      auto keys = std::move(loaded).value_or(std::vector<ApiKey>{});
      keys.push_back(key);
      save_api_keys(std::move(keys), context.store);
    }
  }
  send_api_key_names(context, std::move(key.name));
}

void delete_api_key(const KeyContext& context, std::string name) {
  {
    // Without a folder there is no list to delete from, and nothing to lock.
    const auto lock = lock_key_store(context.store, /*create_folder=*/false);
    auto loaded = load_api_keys(context.store);
    if (loaded && loaded->empty()) return;
    // Removing from a list that could not be read would only destroy it.
    if (loaded) save_api_keys(remove_api_key_named(std::move(*loaded), name), context.store);
  }
  send_api_key_names(context, {});
}

void select_api_key(const KeyContext& context, std::string name) {
  const auto matching =
      keep_api_key_named(load_api_keys(context.store).value_or(std::vector<ApiKey>{}), name);
  std::string key = matching.size() == 1 ? matching.front().value : std::string{};

  // The key and the recheck it brings are one step: no pass or upload can come between them.
  context.watched.set_api_key(std::move(key));
  shell::emit(context.shell, shell::kStorageArea, "na");
}

void send_api_key_names(const KeyContext& context, std::string selected) {
  const auto keys = load_api_keys(context.store).value_or(std::vector<ApiKey>{});
  shell::emit(context.shell, shell::kSetApiKeyNames,
              to_json_text({collect_key_names(keys), std::move(selected)}));
}

}  // namespace keys
