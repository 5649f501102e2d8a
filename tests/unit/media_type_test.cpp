/*
 * Checks that text::media_type_of maps a bare extension, in any letter case, to its media type,
 * and falls back to application/octet-stream for unknown or empty extensions and for ones given
 * with a leading dot.
 */
#include "platform/text/media_type.h"

#include <gtest/gtest.h>

namespace {

TEST(MediaType, ByExtensionInAnyCaseElseOctetStream) {
  struct Case {
    const char* extension;
    const char* type;
  } cases[] = {
      // The match files travel and are served as plain bytes.
      {"dvw", "application/octet-stream"},
      {"vsm", "application/octet-stream"},
      {"DVW", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"exe", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"png", "image/png"},
      {"PnG", "image/png"},
      {"TXT", "text/plain"},
      {"json", "application/json"},
      {"html", "text/html"},
      {"woff2", "font/woff2"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"mjs", "text/javascript"},
  };
  // The streamed extension names the failing case; an empty extension prints as nothing.
  for (const auto& c : cases) EXPECT_EQ(text::media_type_of(c.extension), c.type) << c.extension;
}

}  // namespace
