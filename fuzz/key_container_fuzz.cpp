// Fuzzes strict Base64 decoding and container reading: canonical text re-encodes to itself,
// and no container, however damaged, decrypts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/password_crypto/password_crypto.h"
#include "platform/text/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = text::base64_decode(text)) {
    if (text::base64_encode(*decoded) != text) std::abort();
  }
  const std::span<const std::uint8_t> bytes(data, size);
  const auto view = password_crypto::read_container(bytes);
  if (view) {
    if (8 + view->data.size() + 12 + 32 > size) std::abort();
    // A key derivation costs milliseconds: decrypt only a sample of the readable containers.
    if (size > 0 && data[size - 1] % 16 == 0 &&
        password_crypto::decrypt_with_password(bytes, "fuzz pass phrase")) {
      std::abort();  // forging a tag would take far more than a fuzzer's luck
    }
  } else if (password_crypto::decrypt_with_password(bytes, "x").error !=
             password_crypto::kDecodeFailed) {
    std::abort();
  }
  return 0;
}
