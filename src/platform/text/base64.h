// Standard Base64 (RFC 4648 alphabet, "=" padding, one line) with strict canonical decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace text {

/// The padded Base64 text of `bytes`.
std::string base64_encode(std::span<const std::uint8_t> bytes);

/// The bytes of canonical Base64 text: only alphabet characters, exactly the padding the
/// length calls for, zero in unused bits. Anything else (spaces, line breaks) gives nothing.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace text
