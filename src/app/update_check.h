// The update check: one GET of the version file per page load; "update_available" when the
// download host names a newer version than the own one. Its failures are silent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {

/// The body of the update-check thread, against the configured download host.
void check_for_update();

/// The same against `version_url`.
void check_for_update(const std::string& version_url);

/// The version file's body as text: decoded by the charset of `content_type` (UTF-8 when it
/// names none or an unknown one, bad bytes as U+FFFD); nothing when the bytes are not valid
/// in a named charset.
std::optional<std::string> decode_version_body(std::string_view body,
                                               const std::optional<std::string>& content_type);

/// Whether `remote_text` names a version newer than the own one (a text that is no version
/// counts as "0.0.1").
bool is_newer_version(std::string_view remote_text);

}  // namespace app
