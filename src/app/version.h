// Version texts as lists of number and text parts, and their ordering, for the update check.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app {

/// A number part (signed 32-bit) or a text part (letters and digits only).
using VersionPart = std::variant<std::int32_t, std::string>;

struct Version {
  std::vector<VersionPart> parts;
  bool operator==(const Version&) const = default;
};

/// Cuts `text` at every character that is neither a letter nor a digit (Unicode Alphabetic
/// or numeric; see platform/text/unicode.h). Nothing when the
/// text has parts but no number part; a text without parts is a version with no parts.
/// Bytes that are not UTF-8 are read as U+FFFD.
std::optional<Version> parse_version(std::string_view text);

/// Walks both lists in step: numbers compare as numbers, texts lower-cased byte by byte, a
/// number against a text decides nothing; leftover parts decide (non-zero number: greater,
/// text: lesser, zero: passed over).
std::strong_ordering compare_versions(const Version& a, const Version& b);

/// `compare_versions(parse_version(text), other)` without holding the text's parts; nothing
/// when the text is no version.
std::optional<std::strong_ordering> compare_version_text(std::string_view text,
                                                         const Version& other);

}  // namespace app
