/*
 * Checks how a one-field message payload becomes JSON text: quotes, backslashes and control
 * characters are escaped, valid UTF-8 and a script end tag pass unchanged, and invalid, truncated
 * or surrogate UTF-8 is replaced with U+FFFD (bytes EF BF BD). A second test checks that the
 * structured JSON value holds only the message member.
 */
#include "platform/shell/message_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

struct Case {
  const char* label;
  std::string message;
  std::string json;
};

TEST(MessagePayload, JsonTextEscapesAsRfc8259) {
  // The truncated sequence E2 82 yields one replacement character, but the three surrogate bytes
  // ED A0 80 yield three. The other-controls input is built with explicit lengths so that its NUL
  // byte is kept.
  const Case cases[] = {
      {"empty", "", R"({"message":""})"},
      {"plain", "ok", R"({"message":"ok"})"},
      {"quotes", "say \"hi\"", R"({"message":"say \"hi\""})"},
      {"backslash", "C:\\dir\\f.dvw", R"({"message":"C:\\dir\\f.dvw"})"},
      {"named controls", "a\nb\tc\rd\be\ff", R"({"message":"a\nb\tc\rd\be\ff"})"},
      {"other controls", std::string("\x01\x1f", 2) + std::string(1, '\0'),
       R"({"message":"\u0001\u001f\u0000"})"},
      {"non-ascii kept", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "{\"message\":\"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\"}"},
      {"script end tag", "</script><b>x</b>", R"({"message":"</script><b>x</b>"})"},
      {"invalid byte",
       "a\xFF"
       "b",
       "{\"message\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {"truncated sequence", "x\xE2\x82", "{\"message\":\"x\xEF\xBF\xBD\"}"},
      {"surrogate bytes", "\xED\xA0\x80", "{\"message\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::message_payload_to_json_text({c.message}), c.json) << c.label;
  }
}

TEST(MessagePayload, JsonValueHasExactlyTheMessageMember) {
  const auto value = shell::message_payload_to_json({"hello"});
  ASSERT_TRUE(value.is_object());
  // A size of one rules out any member besides message.
  EXPECT_EQ(value.size(), 1u);
  EXPECT_EQ(value.at("message"), "hello");
}

}  // namespace
