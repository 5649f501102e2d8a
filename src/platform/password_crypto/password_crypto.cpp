// Argon2i (libargon2) and AES-256-GCM (OpenSSL EVP) behind the container format.
#include "platform/password_crypto/password_crypto.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace password_crypto {

namespace {

// Argon2i costs for pass-phrase keys: 4096 KiB of memory, 3 passes, one lane. The container stores
// only the salt, not these, so changing them makes existing containers fail to decrypt.
constexpr std::uint32_t kMemoryKib = 4096;
constexpr std::uint32_t kPasses = 3;
constexpr std::uint32_t kLanes = 1;

// Frees the EVP context on every return path, early failures included.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Wipes a derived key when it goes out of scope.
struct ScopedKey {
  std::array<std::uint8_t, kKeySize> bytes{};
  // Runs on every way out of the owning function, early returns included.
  ~ScopedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool fits_int(std::size_t size) {
  // EVP update calls take int lengths, so sizes above INT_MAX are refused before any cast.
  return size <= static_cast<std::size_t>(INT_MAX);
}

std::uint8_t* writable(std::span<const std::uint8_t> span) {
  // libargon2 takes non-const pointers but never writes through password, salt, secret or ad.
  return const_cast<std::uint8_t*>(span.data());
}

// AES-256-GCM without associated data; on success `out` holds ciphertext then tag.
bool gcm_encrypt(const std::array<std::uint8_t, kKeySize>& key, std::span<const std::uint8_t> nonce,
                 std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  // `out` must hold plaintext.size() plus kTagSize bytes.
  if (!fits_int(plaintext.size())) return false;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  int written = 0;
  int final_written = 0;
  // Order matters: the cipher is chosen without a key, the IV length set to the nonce's size, then
  // key and nonce given. An empty plaintext skips the update; the count check requires update and
  // final together to give exactly the plaintext length; the tag is fetched after final and
  // written straight after the ciphertext. The chain stops at the first failing step, leaving
  // `out` partly written.
  return EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                             nullptr) == 1 &&
         EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
         (plaintext.empty() || EVP_EncryptUpdate(context.get(), out, &written, plaintext.data(),
                                                 static_cast<int>(plaintext.size())) == 1) &&
         EVP_EncryptFinal_ex(context.get(), out + written, &final_written) == 1 &&
         static_cast<std::size_t>(written + final_written) == plaintext.size() &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                             out + plaintext.size()) == 1;
}

