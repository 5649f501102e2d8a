// The sharing server on 127.0.0.1:<any port> for tests, and a plain blocking client socket.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "local_share/live_file.h"
#include "local_share/live_server.h"

namespace test_support {

/// Serves `path` with two threads until stopped or destroyed; joined when destroyed.
class RunningServer {
 public:
  RunningServer(const std::filesystem::path& path, local_share::LiveServerLimits limits);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  /// Sends the stop value: the server drains and ends once its connections are done.
  void stop();
  bool ended() const { return ended_; }

 private:
  std::optional<runtime::StopSender> sender_;
  std::atomic<std::uint16_t> port_ = 0;
  std::atomic<bool> ended_ = false;
  std::thread thread_;
};

/// A plain blocking socket connected to 127.0.0.1:`port` from `source`, a loopback address.
local_share::UniqueFd connected_socket(std::uint16_t port, const char* source = "127.0.0.1");

/// One connection to 127.0.0.1:`port`, written and read by hand.
struct RawClient {
  explicit RawClient(std::uint16_t port, int receive_buffer = 0);
  void send(std::string_view bytes);
  /// Everything until the server closes the connection.
  std::string read_to_end();
  /// Reads until `bytes` in all have come (or the connection ends); what came.
  std::string read_exactly(std::size_t bytes);

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket;
};

}  // namespace test_support
