// The error texts of the ApiKey readers.
#include "keys/api_key_errors.h"

namespace keys {

std::string missing_field(std::string_view member) {
  return "missing field `" + std::string(member) + "`";
}

std::string duplicate_field(std::string_view member) {
  return "duplicate field `" + std::string(member) + "`";
}

std::string wrong_count(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string wrong_kind(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

// Names the JSON type for wrong_kind; signed and unsigned integers both read "integer", and
// numbers are shown as dump prints them.
std::string found_kind(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Type::number_integer:
    case Type::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Type::number_float:
      return "floating point `" + value.dump() + "`";
    // The string is shown quoted and escaped as JSON, e.g. x becomes "string \"x\"".
    case Type::string:
      // Replacing bad bytes keeps the message valid UTF-8 whatever the value held.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    // A discarded value leaves the switch and, like any type not listed, is named "unit value".
    case Type::discarded:
      break;
  }
  return "unit value";
}

}  // namespace keys
