// HTTP/2 frames by hand, for tests that speak to the server below any client library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The client connection preface; it must come before the first frame.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The 9-byte header: 24-bit length, type, flags and stream id, big-endian; for example a 4-byte
// payload on stream 1 gives 00 00 04, type, flags, 00 00 00 01.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() >> 16));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size()));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  // The id is written as given, with no mask on its top bit.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out.append(payload);
  return out;
}

/// A 32-bit big-endian number as payload bytes.
inline std::string word(std::uint32_t value) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((value >> shift) & 0xff));
  return out;
}

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

/// Splits what the server sent into frames; an incomplete last frame is left out.
inline std::vector<Frame> frames_of(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t length = (std::size_t{u8(0)} << 16) | (std::size_t{u8(1)} << 8) | u8(2);
    // A frame whose payload has not fully arrived ends the split; its bytes are dropped.
    if (bytes.size() < 9 + length) break;
    // The reserved top bit of the stream id is masked off.
    const std::uint32_t stream = ((std::uint32_t{u8(5)} & 0x7f) << 24) |
                                 (std::uint32_t{u8(6)} << 16) | (std::uint32_t{u8(7)} << 8) | u8(8);
    frames.push_back({u8(3), u8(4), stream, std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// Reads four bytes big-endian from `at`, which the caller keeps within the payload; "\0\0\x01\0"
// gives 256.
inline std::uint32_t word_at(const std::string& payload, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<std::uint8_t>(payload[at + i]);
  return value;
}

}  // namespace test_support
