/*
 * Checks UTF-8 one sequence at a time with sequence_length, which follows the well-formedness
 * table and is shared by utf8_lossy and is_valid_utf8. The lossy path copies each valid sequence
 * unchanged and writes one U+FFFD for each maximal invalid subpart, so its output is always valid
 * UTF-8. The path helpers run the native bytes of a path, or of its last component, through the
 * same conversion. append_code_point goes the other way, from a code point to its byte pattern.
 */
#include "platform/text/utf8.h"

#include <cstdint>

namespace text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or the length of the maximal subpart to
// replace (as a negative number) when it is invalid.
int sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  int need;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // Narrowing the second byte's range refuses overlong forms after E0 (second byte at least A0)
    // and F0 (at least 90). The caps after ED and F4 refuse surrogates and values above U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes 80–BF without a lead, the overlong leads C0 and C1, and F5–FF start no
    // sequence and are replaced one byte at a time.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    const std::size_t at = i + static_cast<std::size_t>(k);
    // -k covers the lead plus the k-1 good continuation bytes before the failure. For "\xE2\x82A",
    // k = 2 fails on 'A', so two bytes become one U+FFFD and 'A' is read anew.
    if (at >= s.size()) return -k;
    const std::uint8_t b = byte(at);
    const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return need + 1;
}

}  // namespace

void append_code_point(std::string& out, char32_t code) {
  const auto byte = [&](char32_t value) { out.push_back(static_cast<char>(value)); };
  if (code < 0x80) {
    byte(code);
  } else if (code < 0x800) {
    // Two-byte form: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    byte(0xC0 | (code >> 6));
    byte(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    byte(0xE0 | (code >> 12));
    byte(0x80 | ((code >> 6) & 0x3F));
    byte(0x80 | (code & 0x3F));
  } else {
    byte(0xF0 | (code >> 18));
    byte(0x80 | ((code >> 12) & 0x3F));
    byte(0x80 | ((code >> 6) & 0x3F));
    byte(0x80 | (code & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int length = sequence_length(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      out.append(kReplacement);
      // The negative length is always at least 1, so the loop advances on every invalid byte too.
      i += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = sequence_length(bytes, i);
    if (length < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

std::string file_name_lossy(const std::filesystem::path& path) {
  return utf8_lossy(path.filename().native());
}

}  // namespace text
