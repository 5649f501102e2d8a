/*
 * Turns a reply body into UTF-8 text. charset_of pulls the charset parameter out of a Content-Type
 * value, and body_as_text picks the decoder from it. A missing charset, a UTF-8 label or a label
 * the text library does not know sends the bytes through the lossy UTF-8 path. Any other known
 * charset goes to the strict decoder, whose failure yields nothing.
 */
#include "platform/http_client/body_text.h"

#include <algorithm>

#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

namespace http_client {

namespace {

// Folds only A to Z, one byte at a time, so bytes of multi-byte characters pass through unchanged.
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; });
  return text;
}

// The charset parameter of a Content-Type value, unquoted; nothing when it has none.
std::optional<std::string> charset_of(const std::string& content_type) {
  // Parameters start after each ';', so the media type before the first one is never read.
  // Example: "text/html; Charset = \"latin1\"" gives the name "charset" once trimmed and folded,
  // and the value latin1 with its quotes removed.
  std::size_t at = content_type.find(';');
  while (at != std::string::npos) {
    const std::size_t next = content_type.find(';', at + 1);
    std::string parameter =
        content_type.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    const auto first = parameter.find_first_not_of(" \t");
    const auto eq = parameter.find('=');
    if (first != std::string::npos && eq != std::string::npos) {
      std::string name = lower_ascii(parameter.substr(first, eq - first));
      // When the name is empty, find_last_not_of gives npos, which wraps to 0 when one is added,
      // and the erase leaves it empty.
      name.erase(name.find_last_not_of(" \t") + 1);
      if (name == "charset") {
        std::string value = parameter.substr(eq + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        // An empty value such as charset="" does not end the search, so a later charset parameter
        // can still match.
        if (!value.empty()) return value;
      }
    }
    at = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> body_as_text(std::string_view body,
                                        const std::optional<std::string>& content_type) {
  const auto charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (!charset) return text::utf8_lossy(body);
  // Only the comparison uses the lower-cased name; the lookup and the decoder get the charset as
  // it was written.
  const auto name = lower_ascii(*charset);
  if (name == "utf-8" || name == "utf8" || !text::is_known_charset(*charset)) {
    return text::utf8_lossy(body);
  }
  return text::decode_to_utf8(body, *charset);
}

}  // namespace http_client
