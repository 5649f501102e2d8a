// ApiKey, one named upload key of the user, and its two JSON forms.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keys {

struct ApiKey {
  std::string name;
  std::string value;
  bool operator==(const ApiKey&) const = default;
};

/// A reader's result: the value, or the error text.
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
};

/// Exactly one JSON value in the object or array form, whitespace around it allowed.
Parsed<ApiKey> api_key_from_json_text(std::string_view text);
Parsed<ApiKey> api_key_from_json_value(nlohmann::json value);
Parsed<ApiKey> api_key_from_json_object(const nlohmann::json& object);
Parsed<ApiKey> api_key_from_json_array(const nlohmann::json& array);
Parsed<std::vector<ApiKey>> api_keys_from_json(nlohmann::json value);
/// {"name": ..., "value": ...}, in that order.
nlohmann::json api_key_to_json(const ApiKey& key);

}  // namespace keys
