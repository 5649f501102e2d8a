// The wire protocol with the upload service: request URLs, the authenticated multipart POST,
// the server rotation, the connectivity probe and the cleaning of system error texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "glentfile/watched_file.h"
#include "platform/http_client/http_client.h"

namespace glentfile {

/// The longest answer body either operation reads; a longer one counts as a body that can't
/// be read. Far above any real answer, and it bounds what a hostile server can make us hold.
inline constexpr std::size_t kMaxAnswerBody = std::size_t{1} << 20;

/// `server_url` + "/file_exists" or "/upload" + the query; the empty text when `api_key` or
/// `server_url` is empty. Key, folder and match identifier are percent-encoded (every byte
/// but RFC 3986's unreserved characters); `match_id` is sent for the upload only.
std::string build_upload_url(std::string_view api_key, std::string_view server_url,
                             std::string_view folder, std::string_view match_id, bool is_check);

/// The form of both operations: "client_version" then the file part "file". Opens the file
/// now; its error otherwise.
std::variant<http_client::Form, http_client::OpenError> build_request_form(
    const std::filesystem::path& path);

/// POSTs `form` to `url` with the service's basic-auth pair and CA file from the
/// configuration. Nothing when there is no answer. Blocks; call it without the state lock.
std::optional<http_client::Response> post_form_with_auth(
    std::string url, http_client::Form form,
    std::chrono::milliseconds timeout = http_client::kDefaultTimeout);

/// Moves `server_index` and `server_url` to the other entry of UPLOAD_SERVERS. The caller
/// holds the state lock.
void rotate_server(WatchedFile& state);

/// Whether the configured probe address answers a TCP connect (the Internet works).
bool probe_connectivity();

/// `display_text` without its first "(os" up to the end of that line.
std::string clean_error_text(const std::string& display_text);

}  // namespace glentfile
