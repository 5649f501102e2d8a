// The update check over the blocking HTTP client.
#include "app/update_check.h"

#include <algorithm>

#include "app/app_handle.h"
#include "app/version.h"
#include "config/config.h"
#include "platform/http_client/http_client.h"
#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

namespace app {

namespace {

constexpr std::string_view kFallbackVersion = "0.0.1";
// A longer version file is no version file: it counts as unreadable.
constexpr std::size_t kMaxVersionBody = 64 * 1024;

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; });
  return text;
}

// The charset parameter of a Content-Type value, unquoted; nothing when it has none.
std::optional<std::string> charset_of(const std::string& content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string::npos) {
    const std::size_t next = content_type.find(';', at + 1);
    std::string parameter =
        content_type.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    const auto first = parameter.find_first_not_of(" \t");
    const auto eq = parameter.find('=');
    if (first != std::string::npos && eq != std::string::npos) {
      std::string name = lower_ascii(parameter.substr(first, eq - first));
      name.erase(name.find_last_not_of(" \t") + 1);
      if (name == "charset") {
        std::string value = parameter.substr(eq + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return value;
      }
    }
    at = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_version_body(std::string_view body,
                                               const std::optional<std::string>& content_type) {
  const auto charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (!charset) return text::utf8_lossy(body);
  const auto name = lower_ascii(*charset);
  if (name == "utf-8" || name == "utf8" || !text::is_known_charset(*charset)) {
    return text::utf8_lossy(body);
  }
  return text::decode_to_utf8(body, *charset);
}

bool is_newer_version(std::string_view remote_text) {
  const auto own = parse_version(config::kOwnVersion);
  if (!own) return false;
  auto order = compare_version_text(remote_text, *own);
  if (!order) order = compare_version_text(kFallbackVersion, *own);
  return order && *order > 0;
}

void check_for_update(const std::string& version_url) {
  // A new client with its defaults: 30-second time-out, at most 10 redirects, no own header.
  http_client::Request request;
  request.url = version_url;
  auto response = http_client::send(std::move(request));
  if (!response) return;
  if (response->status() < 200 || response->status() > 299) return;
  std::string remote(kFallbackVersion);
  if (auto body = response->read_body(kMaxVersionBody)) {
    if (auto decoded = decode_version_body(*body, response->header("Content-Type"))) {
      remote = std::move(*decoded);
    }
  }
  if (is_newer_version(remote))
    shell::emit(APP_HANDLE().require(), "update_available", "update_available");
}

void check_for_update() {
  check_for_update(config::current().version_url());
}

}  // namespace app
