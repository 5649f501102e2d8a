// The settings store on nlohmann-json and the crash-safe file writes of file_io.
#include "platform/settings_store/settings_store.h"

#include <chrono>
#include <ctime>

#include "platform/settings_store/file_io.h"
#include "platform/text/utf8.h"

namespace settings_store {

namespace {

// Kept copies are named "<file>.unreadable-<time>[-<n>]".
constexpr std::string_view kCopyMarker = ".unreadable-";

// Strings inside a value must be UTF-8 for the file to be read back.
bool all_text_is_utf8(const nlohmann::json& value) {
  // Strings must be valid UTF-8; object keys, object values and array elements are checked
  // recursively, and other values pass.
  if (value.is_string()) return text::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!text::is_valid_utf8(key) || !all_text_is_utf8(member)) return false;
    }
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!all_text_is_utf8(element)) return false;
    }
  }
  return true;
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  // On failure the stamp is "0"; keep_copy's numbered suffixes still keep names apart.
  if (gmtime_r(&now, &parts) == nullptr) return "0";
  char buffer[32];
  const std::size_t size = std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(buffer, size);
}

}  // namespace

Store build(const std::filesystem::path& folder, std::string_view file_name) {
  return Store{folder / std::string(file_name), nlohmann::json::object(), {}};
}

LoadStatus load(Store& store) {
  const auto read = read_whole_file(store.file);
  if (read.status == ReadStatus::kMissing) return LoadStatus::kMissing;
  if (read.status == ReadStatus::kUnreadable) return LoadStatus::kUnreadable;
  // Read bytes go through merge, which changes the map only for an object.
  return merge(store, read.bytes);
}

LoadStatus merge(Store& store, std::string_view content) {
  auto read = read_content(content);
  switch (read.status) {
    case ContentStatus::kObject:
      break;
    case ContentStatus::kNotJson:
      return LoadStatus::kNotJson;
    case ContentStatus::kNotObject:
      return LoadStatus::kNotObject;
    // Too deep a file counts as unreadable.
    case ContentStatus::kTooDeep:
      return LoadStatus::kUnreadable;
  }
  // Each loaded member replaces its key's value and brings its loaded text; keys absent from the
  // file keep theirs.
  for (auto& [key, value] : read.members.items()) {
    store.members[key] = std::move(value);
    if (auto text = read.member_texts.find(key); text != read.member_texts.end()) {
      store.member_texts[key] = std::move(text->second);
    } else {
      store.member_texts.erase(key);
    }
  }
  return LoadStatus::kLoaded;
}

std::optional<nlohmann::json> take(Store& store, std::string_view key) {
  const auto it = store.members.find(key);
  if (it == store.members.end()) return std::nullopt;
  std::optional<nlohmann::json> value(std::move(*it));
  store.members.erase(it);
  // Dropping the text too keeps a later insert of this key from being written in its old text.
  if (const auto text = store.member_texts.find(key); text != store.member_texts.end()) {
    store.member_texts.erase(text);
  }
  return value;
}

bool insert(Store& store, std::string_view key, nlohmann::json value) {
  // read_content refuses non-UTF-8 files, so such a key or string would make the saved file
  // unloadable; the old text goes because content_of prefers it to the value.
  if (!text::is_valid_utf8(key) || !all_text_is_utf8(value)) return false;
  std::string name(key);
  store.member_texts.erase(name);
  store.members[std::move(name)] = std::move(value);
  return true;
}

std::string content_of(const Store& store) {
  std::string content = "{";
  for (const auto& [key, value] : store.members.items()) {
    if (content.size() > 1) content += ',';
    // E.g. a loaded "a":1.50 keeps its text while an inserted b of 2 is dumped: {"a":1.50,"b":2}.
    if (const auto text = store.member_texts.find(key); text != store.member_texts.end()) {
      content += text->second;
    } else {
      content += nlohmann::json(key).dump();
      content += ':';
      content += value.dump();
    }
  }
  content += '}';
  return content;
}

bool save(const Store& store) {
  const auto folder = store.file.parent_path();
  if (!ensure_private_folder(folder)) return false;
  // sweep_temporaries needs no other writer of the file mid-write, so save carries that
  // precondition.
  sweep_temporaries(store.file);
  return replace_file_atomically(store.file, content_of(store));
}

void sweep_leftovers(const Store& store) {
  sweep_temporaries(store.file);
  // Kept copies' temporaries are named "<copy>.tmp-XXXXXX", whose target names start with this
  // prefix.
  sweep_temporaries_of_prefix(store.file.parent_path(),
                              store.file.filename().string() + std::string(kCopyMarker));
}

bool keep_copy(const Store& store) {
  const auto read = read_whole_file(store.file);
  // No file means nothing to keep; an unreadable one can't be copied.
  if (read.status == ReadStatus::kMissing) return true;
  if (read.status != ReadStatus::kRead) return false;
  const std::string base = store.file.string() + std::string(kCopyMarker) + utc_stamp();
  // Tries the stamped name, then -1 to -99; link in create_file_atomically refuses a name taken
  // after the exists check, so another copy is never overwritten and the loop moves on.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path copy = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    std::error_code error;
    if (std::filesystem::exists(copy, error) || error) continue;
    if (create_file_atomically(copy, read.bytes)) return true;
  }
  return false;
}

}  // namespace settings_store
