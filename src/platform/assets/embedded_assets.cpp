// Asset lookup and Brotli decompression (libbrotlidec).
#include "platform/assets/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "platform/text/media_type.h"

namespace assets {

// A linear scan with an exact, case-sensitive comparison; the first matching entry is returned.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const EmbeddedAsset& asset) { return asset.key == path; });
  return it == table.end() ? nullptr : &*it;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  std::string bytes(asset.size, '\0');
  std::size_t decoded = asset.size;
  // A buffer of exactly the recorded size makes a longer stream fail as well.
  const auto result =
      BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(bytes.data()));
  // A stream that decodes to fewer bytes than recorded also fails here, because `decoded` then
  // falls short of `asset.size`.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return bytes;
}

std::string_view media_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  // With no dot, or a dot only in a directory part such as "/a.b/file", the path has no extension
  // and gets the default type.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
    return text::media_type_of({});
  }
  return text::media_type_of(path.substr(dot + 1));
}

}  // namespace assets
