/*
 * Lossy UTF-8 conversion is tested: each maximal bad subsequence becomes one U+FFFD, so a
 * truncated sequence gives one replacement but a surrogate or an overlong form gives one per byte.
 * `is_valid_utf8` must agree with whether conversion changed the text, and the path helpers apply
 * the same replacement.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalBadSubsequence) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "abc", "abc"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + kFffd + "z"},
      {"invalid lead", "\xC0\xAF", kFffd + kFffd},
      {"truncated three-byte", "\xE2\x82z", kFffd + "z"},
      {"truncated at end", "\xF0\x9F\x98", kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"overlong three-byte", "\xE0\x80\x80", kFffd + kFffd + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.label;
    // Valid input is exactly the input that conversion leaves unchanged.
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.label;
  }
}

TEST(Utf8Lossy, FileNameOfAPath) {
  EXPECT_EQ(text::file_name_lossy("/data/matches/final.dvw"), "final.dvw");
  EXPECT_EQ(text::file_name_lossy("/data/m\xFF.vsm"), "m" + kFffd + ".vsm");
  EXPECT_EQ(text::path_to_utf8_lossy("/d\xFF/x"), "/d" + kFffd + "/x");
}

}  // namespace
