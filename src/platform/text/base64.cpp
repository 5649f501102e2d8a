// Base64 codec; decoding refuses every text that encoding would not have produced.
#include "platform/text/base64.h"

#include <array>

namespace text {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xff;

// Every byte maps to kInvalid except the 64 alphabet characters, which map to their index ('A' →
// 0, 'a' → 26, '/' → 63). '=' stays invalid, so it is accepted only in the places the padding
// count covers.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                                std::uint32_t{bytes[i + 2]};
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes of the last group count as zero bits. One byte 0x4D gives group 0x4D0000,
    // whose first two sextets are 19 and 16, "TQ", followed by "==".
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // A text that is not whole groups of four is refused. An empty text passes, skips the loop and
  // decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Padding is looked for only at the very end; a '=' anywhere else reaches the table as an
  // invalid character.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be short. One '=' leaves 3 data characters, which make 2 bytes. Two
    // leave 2 characters, which make 1 byte. The padded positions shift in zero sextets.
    const std::size_t data_chars = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t sextet = 0;
      if (j < data_chars) {
        sextet = kDecode[static_cast<unsigned char>(text[i + j])];
        if (sextet == kInvalid) return std::nullopt;
      }
      group = group << 6 | sextet;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (data_chars > 2) out.push_back(static_cast<std::uint8_t>(group >> 8 & 0xff));
    if (data_chars > 3) out.push_back(static_cast<std::uint8_t>(group & 0xff));
    // Bits that carry no data must be zero, or two texts would decode alike.
    if (data_chars == 2 && (group & 0xffff) != 0) return std::nullopt;
    if (data_chars == 3 && (group & 0xff) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace text
