/*
 * Table tests for text::parse_decimal and text::parse_decimal_saturating. Only a run of ASCII
 * digits counts as a number; signs, spaces, hex prefixes, fractions and non-ASCII digits give
 * nullopt. Input beyond the type's range is nullopt for the plain parser but the type's maximum
 * for the saturating one.
 */
#include "platform/text/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

TEST(Decimal, DigitsOnlyAndOverflowIsNoValue) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"404", 404},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x1", std::nullopt},
      {"1.5", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // a full-width digit one
  };
  // Leading zeros are accepted. 2147483648 is INT32_MAX plus one, the first value out of range.
  for (const auto& c : cases)
    EXPECT_EQ(text::parse_decimal<std::int32_t>(c.text), c.value) << c.text;
}

// Saturation applies only when every character is a digit: an overflowing run followed by x or led
// by a minus sign still gives nullopt.
TEST(Decimal, SaturatingGivesTheMaximumOnlyForDigits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX},
      {"99999999999999999999999", UINT64_MAX},
      {"12", 12},
      {"99999999999999999999999x", std::nullopt},
      {"-99999999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::parse_decimal_saturating<std::uint64_t>(c.text), c.value) << c.text;
  }
  // The same text 256, one past uint8_t's 255, is clamped by one parser and refused by the other.
  EXPECT_EQ(text::parse_decimal_saturating<std::uint8_t>("256"), std::uint8_t{255});
  EXPECT_EQ(text::parse_decimal<std::uint8_t>("256"), std::nullopt);
}

}  // namespace
