// What the local sharing server answers: the route, the status, conditionals, byte ranges and
// the media type, decided without any socket so that both protocol front ends share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace local_share {

/// The parts of a request the answer depends on; views into the request as received.
struct LiveRequest {
  std::string_view method{};
  std::string_view target{};  // origin or absolute form, not decoded
  std::optional<std::string_view> if_match{};
  std::optional<std::string_view> if_none_match{};
  std::optional<std::string_view> if_modified_since{};
  std::optional<std::string_view> if_unmodified_since{};
  std::optional<std::string_view> if_range{};
  std::optional<std::string_view> range{};
};

/// The parts of a request the answer depends on; `field` finds one field by its lower-case
/// name and gives its value, or nothing when the request has none.
template <typename FindField>
LiveRequest live_request(std::string_view method, std::string_view target, FindField&& field) {
  LiveRequest request;
  request.method = method;
  request.target = target;
  request.if_match = field("if-match");
  request.if_none_match = field("if-none-match");
  request.if_modified_since = field("if-modified-since");
  request.if_unmodified_since = field("if-unmodified-since");
  request.if_range = field("if-range");
  request.range = field("range");
  return request;
}

/// What opening the served file found.
enum class FileState { Readable, Missing, Denied, OpenFailed };

struct FileFacts {
  FileState state = FileState::Missing;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since the epoch
};

/// A body of fixed text (empty for most error statuses).
struct TextBody {
  std::string_view text;
};

/// A body that is a slice of the served file.
struct FileSlice {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

/// The reply to send: status and headers, and a body that is a fixed text or a file slice.
struct LiveReply {
  unsigned status = 404;
  std::vector<std::pair<std::string_view, std::string>> headers;  // Content-Length aside
  std::optional<std::uint64_t> content_length;                    // none for 304
  bool send_body = true;  // false for HEAD and bodiless statuses
  std::variant<TextBody, FileSlice> body;
};

/// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::int64_t seconds);

/// Seconds since the epoch of an HTTP-date in any of its three forms; nothing when invalid.
std::optional<std::int64_t> parse_http_date(std::string_view text);

/// Whether the first segment of the target's path is `served`, byte for byte.
bool route_matches(std::string_view target, std::string_view served);

/// The extension `served` was made from ("dvw" for "live.dvw").
std::string_view served_extension(std::string_view served);

/// 404 with an empty body.
LiveReply not_found_reply(std::string_view method);

/// The reply to a request on the route, given what opening the file found and the server's
/// clock (`now`, seconds since the epoch; it decides whether Last-Modified is strong).
LiveReply file_reply(const LiveRequest& request, const FileFacts& file, std::string_view media_type,
                     std::int64_t now);

/// The whole decision: route first, then the file reply. `open` is only asked on the route.
/// Every reply carries the Date of `now`.
template <typename OpenFile>
LiveReply decide_reply(const LiveRequest& request, std::string_view served,
                       std::string_view media_type, std::int64_t now, OpenFile&& open) {
  LiveReply reply = route_matches(request.target, served)
                        ? file_reply(request, open(), media_type, now)
                        : not_found_reply(request.method);
  reply.headers.emplace_back("Date", http_date(now));
  return reply;
}

}  // namespace local_share
