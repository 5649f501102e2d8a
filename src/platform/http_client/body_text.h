// An answer's body as text, decoded by the character set its Content-Type names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http_client {

/// `body` as UTF-8: decoded by the charset of `content_type` (UTF-8 when it names none or
/// an unknown one, bad bytes as U+FFFD); nothing when the bytes are not valid in a named
/// charset.
std::optional<std::string> body_as_text(std::string_view body,
                                        const std::optional<std::string>& content_type);

}  // namespace http_client
