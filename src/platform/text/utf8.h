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

/// A platform path (bytes on Linux) as UTF-8 text, bad sequences replaced by U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

/// The last component of `path` as UTF-8 text, bad sequences replaced by U+FFFD.
std::string file_name_lossy(const std::filesystem::path& path);

}  // namespace text
