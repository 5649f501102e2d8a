// The key-value settings store: one compact JSON object in a file of the settings folder.
// A store lives for one operation and is dropped without saving.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/settings_store/settings_json.h"

namespace settings_store {

/// kUnreadable: the file exists but can't be read, or it nests deeper than kMaxNesting.
/// kNotJson: it holds bytes that are no JSON text (cut short, damaged). kNotObject: it is
/// empty or holds a JSON value that is not an object.
enum class LoadStatus { kLoaded, kMissing, kUnreadable, kNotJson, kNotObject };

struct Store {
  std::filesystem::path file;
  nlohmann::json members = nlohmann::json::object();
  /// The loaded text of each member, written back as long as the member is not replaced.
  MemberTexts member_texts;
};

/// A store for `file_name` in `folder` (the settings folder), with an empty map.
Store build(const std::filesystem::path& folder, std::string_view file_name);

/// Merges the file's top-level members into the map. Anything but kLoaded leaves the map
/// as it was.
LoadStatus load(Store& store);

/// `load` for file content already read (kUnreadable: nested too deep).
LoadStatus merge(Store& store, std::string_view content);

/// Moves the member's value out of the map; nothing when there is no such member.
std::optional<nlohmann::json> take(Store& store, std::string_view key);

/// Sets the member. False when the value can't be stored (text that is not UTF-8).
bool insert(Store& store, std::string_view key, nlohmann::json value);

/// The compact JSON of the map that `save` writes: loaded members in their loaded text.
std::string content_of(const Store& store);

/// Creates the folder when missing and replaces the file with `content_of(store)`,
/// atomically. False when nothing was written.
bool save(const Store& store);

/// Removes what interrupted writes of the file and of its kept copies left behind. Only while
/// no other writer of them can be mid-write (under the folder's lock).
void sweep_leftovers(const Store& store);

/// Keeps a copy of the current file beside it under a new name ("<file>.unreadable-<time>").
/// True when there was no file to keep or the copy is on disk.
bool keep_copy(const Store& store);

}  // namespace settings_store
