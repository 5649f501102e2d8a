// Unicode character classes (ICU) and case mapping (GLib) for texts of outside origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

/// One code point of a UTF-8 text with the bytes it occupies there.
struct CodePoint {
  char32_t value;
  std::string_view bytes;
};

/// The first code point of non-empty `utf8`; a byte that starts no valid sequence counts as
/// one U+FFFD of that one byte.
CodePoint first_code_point(std::string_view utf8);

/// Alphabetic or numeric in the Unicode sense.
bool is_alphanumeric(char32_t ch);
/// The Unicode property Alphabetic: letters, but also letter-like symbols such as circled
/// letters and combining vowel signs.
bool is_alphabetic(char32_t ch);
/// The Unicode general categories of numbers: decimal digits, letter numbers, other numbers.
bool is_numeric(char32_t ch);

/// The Unicode full lower-case mapping of valid UTF-8 `utf8`.
std::string to_lower(std::string_view utf8);

/// Whether iconv knows the character set named `charset`.
bool is_known_charset(const std::string& charset);

/// `bytes` in the character set `charset` (an IANA name) converted to UTF-8; nothing when the
/// set is unknown or the bytes are not valid in it.
std::optional<std::string> decode_to_utf8(std::string_view bytes, const std::string& charset);

}  // namespace text
