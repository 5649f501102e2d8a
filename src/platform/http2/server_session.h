// The server side of one HTTP/2 connection over libnghttp2, as bytes in and bytes out: the
// socket code feeds what it reads and writes what it collects.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace http2 {

struct Header {
  std::string name;  // lower case, as HTTP/2 carries it
  std::string value;
};

struct Request {
  std::string method;
  std::string path;
  std::string authority;
  std::vector<Header> headers;  // regular fields, in arrival order

  /// The first field of that (lower-case) name.
  const std::string* find(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
};

/// Copies the next body bytes into `into`: the count, with `end` set after the last one;
/// nothing when the body cannot be read (the stream is then reset).
using BodySource =
    std::function<std::optional<std::size_t>(std::span<std::uint8_t> into, bool& end)>;

struct SessionLimits {
  std::uint32_t max_concurrent_streams = 100;
  std::size_t max_header_list = 16 * 1024;
  /// Client stream resets allowed at once, and refilled per second (rapid-reset guard).
  std::uint32_t reset_burst = 200;
  std::uint32_t resets_per_second = 100;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class ServerSession {
 public:
  /// Called for each complete request; respond at once or later on the same thread.
  using OnRequest = std::function<void(std::int32_t stream, const Request& request)>;

  /// Queues our SETTINGS. Throws std::runtime_error when the session cannot be created.
  ServerSession(SessionLimits limits, OnRequest on_request,
                Clock clock = std::chrono::steady_clock::now);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  /// Feeds received bytes; false when the connection must end (protocol error).
  bool receive(std::span<const std::uint8_t> bytes);
  /// Appends pending output to `out`, about `budget` bytes at most; false on a fatal error.
  bool collect_output(std::string& out, std::size_t budget);
  bool wants_read() const;
  bool wants_write() const;

  /// Answers `stream`; without `body` the headers end the stream.
  void respond(std::int32_t stream, const Response& response, BodySource body);
  /// GOAWAY for new streams; the open ones finish.
  void shutdown();
  std::size_t open_streams() const;
  /// Whether the session was ended for too many client resets.
  bool ended_for_resets() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http2
