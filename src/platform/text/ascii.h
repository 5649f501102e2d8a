// ASCII helpers for protocol texts (header names and values), where case and blanks follow
// the ASCII rules regardless of locale.
#pragma once

#include <algorithm>
#include <string_view>

namespace text {

/// Whether `a` and `b` are equal, ASCII letters compared without case.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

/// `text` without the characters of `blanks` at either end.
inline std::string_view trim(std::string_view text, std::string_view blanks = " \t") {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace text
