// load_api_keys and save_api_keys: the settings store, the pass phrase and the container
// encryption, with the derivations of one call spread over a few threads.
#include "keys/key_store.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "keys/pass_phrase.h"
#include "platform/password_crypto/password_crypto.h"
#include "platform/runtime/fatal.h"
#include "platform/settings_store/settings_store.h"
#include "platform/text/base64.h"
#include "platform/text/utf8.h"

namespace keys {

namespace {

constexpr std::size_t kMaxDerivationThreads = 4;

// Runs `step` for 0..count-1 on up to `threads` threads (the caller's among them); true
// when every step succeeded. Each step touches only its own element.
bool for_each_index(std::size_t count, std::size_t threads,
                    const std::function<bool(std::size_t)>& step) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Every thread enters through the one guard; a fault in a step fails the whole run.
  auto work = [&] {
    bool finished = false;
    runtime::run_guarded([&] {
      for (std::size_t i = next++; i < count && !failed; i = next++) {
        if (!step(i)) failed = true;
      }
      finished = true;
    });
    if (!finished) failed = true;
  };
  const std::size_t helpers = std::min(threads, count) > 0 ? std::min(threads, count) - 1 : 0;
  std::vector<std::jthread> pool;
  pool.reserve(helpers);
  try {
    for (std::size_t i = 0; i < helpers; ++i) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers than asked for: the caller's thread still does the rest.
  }
  work();
  pool.clear();  // joins
  return !failed;
}

std::optional<std::string> decrypt_value(const std::string& stored, const std::string& phrase) {
  const auto container = text::base64_decode(stored);
  if (!container) return std::nullopt;
  const auto plain = password_crypto::decrypt_with_password(*container, phrase);
  if (!plain) return std::nullopt;
  std::string value(plain.bytes->begin(), plain.bytes->end());
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace

std::size_t default_derivation_threads() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, kMaxDerivationThreads);
}

std::optional<std::vector<ApiKey>> load_api_keys(const KeyStore& key_store) {
  auto store = settings_store::build(key_store.folder, kSettingsFile);
  const auto status = settings_store::load(store);
  // A file that is no JSON text may be a damaged list: no list rather than an empty one.
  if (status == settings_store::LoadStatus::kUnreadable ||
      status == settings_store::LoadStatus::kNotJson) {
    return std::nullopt;
  }
  auto member = settings_store::take(store, kApiKeysMember);
  if (!member) return std::vector<ApiKey>{};
  auto parsed = api_keys_from_json(std::move(*member));
  if (!parsed) return std::nullopt;
  auto keys = std::move(*parsed.value);
  if (keys.empty()) return keys;
  const auto phrase = key_store_pass_phrase(key_store.pass_phrase, key_store.folder,
                                            /*create_if_missing=*/false);
  if (!phrase) return std::nullopt;
  const bool complete =
      for_each_index(keys.size(), key_store.derivation_threads, [&](std::size_t i) {
        auto value = decrypt_value(keys[i].value, *phrase);
        if (!value) return false;
        keys[i].value = std::move(*value);
        return true;
      });
  if (!complete) return std::nullopt;
  return keys;
}

void save_api_keys(std::vector<ApiKey> keys, const KeyStore& key_store) {
  auto copy = std::move(keys);
  const auto phrase = key_store_pass_phrase(key_store.pass_phrase, key_store.folder,
                                            /*create_if_missing=*/true);
  // Without the pass phrase nothing can be stored that would load again.
  if (!phrase) return;
  const bool encrypted =
      for_each_index(copy.size(), key_store.derivation_threads, [&](std::size_t i) {
        const auto& value = copy[i].value;
        const auto container = password_crypto::encrypt_with_password(
            {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}, *phrase);
        if (!container) return false;
        copy[i].value = text::base64_encode(*container.bytes);
        return true;
      });
  if (!encrypted) runtime::fatal("Failed to encrypt");
  auto stored = nlohmann::json::array();
  for (const auto& key : copy) stored.push_back(api_key_to_json(key));

  // The file is read and written only from here on.
  auto store = settings_store::build(key_store.folder, kSettingsFile);
  // What can't be read can't be carried over, so it is left as it is.
  if (settings_store::load(store) == settings_store::LoadStatus::kUnreadable) return;
  if (settings_store::insert(store, kApiKeysMember, std::move(stored))) {
    static_cast<void>(settings_store::save(store));
  }
}

bool api_keys_can_be_saved(const KeyStore& key_store) {
  return pass_phrase_can_be_had(key_store.pass_phrase, key_store.folder);
}

bool keep_unreadable_settings(const KeyStore& key_store) {
  auto store = settings_store::build(key_store.folder, kSettingsFile);
  if (settings_store::load(store) == settings_store::LoadStatus::kUnreadable) return false;
  return settings_store::keep_copy(store);
}

}  // namespace keys
