// A small HTTP/2 client for tests over libnghttp2: one prior-knowledge connection to
// 127.0.0.1 with many streams, the flow-control windows and the pace of reading in the test's
// hands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct H2Stream {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;  // empty unless the client keeps bodies
  std::size_t received = 0;
  bool closed = false;
  std::uint32_t error_code = 0;  // of the RST_STREAM that ended it; 0 for a normal end
};

struct H2ClientOptions {
  std::uint32_t stream_window = 65535;     // our SETTINGS_INITIAL_WINDOW_SIZE
  std::int32_t connection_window = 65535;  // the connection's receive window
  int receive_buffer = 0;                  // SO_RCVBUF of the socket; 0: the default
  bool keep_bodies = true;                 // false: only count what arrives
};

class H2Client {
 public:
  /// Connects and queues the preface and SETTINGS; throws std::runtime_error on failure.
  explicit H2Client(std::uint16_t port, H2ClientOptions options = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  /// Opens a GET stream for `path` with extra fields; its id.
  std::int32_t get(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& fields = {});

  /// Exchanges frames until `done()` holds; false when the connection ended or `timeout`
  /// passed first.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Until every stream opened so far is closed.
  bool run(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  /// Queues a PING (sent by the next run).
  void ping();

  /// While held, received DATA opens no window: the server can't send past what it had.
  /// Releasing acknowledges what arrived meanwhile.
  void hold_window(bool hold);

  const H2Stream& stream(std::int32_t id) const { return streams_.at(id); }
  bool goaway_received() const { return goaway_received_; }
  bool connection_ended() const { return ended_; }

  /// Told of every piece of body as it arrives.
  std::function<void(std::int32_t stream, const H2Stream&)> on_data;

  struct Callbacks;
  struct SessionDeleter {
    void operator()(void* session) const;
  };

 private:
  void send_pending();
  void consume(std::int32_t stream, std::size_t bytes);

  int socket_ = -1;
  std::unique_ptr<void, SessionDeleter> session_;
  std::map<std::int32_t, H2Stream> streams_;
  std::map<std::int32_t, std::size_t> held_;  // received while the window was held
  bool holding_ = false;
  bool keep_bodies_ = true;
  bool goaway_received_ = false;
  bool ended_ = false;
};

}  // namespace test_support
