// Fuzzes the ApiKey text reader: it must never crash, must report a position with every
// error, and what it reads must survive a write and a second read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keys/api_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = keys::api_key_from_json_text(text);
  if (!key) {
    if (key.error.find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const auto again = keys::api_key_from_json_text(keys::api_key_to_json(*key.value).dump());
  if (!again || *again.value != *key.value) std::abort();
  // The parsed-value reader must agree with the text reader on every well-formed record.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  const auto from_value = keys::api_key_from_json_value(parsed);
  if (!from_value || *from_value.value != *key.value) std::abort();
  return 0;
}
