/*
 * Checks which addresses a LinkScope built from one regular expression allows: mail, telephone and
 * plain web addresses pass, while other schemes, upper case and leading spaces fail.
 */
#include "platform/shell/link_scope.h"

#include <gtest/gtest.h>

namespace {

TEST(LinkScope, OpensOnlyMailTelephoneAndWebAddresses) {
  const shell::LinkScope scope(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"https://apps.velquor.example/live", true},
      {"http://a.b", true},
      {"mailto:someone@velquor.example", true},
      {"tel:0123456", true},
      {"https://x", false},  // nothing after the first word character
      {"https://", false},
      {"https:///etc/passwd", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"glentfile://app/index.html", false},
      {"ftp://files.example/x", false},
      {" https://leading.space", false},
      {"HTTPS://UPPER.CASE", false},
      {"data:text/html,hi", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.address), c.allowed) << c.address;
}

}  // namespace
