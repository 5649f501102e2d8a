// The server side of one HTTP/2 connection over libnghttp2, as bytes in and bytes out: the
// socket code feeds what it reads and writes what it collects.
#pragma once

#include <algorithm>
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
  /// Not 0 when the session refuses the request with this status (431: head too large,
  /// 413: body too large); the fields are then empty.
  unsigned refused = 0;
  std::string method;
  std::string path;
  std::string authority;
  std::vector<Header> headers;  // regular fields, in arrival order

  /// The first field of that (lower-case) name.
  const std::string* find(std::string_view name) const;
};

/// A response field as the caller holds it: nghttp2 copies it and lower-cases the name.
struct Field {
  std::string_view name;
  std::string_view value;
};

struct Response {
  unsigned status = 200;
  std::span<const Field> fields;  // read during respond() only
};

/// A reply body of a length known up front. Its bytes are read straight into the output as
/// its DATA frames go out: `read` fills all of `into` with the bytes from `offset` (counted
/// from the body's start) on, or returns false when they can't all be read, and the stream is
/// then reset. Without `read` there is no body.
struct BodySource {
  std::uint64_t length = 0;
  std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)> read;
};

/// Bytes waiting for the socket. Growing it leaves the new bytes for the caller to fill, so
/// file data is read into it without clearing the room first.
class OutputBuffer {
 public:
  /// `count` more bytes at the end.
  std::span<std::uint8_t> grow(std::size_t count);
  /// Drops the bytes from `size` on.
  void truncate(std::size_t size) { size_ = std::min(size, size_); }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  /// Gives the memory back; only when empty.
  void release();
  const std::uint8_t* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct SessionLimits {
  std::uint32_t max_concurrent_streams = 100;
  std::size_t max_header_list = 16 * 1024;
  /// Client stream resets allowed at once, and refilled per second (rapid-reset guard).
  std::uint32_t reset_burst = 200;
  std::uint32_t resets_per_second = 100;
  /// A request's head from its first frame, its body from the end of the head, and an answer
  /// from one DATA frame to the next: a stream past its time is reset (CANCEL).
  std::chrono::steady_clock::duration head_deadline = std::chrono::seconds(10);
  std::chrono::steady_clock::duration body_deadline = std::chrono::seconds(30);
  std::chrono::steady_clock::duration stall_timeout = std::chrono::seconds(30);
  std::uint64_t body_limit = 1024 * 1024;  // request body bytes; more: 413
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
  /// Appends pending output to `out` until it holds about `budget` bytes (one frame may go
  /// past it); false on a fatal error.
  bool collect_output(OutputBuffer& out, std::size_t budget);
  bool wants_read() const;
  bool wants_write() const;

  /// Answers `stream`; without a body the headers end the stream.
  void respond(std::int32_t stream, const Response& response, BodySource body);
  /// GOAWAY for new streams; the open ones finish.
  void shutdown();
  std::size_t open_streams() const;
  /// Whether the session was ended for too many client resets.
  bool ended_for_resets() const;

  /// Resets the streams past their time at `now`; when the next one falls due (max: none).
  std::chrono::steady_clock::time_point expire_streams(std::chrono::steady_clock::time_point now);
  /// When the next stream falls due, without resetting any.
  std::chrono::steady_clock::time_point next_stream_due() const;
  /// Counts `now` as progress for every answer under way (the socket, not the peer's
  /// windows, held them back until now).
  void count_progress(std::chrono::steady_clock::time_point now);
  /// The last request head received or DATA frame sent: PINGs, SETTINGS and window updates
  /// are no activity.
  std::chrono::steady_clock::time_point last_activity() const;
  /// The last request body bytes received or DATA frame sent, or else the session's start:
  /// what moves a request on. Request heads, control frames and answer heads don't.
  std::chrono::steady_clock::time_point last_progress() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http2
