// Fuzzes the settings store's reader and writer with whole settings files (up to a few
// hundred KB, deeply nested ones among them): reading must never crash, and what the writer
// makes of a loaded file must load again to the same members and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keys/api_key.h"
#include "platform/settings_store/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  settings_store::Store store;
  if (settings_store::merge(store, content) != settings_store::LoadStatus::kLoaded) {
    if (!store.members.empty()) std::abort();
    return 0;
  }
  if (store.members.size() != store.member_texts.size()) std::abort();
  if (auto list = settings_store::take(store, "api_keys")) {
    static_cast<void>(keys::api_keys_from_json(std::move(*list)));
  }
  const auto stored = nlohmann::json::array({keys::api_key_to_json({"name", "value"})});
  if (!settings_store::insert(store, "api_keys", stored)) std::abort();
  const std::string written = settings_store::content_of(store);

  settings_store::Store again;
  if (settings_store::merge(again, written) != settings_store::LoadStatus::kLoaded) std::abort();
  if (again.members != store.members) std::abort();
  if (settings_store::content_of(again) != written) std::abort();
  return 0;
}
