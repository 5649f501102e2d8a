// Base64: RFC 4648 vectors both ways, and the strict decoder refusing non-canonical text.
#include "platform/text/base64.h"

#include <gtest/gtest.h>

namespace {

// Copies each char of the text as one byte, so the test strings stand for their raw bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(text::base64_encode(bytes_of(plain)), encoded) << plain;
    EXPECT_EQ(text::base64_decode(encoded), bytes_of(plain)) << encoded;
  }
  // Covers the '+' and '/' characters and double padding, which none of the vectors above produce
  // together.
  const std::vector<std::uint8_t> high{0xfb, 0xff, 0xbf, 0x00};
  EXPECT_EQ(text::base64_encode(high), "+/+/AA==");
  EXPECT_EQ(text::base64_decode("+/+/AA=="), high);
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  // Refused forms include missing or extra padding, padding inside the text, nonzero leftover bits
  // as in "Zh==", whitespace anywhere, and the URL-safe characters '-' and '_'.
  for (const char* text : {"Zg", "Zg=", "Zg===", "Zm9", "Zh==", "Zm9=", "Zm8=Zm8=", "Zm 9v",
                           "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "====", "Z===", "=Zm9", "Zm9v===="}) {
    EXPECT_FALSE(text::base64_decode(text).has_value()) << text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Runs lengths 0, 37, 74 and so on up to 222. Their remainders mod 3 are 0, 1, 2, 0, 1, 2, 0, so
  // every padding case is covered.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    const std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<long>(length));
    EXPECT_EQ(text::base64_decode(text::base64_encode(part)), part) << length;
  }
}

}  // namespace
