// The key-store pass phrase: from configuration, else one generated once and kept in a
// user-only file of the settings folder. Never logged or shown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace keys {

/// The file beside settings.dat that keeps a generated pass phrase.
inline constexpr const char* kPassPhraseFile = "pass_phrase";

/// `configured` when it is a non-empty phrase, else the one kept in `settings_folder`. With
/// `create_if_missing` a missing file is generated (32 random bytes, Base64). Nothing when none can
/// be had (an unreadable or empty file, or none kept and none to be created).
std::optional<std::string> key_store_pass_phrase(const std::optional<std::string>& configured,
                                                 const std::filesystem::path& settings_folder,
                                                 bool create_if_missing);

/// Whether `key_store_pass_phrase` with `create_if_missing` would give a phrase: one is
/// configured, or the kept file holds one or is missing. Creates nothing.
bool pass_phrase_can_be_had(const std::optional<std::string>& configured,
                            const std::filesystem::path& settings_folder);

}  // namespace keys
