// URLs, the authenticated POST, rotation, probe and error texts of the upload protocol.
#include "glentfile/upload_protocol.h"

#include <regex>

#include "config/config.h"
#include "platform/tcp_probe/tcp_probe.h"

namespace glentfile {

namespace {

// ASCII letters, digits and - . _ ~ pass unchanged; every other byte, including each byte of
// multi-byte UTF-8 text, is percent-encoded.
bool unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

void append_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (unreserved(byte)) {
      out += ch;
    } else {
      out += '%';
      // The high and low nibble each become an uppercase hex digit: a space (0x20) gives "%20",
      // '&' (0x26) gives "%26".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

}  // namespace

std::string build_upload_url(std::string_view api_key, std::string_view server_url,
                             std::string_view folder, std::string_view match_id, bool is_check) {
  // Either one empty yields the empty text rather than a partial URL.
  if (api_key.empty() || server_url.empty()) return {};
  std::string url(server_url);
  url += is_check ? "/file_exists" : "/upload";
  url += "?key=";
  // The key and the identifier are encoded too, so that no value can add to the query.
  append_encoded(url, api_key);
  url += "&folder=";
  append_encoded(url, folder);
  if (!is_check) {
    url += "&match_id=";
    append_encoded(url, match_id);
  }
  return url;
}

std::variant<http_client::Form, http_client::OpenError> build_request_form(
    const std::filesystem::path& path) {
  http_client::Form form;
  form.add_text("client_version", std::string(config::kOwnVersion));
  // When the file cannot be opened, the open error is returned and the half-built form is dropped.
  if (auto error = form.add_file("file", path)) return *error;
  return form;
}

std::optional<http_client::Response> post_form_with_auth(std::string url, http_client::Form form,
                                                         std::chrono::milliseconds timeout) {
  const auto& settings = config::current();
  return http_client::send(http_client::Request{
      .method = "POST",
      .url = std::move(url),
      .auth = http_client::BasicAuth{settings.service_user, settings.service_password},
      .form = std::move(form),
      .timeout = timeout,
      .ca_file = settings.ca_file,
  });
}

void rotate_server(WatchedFile& state) {
  // With two entries the index alternates, 0 to 1 and 1 to 0; any larger index also wraps to 0,
  // e.g. 5 gives 6, which is at least 2.
  state.server_index = state.server_index + 1 >= 2 ? 0 : state.server_index + 1;
  state.server_url = UPLOAD_SERVERS()[state.server_index];
}

bool probe_connectivity() {
  const auto& settings = config::current();
  return tcp_probe::can_connect(settings.probe_address, settings.probe_port);
}

std::string clean_error_text(const std::string& display_text) {
  // ECMAScript's dot matches no line terminator, so the match ends with its line.
  static const std::regex os_suffix("\\(os.*");
  // Only the first match is removed, leaving the text before it: "Open failed (os error 2)\nnext"
  // becomes "Open failed \nnext", keeping the space.
  return std::regex_replace(display_text, os_suffix, "", std::regex_constants::format_first_only);
}

}  // namespace glentfile
