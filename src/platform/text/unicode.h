// Unicode character classes and case mapping for texts of outside origin (GLib underneath).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

/// One code point of a UTF-8 text with the bytes it occupies there.
struct CodePoint {
  char32_t value;
  std::string_view bytes;
};

/// The code points of `utf8`, which must be valid UTF-8 (see utf8_lossy).
std::vector<CodePoint> code_points(std::string_view utf8);

/// Alphabetic or numeric in the Unicode sense.
bool is_alphanumeric(char32_t ch);
/// A letter in the Unicode sense.
bool is_alphabetic(char32_t ch);

/// The Unicode full lower-case mapping of valid UTF-8 `utf8`.
std::string to_lower(std::string_view utf8);

/// Whether iconv knows the character set named `charset`.
bool is_known_charset(const std::string& charset);

/// `bytes` in the character set `charset` (an IANA name) converted to UTF-8; nothing when the
/// set is unknown or the bytes are not valid in it.
std::optional<std::string> decode_to_utf8(std::string_view bytes, const std::string& charset);

}  // namespace text