std::optional<Bytes> gcm_decrypt(const std::array<std::uint8_t, kKeySize>& key,
                                 std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> data) {
  // At least a whole tag is needed; exactly kTagSize bytes is an empty message whose tag is still
  // checked.
  if (data.size() < kTagSize || !fits_int(data.size())) return std::nullopt;
  const auto ciphertext = data.first(data.size() - kTagSize);
  // The tag is the last kTagSize bytes of `data`; everything before it is ciphertext.
  Bytes tag(data.end() - kTagSize, data.end());
  Bytes plaintext(ciphertext.size());
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  int written = 0;
  int final_written = 0;
  // The tag must be set before DecryptFinal, the step that checks it; a wrong key, nonce or
  // altered byte fails there.
  const bool ok =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      (ciphertext.empty() ||
       EVP_DecryptUpdate(context.get(), plaintext.data(), &written, ciphertext.data(),
                         static_cast<int>(ciphertext.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &final_written) == 1 &&
      static_cast<std::size_t>(written + final_written) == plaintext.size();
  if (!ok) {
    // Decrypted bytes are already in `plaintext` before the tag check, so they are wiped when it
    // fails.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  return plaintext;
}

// Least significant byte first: 300 is stored as 0x2C, 0x01 and six zero bytes.
void put_u64_le(std::uint64_t value, std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_u64_le(const std::uint8_t* in) {
  std::uint64_t value = 0;
  // Reverses put_u64_le, building the value from the last byte down.
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

}  // namespace

std::optional<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so it is called until the buffer is full; an
  // interrupting signal retries, any other error gives nothing. A count of 0 returns an empty
  // buffer.
  while (filled < count) {
    const ssize_t got = getrandom(out.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::optional<Bytes> argon2i(const Argon2iInput& input) {
  // An output size of 0 or above INT_MAX is refused before anything is allocated.
  if (!fits_int(input.output_size) || input.output_size == 0) return std::nullopt;
  Bytes out(input.output_size);
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = writable(input.password);
  context.pwdlen = static_cast<std::uint32_t>(input.password.size());
  context.salt = writable(input.salt);
  context.saltlen = static_cast<std::uint32_t>(input.salt.size());
  // An empty secret or associated data goes in as a null pointer with length 0.
  context.secret = input.secret.empty() ? nullptr : writable(input.secret);
  context.secretlen = static_cast<std::uint32_t>(input.secret.size());
  context.ad = input.associated_data.empty() ? nullptr : writable(input.associated_data);
  context.adlen = static_cast<std::uint32_t>(input.associated_data.size());
  context.t_cost = input.passes;
  context.m_cost = input.memory_kib;
  context.lanes = input.lanes;
  // One thread per lane.
  context.threads = input.lanes;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = nullptr;
  context.free_cbk = nullptr;
  context.flags = ARGON2_DEFAULT_FLAGS;
  // The length checks come before argon2_ctx, so lengths truncated by the casts above are never
  // used; on any failure the output is wiped.
  if (input.password.size() > UINT32_MAX || input.salt.size() > UINT32_MAX ||
      argon2_ctx(&context, Argon2_i) != ARGON2_OK) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::optional<std::array<std::uint8_t, kKeySize>> derive_key(std::string_view pass_phrase,
                                                             std::span<const std::uint8_t> salt) {
  const auto* password = reinterpret_cast<const std::uint8_t*>(pass_phrase.data());
  auto out = argon2i({.password = {password, pass_phrase.size()},
                      .salt = salt,
                      .secret = {},
                      .associated_data = {},
                      .memory_kib = kMemoryKib,
                      .passes = kPasses,
                      .lanes = kLanes,
                      .output_size = kKeySize});
  if (!out) return std::nullopt;
  std::array<std::uint8_t, kKeySize> key{};
  // The output is exactly kKeySize bytes, as output_size asked; the vector is wiped once copied.
  std::memcpy(key.data(), out->data(), kKeySize);
  OPENSSL_cleanse(out->data(), out->size());
  return key;
}

std::optional<ContainerView> read_container(std::span<const std::uint8_t> container) {
  // Layout: an 8-byte little-endian data size, the data (ciphertext then tag), the nonce, then the
  // salt.
  if (container.size() < 8) return std::nullopt;
  const std::uint64_t data_size = get_u64_le(container.data());
  const std::size_t after_length = container.size() - 8;
  // Checked by subtraction, so a huge recorded size cannot overflow an addition. Bytes after the
  // salt are not read: with a data size of 20 and 5 extra bytes at the end, the view is still
  // taken and those 5 are ignored.
  if (after_length < kNonceSize + kSaltSize || data_size > after_length - kNonceSize - kSaltSize) {
    return std::nullopt;
  }
  const auto n = static_cast<std::size_t>(data_size);
  return ContainerView{container.subspan(8, n), container.subspan(8 + n).first<kNonceSize>(),
                       container.subspan(8 + n + kNonceSize).first<kSaltSize>()};
}

Outcome encrypt_with_password(std::span<const std::uint8_t> plaintext,
                              std::string_view pass_phrase) {
  // A fresh salt and nonce on each call, so encrypting the same plaintext twice gives different
  // containers.
  const auto salt = random_bytes(kSaltSize);
  if (!salt) return {std::nullopt, std::string(kDecodeFailed)};
  ScopedKey key;
  if (auto derived = derive_key(pass_phrase, *salt)) {
    key.bytes = *derived;
    OPENSSL_cleanse(derived->data(), derived->size());
  } else {
    return {std::nullopt, std::string(kDeriveFailed)};
  }
  const auto nonce = random_bytes(kNonceSize);
  if (!nonce) return {std::nullopt, std::string(kDecodeFailed)};
  // The recorded size includes the tag, so read_container later hands gcm_decrypt ciphertext and
  // tag together.
  const std::size_t data_size = plaintext.size() + kTagSize;
  Bytes container(8 + data_size + kNonceSize + kSaltSize);
  put_u64_le(data_size, container.data());
  // Ciphertext and tag go straight into the container after the length field.
  if (!gcm_encrypt(key.bytes, *nonce, plaintext, container.data() + 8)) {
    return {std::nullopt, std::string(kCipherFailed)};
  }
  std::memcpy(container.data() + 8 + data_size, nonce->data(), kNonceSize);
  std::memcpy(container.data() + 8 + data_size + kNonceSize, salt->data(), kSaltSize);
  return {std::move(container), {}};
}

Outcome decrypt_with_password(std::span<const std::uint8_t> container,
                              std::string_view pass_phrase) {
  // Nonce and salt come from the container itself; only the pass phrase has to be supplied.
  const auto view = read_container(container);
  if (!view) return {std::nullopt, std::string(kDecodeFailed)};
  ScopedKey key;
  if (auto derived = derive_key(pass_phrase, view->salt)) {
    key.bytes = *derived;
    OPENSSL_cleanse(derived->data(), derived->size());
  } else {
    return {std::nullopt, std::string(kDeriveFailed)};
  }
  auto plaintext = gcm_decrypt(key.bytes, view->nonce, view->data);
  // A wrong pass phrase and a damaged container both end here as a cipher failure, since the tag
  // check cannot tell them apart.
  if (!plaintext) return {std::nullopt, std::string(kCipherFailed)};
  return {std::move(plaintext), {}};
}

}  // namespace password_crypto
