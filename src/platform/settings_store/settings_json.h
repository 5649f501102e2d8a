// The settings file's JSON: a reader that takes every JSON text (RFC 8259), bounds the nesting
// depth and keeps the text of every top-level member as written, so that members this program
// does not change are written back as they were (numbers and strings the JSON library cannot
// hold included).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace settings_store {

/// Deepest nesting of arrays and objects that a settings file may hold; the program itself
/// writes three levels. Deeper files are refused before anything recurses over them.
inline constexpr std::size_t kMaxNesting = 128;

enum class ContentStatus { kObject, kNotJson, kNotObject, kTooDeep };

/// The original text of each top-level member (`"name":value`, blanks between tokens
/// removed), by member name.
using MemberTexts = std::map<std::string, std::string, std::less<>>;

struct Content {
  ContentStatus status = ContentStatus::kNotJson;
  /// The object when kObject; null stands in for a member value that the JSON library can't
  /// hold (a number out of its range, an escaped lone surrogate), kept only in its text.
  nlohmann::json members = nlohmann::json::object();
  MemberTexts member_texts;  // filled when kObject
};

/// Reads `bytes` as one JSON value. kObject with its members and their texts; kNotJson for
/// non-empty bytes that are no JSON text; kNotObject for no bytes or a value that is not an
/// object; kTooDeep when arrays and objects nest deeper than kMaxNesting.
Content read_content(std::string_view bytes);

/// Well-formed JSON `json_text` without the blanks between its tokens.
std::string compact_json_text(std::string_view json_text);

}  // namespace settings_store
