// The key store: the user's key list under "api_keys" in settings.dat, every value
// encrypted under the key-store pass phrase and Base64-encoded. Nothing is cached.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "keys/api_key.h"

namespace keys {

inline constexpr const char* kSettingsFile = "settings.dat";
inline constexpr const char* kApiKeysMember = "api_keys";

/// A few threads, bounded by the core count.
std::size_t default_derivation_threads();

/// Where the key list lies and what encrypts it; the application fills it in from the shell's
/// settings folder and the configuration.
struct KeyStore {
  /// The settings folder: settings.dat and the kept pass phrase lie in it.
  std::filesystem::path folder{};
  /// The configured pass phrase; none (or an empty one): the phrase kept in the folder.
  std::optional<std::string> pass_phrase{};
  /// How many key derivations of one load or save may run at once (1: all on the caller).
  std::size_t derivation_threads = default_derivation_threads();
};

/// The stored keys in file order with their values decrypted; the empty list when nothing
/// is stored (no file, an empty file, a JSON value that is no object, no "api_keys"). Nothing
/// when the file can't be read, nests too deep, is no JSON text, or "api_keys" can't become a
/// complete list of decrypted keys. Never writes.
std::optional<std::vector<ApiKey>> load_api_keys(const KeyStore& store);

/// Encrypts every value and stores the list whole, keeping the file's other members as they
/// were written. A file that can't be read (or nests too deep) is left as it is. Fails
/// silently; a failed encryption is fatal for the caller.
void save_api_keys(std::vector<ApiKey> keys, const KeyStore& store);

/// Whether a save can store a list that loads again: the pass phrase can be had (a missing
/// kept phrase would be created by the save). Writes nothing.
bool api_keys_can_be_saved(const KeyStore& store);

/// Keeps the current settings file under a new name beside it, before a save replaces a list
/// that could not be loaded. False when the file must stay as it is: it can't be read (or
/// nests too deep), or the copy could not be made.
bool keep_unreadable_settings(const KeyStore& store);

}  // namespace keys
