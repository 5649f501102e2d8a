/*
 * Version parsing and ordering are tested. `parse_version` cuts text at separators into number
 * parts and text parts, and returns no version when the text yields no number part.
 * `compare_versions` walks both lists part by part. A number below int32 max stays a number, a
 * longer run becomes text, and digits followed by letters split unless the digit run is too long.
 */
#include "app/version.h"

#include <gtest/gtest.h>

namespace {

using app::Version;

Version parsed(std::string_view text) {
  auto version = app::parse_version(text);
  EXPECT_TRUE(version) << text;
  // A failed parse is reported here and an empty version is returned, so the surrounding loop
  // keeps checking the other cases.
  return version.value_or(Version{});
}

TEST(ParseVersion, CutsIntoNumberAndTextParts) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<app::VersionPart> parts;
  } cases[] = {
      {"dotted", "1.2.3", {1, 2, 3}},
      {"line feed and space", " 1.2.0\n", {1, 2, 0}},
      {"every separator", "1-2+3_4 5\t6\r\n7/8", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"leading zeros", "007.0010", {7, 10}},
      {"many leading zeros still fit", "0000000000000000001", {1}},
      {"int32 max", "2147483647", {2147483647}},
      {"above int32 max is text", "2147483648.1", {std::string("2147483648"), 1}},
      {"digits then letters split", "1.0beta", {1, 0, std::string("beta")}},
      {"digits then letters then digits", "12ab3", {12, std::string("ab3")}},
      {"too long digits before letters stay whole",
       "99999999999rc.1",
       {std::string("99999999999rc"), 1}},
      {"letter first", "rc1.2", {std::string("rc1"), 2}},
      {"ver prefix", "ver1.2.0", {std::string("ver1"), 2, 0}},
      {"unicode letters are not separators",
       "1.\xC3\xA9t\xC3\xA9",
       {1, std::string("\xC3\xA9t\xC3\xA9")}},
      {"non-ascii digits are text", "1.\xD9\xA3", {1, std::string("\xD9\xA3")}},
      // U+24B6 circled A and the vowel sign U+093F are Alphabetic, not separators.
      {"circled letter", "1.\xE2\x92\xB6.2", {1, std::string("\xE2\x92\xB6"), 2}},
      {"combining vowel sign",
       "1.\xE0\xA4\x95\xE0\xA4\xBF",
       {1, std::string("\xE0\xA4\x95\xE0\xA4\xBF")}},
      {"digits then a circled letter split", "2\xE2\x92\xB6", {2, std::string("\xE2\x92\xB6")}},
      {"digits then a vowel sign split", "3\xE0\xA4\xBF", {3, std::string("\xE0\xA4\xBF")}},
      // U+00B2 superscript two and U+216B roman twelve are numeric: text parts, no separators.
      {"other and letter numbers",
       "1.5\xC2\xB2.\xE2\x85\xAB",
       {1, std::string("5\xC2\xB2"), std::string("\xE2\x85\xAB")}},
      {"ascii digits then non-ascii digit stay whole",
       "1.2\xD9\xA3",
       {1, std::string("2\xD9\xA3")}},
      {"symbols separate",
       "1\xE2\x80\xA2"
       "2",
       {1, 2}},
      {"bad bytes separate",
       "1\xFF"
       "2",
       {1, 2}},
      {"empty", "", {}},
      {"separators only", " .-\n", {}},
  };
  for (const auto& c : cases) {
    // Separators are whitespace, punctuation, symbols and invalid bytes. Letters and other numeric
    // characters stay inside a text part, and a run that starts with a letter stays whole, as
    // "rc1" does.
    EXPECT_EQ(parsed(c.text).parts, c.parts) << c.label;
  }
}

TEST(ParseVersion, TextWithoutNumberIsNoVersion) {
  for (const char* text : {"beta", "<html><body>Not found</body></html>", "rc1", "v.x"}) {
    EXPECT_FALSE(app::parse_version(text)) << text;
  }
}

TEST(CompareVersions, AgainstOwnVersion) {
  // The own version used by the update check.
  const auto own = parsed("1.1.0");
  struct Case {
    const char* remote;
    std::strong_ordering expected;
  } cases[] = {
      {"1.2.0\n", std::strong_ordering::greater},
      {" 1.2.0", std::strong_ordering::greater},
      {"1.1.0", std::strong_ordering::equal},
      {"1.1", std::strong_ordering::equal},
      {"1.1.0.0", std::strong_ordering::equal},
      {"1.1.0.0.0.0", std::strong_ordering::equal},
      {"1.1.0.1", std::strong_ordering::greater},
      {"1.10.0", std::strong_ordering::greater},
      {"2", std::strong_ordering::greater},
      {"1", std::strong_ordering::less},
      {"1.0.9", std::strong_ordering::less},
      {"0.0.1", std::strong_ordering::less},
      {"1.1.0-rc1", std::strong_ordering::less},
      {"1.1.0beta", std::strong_ordering::less},
      {"1.2.0-rc1", std::strong_ordering::greater},
      {"ver1.2.0", std::strong_ordering::greater},
      {"ver1.1.0", std::strong_ordering::equal},
      {"9999999999.2", std::strong_ordering::greater},
      {"9999999999.1.0", std::strong_ordering::equal},
      {"", std::strong_ordering::less},
      {"001.001.000", std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::compare_versions(parsed(c.remote), own), c.expected) << c.remote;
    // The ordering is antisymmetric.
    EXPECT_EQ(app::compare_versions(own, parsed(c.remote)), 0 <=> c.expected) << c.remote;
  }
}

TEST(CompareVersions, TextPartsLowerCasedBytewise) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  } cases[] = {
      {"1.RC", "1.rc", std::strong_ordering::equal},
      {"1.alpha", "1.beta", std::strong_ordering::less},
      {"1.rc", "1.rc2", std::strong_ordering::less},
      {"1.Beta", "1.alpha", std::strong_ordering::greater},
      // Unicode lower case: U+00C9 and U+00E9 are one letter.
      {"1.\xC3\x89t\xC3\xA9", "1.\xC3\xA9t\xC3\xA9", std::strong_ordering::equal},
      // Greek capital sigma lower-cases to sigma, which sorts after Latin z.
      {"1.\xCE\xA3", "1.z", std::strong_ordering::greater},
      {"1.rc.5", "1.rc.4", std::strong_ordering::greater},
      {"1.rc", "1.5", std::strong_ordering::equal},
      {"1.0.rc", "1", std::strong_ordering::less},
      {"1.0.0.3", "1", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    // Text parts are compared after lower-casing, by bytes, so "rc" is below "rc2" as a prefix. As
    // with the own version, "1.0.rc" loses to "1" because its text part meets no part.
    EXPECT_EQ(app::compare_versions(parsed(c.a), parsed(c.b)), c.expected) << c.a << " vs " << c.b;
  }
}

}  // namespace
