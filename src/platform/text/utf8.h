// Lossy conversion of bytes and platform paths to valid UTF-8 text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace text {

/// `bytes` as valid UTF-8: each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// Whether `bytes` is valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Appends `code` (up to U+10FFFF) in UTF-8's byte pattern; a lone surrogate too, which
/// makes no valid UTF-8 and is for callers that carry such text as it came.
void append_code_point(std::string& out, char32_t code);

/// A platform path (bytes on Linux) as UTF-8 text, bad sequences replaced by U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

/// The last component of `path` as UTF-8 text, bad sequences replaced by U+FFFD.
std::string file_name_lossy(const std::filesystem::path& path);

}  // namespace text
