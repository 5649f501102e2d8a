// The page assets built into the program: Brotli-compressed at build time, looked up by
// absolute path and decompressed on every request.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace assets {

struct EmbeddedAsset {
  std::string_view key;                       // absolute path, e.g. "/index.html"
  std::span<const unsigned char> compressed;  // Brotli stream
  std::size_t size;                           // bytes once decompressed
};

/// The asset whose key equals `path` exactly, or nothing.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

/// The asset's bytes; nothing when the stream is damaged or not of the recorded size.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

/// The media type for a path's extension (case-insensitive); "application/octet-stream" for
/// any other.
std::string_view media_type_for(std::string_view path);

}  // namespace assets
