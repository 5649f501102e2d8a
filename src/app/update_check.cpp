// The update check over the blocking HTTP client.
#include "app/update_check.h"

#include "app/app_handle.h"
#include "app/version.h"
#include "config/config.h"
#include "platform/http_client/body_text.h"
#include "platform/http_client/http_client.h"
#include "platform/shell/page_events.h"

namespace app {

namespace {

constexpr std::string_view kFallbackVersion = "0.0.1";
// A longer version file is no version file: it counts as unreadable.
constexpr std::size_t kMaxVersionBody = 64 * 1024;

}  // namespace

std::optional<std::string> decode_version_body(std::string_view body,
                                               const std::optional<std::string>& content_type) {
  return http_client::body_as_text(body, content_type);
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
  request.ca_file = config::current().ca_file;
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
    shell::emit(APP_HANDLE().require(), shell::kUpdateAvailable, "update_available");
}

void check_for_update() {
  check_for_update(config::current().version_url());
}

}  // namespace app
