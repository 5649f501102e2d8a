// The list edits of the key operations and the key-names message for the page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "keys/api_key.h"

namespace keys {

/// The list less every record named `name` (names equal byte for byte), order kept.
std::vector<ApiKey> remove_api_key_named(std::vector<ApiKey> keys, std::string_view name);
/// Only the records named `name`, order kept.
std::vector<ApiKey> keep_api_key_named(std::vector<ApiKey> keys, std::string_view name);
/// Every record's name, in order.
std::vector<std::string> collect_key_names(const std::vector<ApiKey>& keys);

/// The message of "set_api_key_names".
struct ApiKeyNameList {
  std::vector<std::string> names;
  std::string selected;  // empty: none
};

/// Compact JSON, "names" before "selected".
std::string to_json_text(const ApiKeyNameList& list);

}  // namespace keys
