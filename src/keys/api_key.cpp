// The ApiKey readers for parsed JSON values and its writer; the text reader lives in
// api_key_text.cpp.
#include "keys/api_key.h"

#include <algorithm>

#include "keys/api_key_errors.h"

namespace keys {

namespace {

using nlohmann::json;

// Room reserved up front is capped so that a huge count can't demand a huge allocation.
constexpr std::size_t kMaxReserved = 21845;

// Returns the string and leaves `error` untouched on success; for any other kind it sets `error`
// and returns nothing, e.g. 5 gives "invalid type: integer `5`, expected a string".
std::optional<std::string> take_string(const json& member, std::string& error) {
  if (member.is_string()) return member.get<std::string>();
  error = wrong_kind(found_kind(member), kExpectedString);
  return std::nullopt;
}

}  // namespace

Parsed<ApiKey> api_key_from_json_value(nlohmann::json value) {
  const json taken = std::move(value);
  // Arrays and objects are the only accepted forms; a string, number, boolean or null is reported
  // against "struct ApiKey".
  if (taken.is_array()) return api_key_from_json_array(taken);
  if (taken.is_object()) return api_key_from_json_object(taken);
  return {std::nullopt, wrong_kind(found_kind(taken), kExpectedStruct)};
}

Parsed<ApiKey> api_key_from_json_object(const nlohmann::json& object) {
  // A parsed object visits its members in ascending byte order of their names.
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::string error;
  // Members other than "name" and "value" are skipped without any check of their kind.
  for (const auto& [member_name, member] : object.items()) {
    if (member_name == "name") {
      name = take_string(member, error);
    } else if (member_name == "value") {
      value = take_string(member, error);
    } else {
      continue;
    }
    // Stops at the first known member of the wrong kind, so a later missing field is not reported;
    // "name" is reported missing before "value".
    if (!error.empty()) return {std::nullopt, std::move(error)};
  }
  if (!name) return {std::nullopt, missing_field("name")};
  if (!value) return {std::nullopt, missing_field("value")};
  return {ApiKey{std::move(*name), std::move(*value)}, {}};
}

Parsed<ApiKey> api_key_from_json_array(const nlohmann::json& array) {
  std::string error;
  // Kinds and counts are checked in reading order: [5] reports the element's type, ["a"] gives
  // "invalid length 1", and ["a","b","c"] gives "invalid length 3, expected fewer elements in
  // array" only after both strings pass.
  if (array.empty()) return {std::nullopt, wrong_count(0, kExpectedTwoElements)};
  auto name = take_string(array[0], error);
  if (!name) return {std::nullopt, std::move(error)};
  if (array.size() < 2) return {std::nullopt, wrong_count(1, kExpectedTwoElements)};
  auto value = take_string(array[1], error);
  if (!value) return {std::nullopt, std::move(error)};
  if (array.size() > 2) return {std::nullopt, wrong_count(array.size(), kExpectedFewer)};
  return {ApiKey{std::move(*name), std::move(*value)}, {}};
}

Parsed<std::vector<ApiKey>> api_keys_from_json(nlohmann::json value) {
  json taken = std::move(value);
  if (!taken.is_array()) return {std::nullopt, wrong_kind(found_kind(taken), kExpectedSequence)};
  std::vector<ApiKey> keys;
  // A list of 100000 elements reserves only 21845 slots, and the vector grows past that as
  // elements arrive.
  keys.reserve(std::min(taken.size(), kMaxReserved));
  for (auto& element : taken) {
    auto key = api_key_from_json_value(std::move(element));
    // The first bad element's error is returned and no partial list is kept.
    if (!key) return {std::nullopt, std::move(key.error)};
    keys.push_back(std::move(*key.value));
  }
  return {std::move(keys), {}};
}

nlohmann::json api_key_to_json(const ApiKey& key) {
  // nlohmann::json keeps object members sorted by name, so "name" is written before "value".
  json object = json::object();
  object["name"] = key.name;
  object["value"] = key.value;
  return object;
}

}  // namespace keys
