// The key-value settings store: one compact JSON object in a file of the application's
// settings folder. A store lives for one operation and is dropped without saving.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace settings_store {

enum class LoadStatus { kLoaded, kMissing, kUnreadable, kNotObject };

struct Store {
  std::filesystem::path file;
  nlohmann::json members = nlohmann::json::object();
};

/// A store for `file_name` in the handle's settings folder, with an empty map.
Store build(const shell::AppHandle& handle, std::string_view file_name);

/// Merges the file's top-level members into the map. Anything but kLoaded leaves the map
/// as it was.
LoadStatus load(Store& store);

/// The member's value, or nothing.
std::optional<nlohmann::json> get(const Store& store, std::string_view key);

/// Sets the member. False when the value can't be stored (text that is not UTF-8).
bool insert(Store& store, std::string_view key, nlohmann::json value);

/// Creates the folder when missing and replaces the file with the compact JSON of the map,
/// atomically. False when nothing was written.
bool save(const Store& store);

/// Keeps a copy of the current file beside it under a new name ("<file>.unreadable-<time>").
/// True when there was no file to keep or the copy is on disk.
bool keep_copy(const Store& store);

}  // namespace settings_store
