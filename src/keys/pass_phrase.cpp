// Where the key store's pass phrase comes from.
#include "keys/pass_phrase.h"

#include "platform/password_crypto/password_crypto.h"
#include "platform/settings_store/file_io.h"
#include "platform/text/base64.h"

namespace keys {

namespace {

constexpr std::size_t kGeneratedBytes = 32;

std::optional<std::string> read_kept(const std::filesystem::path& file) {
  auto read = settings_store::read_whole_file(file);
  if (read.status != settings_store::ReadStatus::kRead || read.bytes.empty()) return std::nullopt;
  return std::move(read.bytes);
}

}  // namespace

bool pass_phrase_can_be_had(const std::optional<std::string>& configured,
                            const std::filesystem::path& settings_folder) {
  if (configured && !configured->empty()) return true;
  const auto read = settings_store::read_whole_file(settings_folder / kPassPhraseFile);
  return read.status == settings_store::ReadStatus::kMissing ||
         (read.status == settings_store::ReadStatus::kRead && !read.bytes.empty());
}

std::optional<std::string> key_store_pass_phrase(const std::optional<std::string>& configured,
                                                 const std::filesystem::path& settings_folder,
                                                 bool create_if_missing) {
  // An empty configured phrase counts as none: it would protect nothing.
  if (configured && !configured->empty()) return *configured;
  const auto file = settings_folder / kPassPhraseFile;
  const auto read = settings_store::read_whole_file(file);
  if (read.status == settings_store::ReadStatus::kRead) {
    if (read.bytes.empty()) return std::nullopt;
    return read.bytes;
  }
  // An unreadable file may hold the phrase of every stored key: never replace it.
  if (read.status != settings_store::ReadStatus::kMissing || !create_if_missing) {
    return std::nullopt;
  }
  const auto random = password_crypto::random_bytes(kGeneratedBytes);
  if (!random || !settings_store::ensure_private_folder(settings_folder)) return std::nullopt;
  const std::string phrase = text::base64_encode(*random);
  if (settings_store::create_file_atomically(file, phrase)) return phrase;
  // Another writer may have created it meanwhile: its phrase holds.
  return read_kept(file);
}

}  // namespace keys
