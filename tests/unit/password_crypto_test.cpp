// Argon2i against reference vectors, the container layout and AES-256-GCM failures.
#include "platform/password_crypto/password_crypto.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using password_crypto::Bytes;

// Writes each byte as two lowercase hex digits so that failures print readable values; pair has a
// third byte for the terminator that snprintf writes.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char pair[3];
  for (auto byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    out += pair;
  }
  return out;
}

Bytes bytes_of(std::string_view text) {
  // Copies each char as one byte, keeping any embedded NUL that the view covers.
  return {text.begin(), text.end()};
}

TEST(Argon2i, MatchesTheRfc9106Vector) {
  // The RFC 9106 Argon2i test case uses a secret and associated data, which derive_key below does
  // not take.
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  const auto tag = password_crypto::argon2i({.password = password,
                                             .salt = salt,
                                             .secret = secret,
                                             .associated_data = ad,
                                             .memory_kib = 32,
                                             .passes = 3,
                                             .lanes = 4,
                                             .output_size = 32});
  ASSERT_TRUE(tag);
  EXPECT_EQ(hex(*tag), "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8");
}

TEST(Argon2i, KeyDerivationUsesTheStoreParameters) {
  // Reference: `argon2 SSSS…(32) -i -v 13 -t 3 -k 4096 -p 1 -l 32 -r` fed "correct horse".
  const Bytes salt(32, 'S');
  // Only the phrase and the salt are passed, so the cost parameters are fixed inside derive_key;
  // changing them changes this expected key.
  const auto key = password_crypto::derive_key("correct horse", salt);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(*key), "7c552aad026b8e450fdb004369ed46560d74e9a7cf0a8828d91b01db228cfad8");
}

TEST(PasswordCrypto, ContainerHasTheDocumentedLayoutAndRoundTrips) {
  // The third input holds a two-byte UTF-8 character, a NUL and a letter, so its length of 4 is
  // given explicitly.
  for (const std::string& plain : {std::string(), std::string(32, 'k'), std::string("ü\0x", 4)}) {
    const auto sealed = password_crypto::encrypt_with_password(bytes_of(plain), "phrase");
    ASSERT_TRUE(sealed) << sealed.error;
    const Bytes& container = *sealed.bytes;
    // The container is 68 bytes larger than the plaintext: an 8-byte length field, a 16-byte tag,
    // 12 more bytes and a 32-byte salt, so an empty plaintext gives 68 bytes.
    ASSERT_EQ(container.size(), plain.size() + 68);
    std::uint64_t length = 0;
    // Reads bytes 0 to 7 as a little-endian number, with byte 7 shifted in first as the most
    // significant; for a 32-byte plaintext the field holds 48, stored as 0x30 in byte 0.
    for (int i = 7; i >= 0; --i) length = length << 8 | container[static_cast<std::size_t>(i)];
    EXPECT_EQ(length, plain.size() + 16);
    const auto view = password_crypto::read_container(container);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->data.data(), container.data() + 8);
    EXPECT_EQ(view->salt.data() + 32, container.data() + container.size());

    const auto opened = password_crypto::decrypt_with_password(container, "phrase");
    ASSERT_TRUE(opened) << opened.error;
    EXPECT_EQ(*opened.bytes, bytes_of(plain));

    // Bytes after the fields that the length field describes must be ignored, so appending three
    // bytes still decrypts to the same plaintext.
    Bytes with_tail = container;
    with_tail.insert(with_tail.end(), {1, 2, 3});
    EXPECT_EQ(password_crypto::decrypt_with_password(with_tail, "phrase").bytes, bytes_of(plain));
  }
}

TEST(PasswordCrypto, EveryEncryptionDrawsNewSaltAndNonce) {
  const auto first = password_crypto::encrypt_with_password(bytes_of("same"), "phrase");
  const auto second = password_crypto::encrypt_with_password(bytes_of("same"), "phrase");
  ASSERT_TRUE(first && second);
  const auto a = password_crypto::read_container(*first.bytes);
  const auto b = password_crypto::read_container(*second.bytes);
  // Salt and nonce must differ between two runs with the same input and phrase, and the ciphertext
  // then differs as well.
  EXPECT_NE(hex(a->salt), hex(b->salt));
  EXPECT_NE(hex(a->nonce), hex(b->nonce));
  EXPECT_NE(hex(a->data), hex(b->data));
}

TEST(PasswordCrypto, RefusesForeignPhraseDamageAndShortContainers) {
  const auto sealed = password_crypto::encrypt_with_password(bytes_of("secret"), "phrase");
  ASSERT_TRUE(sealed);
  const Bytes& good = *sealed.bytes;
  // A wrong phrase fails authentication and yields exactly this message.
  EXPECT_EQ(password_crypto::decrypt_with_password(good, "other").error,
            "Failed to encrypt data -> invalid password");
  // For the 6-byte "secret", the container is 74 bytes long: offset 8 is the first ciphertext
  // byte, 14 the first tag byte, 34 lies in the 12-byte field after the data, and 73 is the last
  // salt byte. Flipping any one of them must make decryption fail.
  for (std::size_t at : {std::size_t{8}, std::size_t{8 + 6}, good.size() - 40, good.size() - 1}) {
    Bytes damaged = good;
    damaged[at] ^= 0x01;
    EXPECT_FALSE(password_crypto::decrypt_with_password(damaged, "phrase")) << at;
  }
  // One byte short, the declared fields no longer fit, so parsing fails before any decryption.
  const Bytes cut(good.begin(), good.end() - 1);
  EXPECT_EQ(password_crypto::decrypt_with_password(cut, "phrase").error, "Failed to decode data");
  Bytes huge_length = good;
  // Byte 7 is the most significant length byte, so the length exceeds 2^56, far past the buffer.
  huge_length[7] = 0xff;
  EXPECT_EQ(password_crypto::decrypt_with_password(huge_length, "phrase").error,
            "Failed to decode data");
  // A data field shorter than the tag reads as a container but can't be decrypted.
  Bytes short_data(8 + 4 + 12 + 32, 0);
  // A length of 4 gives the exact 56-byte size of 8 + 4 + 12 + 32, but 4 data bytes are fewer than
  // the 16-byte tag.
  short_data[0] = 4;
  EXPECT_TRUE(password_crypto::read_container(short_data));
  EXPECT_EQ(password_crypto::decrypt_with_password(short_data, "phrase").error,
            "Failed to encrypt data -> invalid password");
  // Seven bytes cannot hold even the length field.
  EXPECT_FALSE(password_crypto::read_container(Bytes(7, 0)));
}

}  // namespace
