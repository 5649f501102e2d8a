// The settings store on nlohmann-json and the crash-safe file writes of file_io.
#include "platform/settings_store/settings_store.h"

#include <chrono>
#include <ctime>

#include "platform/runtime/fatal.h"
#include "platform/settings_store/file_io.h"
#include "platform/text/utf8.h"

namespace settings_store {

namespace {

// Strings inside a value must be UTF-8 for the file to be read back.
bool all_text_is_utf8(const nlohmann::json& value) {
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
  if (gmtime_r(&now, &parts) == nullptr) return "0";
  char buffer[32];
  const std::size_t size = std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(buffer, size);
}

}  // namespace

Store build(const shell::AppHandle& handle, std::string_view file_name) {
  if (!handle || !handle->config_dir) runtime::fatal("no shell for the settings store");
  return Store{handle->config_dir() / std::string(file_name), nlohmann::json::object()};
}

LoadStatus load(Store& store) {
  const auto read = read_whole_file(store.file);
  if (read.status == ReadStatus::kMissing) return LoadStatus::kMissing;
  if (read.status == ReadStatus::kUnreadable) return LoadStatus::kUnreadable;
  auto content = nlohmann::json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
  if (!content.is_object()) return LoadStatus::kNotObject;
  for (auto& [key, value] : content.items()) store.members[key] = std::move(value);
  return LoadStatus::kLoaded;
}

std::optional<nlohmann::json> get(const Store& store, std::string_view key) {
  const auto it = store.members.find(key);
  if (it == store.members.end()) return std::nullopt;
  return *it;
}

bool insert(Store& store, std::string_view key, nlohmann::json value) {
  if (!text::is_valid_utf8(key) || !all_text_is_utf8(value)) return false;
  store.members[std::string(key)] = std::move(value);
  return true;
}

bool save(const Store& store) {
  const auto folder = store.file.parent_path();
  if (!ensure_private_folder(folder)) return false;
  sweep_temporaries(store.file);
  return replace_file_atomically(store.file, store.members.dump());
}

bool keep_copy(const Store& store) {
  const auto read = read_whole_file(store.file);
  if (read.status == ReadStatus::kMissing) return true;
  if (read.status != ReadStatus::kRead) return false;
  const std::string base = store.file.string() + ".unreadable-" + utc_stamp();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path copy = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    std::error_code error;
    if (std::filesystem::exists(copy, error) || error) continue;
    if (create_file_atomically(copy, read.bytes)) return true;
  }
  return false;
}

}  // namespace settings_store
