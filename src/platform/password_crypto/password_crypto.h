// Password-based authenticated encryption of small secrets: Argon2i key derivation and
// AES-256-GCM, laid out in one self-contained container.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace password_crypto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kSaltSize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
/// Length field, tag, nonce and salt: a container is the plaintext plus this many bytes.
inline constexpr std::size_t kContainerOverhead = 8 + kTagSize + kNonceSize + kSaltSize;

inline constexpr std::string_view kDecodeFailed = "Failed to decode data";
inline constexpr std::string_view kDeriveFailed = "Failed to generate key from password";
inline constexpr std::string_view kCipherFailed = "Failed to encrypt data -> invalid password";

/// Bytes, or the error text of the step that failed.
struct Outcome {
  std::optional<Bytes> bytes;
  std::string error;
  explicit operator bool() const { return bytes.has_value(); }
};

/// The container of `plaintext` under `pass_phrase`: u64 little-endian length N of the
/// ciphertext-and-tag, the N bytes, the 12-byte nonce, the 32-byte salt. New random salt and
/// nonce on every call. Any thread.
Outcome encrypt_with_password(std::span<const std::uint8_t> plaintext,
                              std::string_view pass_phrase);

/// The plaintext of a container; fails on a short container, a wrong pass phrase or damaged
/// bytes. Bytes behind the salt are ignored. Any thread.
Outcome decrypt_with_password(std::span<const std::uint8_t> container,
                              std::string_view pass_phrase);

/// The fields of a container, pointing into its bytes.
struct ContainerView {
  std::span<const std::uint8_t> data;  // ciphertext followed by the tag
  std::span<const std::uint8_t, kNonceSize> nonce;
  std::span<const std::uint8_t, kSaltSize> salt;
};

/// The fields, or nothing when the bytes are shorter than the fields they announce.
std::optional<ContainerView> read_container(std::span<const std::uint8_t> container);

/// The AES key for `pass_phrase` and `salt`: Argon2i v0x13, 4096 KiB, 3 passes, 1 lane.
std::optional<std::array<std::uint8_t, kKeySize>> derive_key(std::string_view pass_phrase,
                                                             std::span<const std::uint8_t> salt);

/// Argon2i with every parameter open, for checking the library against reference vectors.
struct Argon2iInput {
  std::span<const std::uint8_t> password;
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> secret;
  std::span<const std::uint8_t> associated_data;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::size_t output_size = 0;
};
std::optional<Bytes> argon2i(const Argon2iInput& input);

/// `count` bytes from the kernel's cryptographic random source (getrandom).
std::optional<Bytes> random_bytes(std::size_t count);

}  // namespace password_crypto
