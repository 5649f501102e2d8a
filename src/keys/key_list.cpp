// List edits by name and the key-names message.
#include "keys/key_list.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace keys {

std::vector<ApiKey> remove_api_key_named(std::vector<ApiKey> keys, std::string_view name) {
  std::erase_if(keys, [&](const ApiKey& key) { return key.name == name; });
  return keys;
}

std::vector<ApiKey> keep_api_key_named(std::vector<ApiKey> keys, std::string_view name) {
  std::erase_if(keys, [&](const ApiKey& key) { return key.name != name; });
  return keys;
}

std::vector<std::string> collect_key_names(const std::vector<ApiKey>& keys) {
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const auto& key : keys) names.push_back(key.name);
  return names;
}

std::string to_json_text(const ApiKeyNameList& list) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["names"] = list.names;
  message["selected"] = list.selected;
  // Names come from parsed JSON and are UTF-8; replacing guards the odd stray byte.
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace keys
