// The error texts the ApiKey readers build from their four templates.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace keys {

inline constexpr std::string_view kExpectedStruct = "struct ApiKey";
inline constexpr std::string_view kExpectedTwoElements = "struct ApiKey with 2 elements";
inline constexpr std::string_view kExpectedFewer = "fewer elements in array";
inline constexpr std::string_view kExpectedString = "a string";
inline constexpr std::string_view kExpectedSequence = "a sequence";

/// "missing field `name`"
std::string missing_field(std::string_view member);
/// "duplicate field `name`"
std::string duplicate_field(std::string_view member);
/// "invalid length 3, expected fewer elements in array"
std::string wrong_count(std::size_t count, std::string_view expected);
/// "invalid type: integer `5`, expected a string"
std::string wrong_kind(std::string_view found, std::string_view expected);

/// What was found, as the wrong-kind error names it: "null", "boolean `true`", "integer `5`",
/// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string found_kind(const nlohmann::json& value);

}  // namespace keys
