// The local sharing server on 127.0.0.1:<any port> for one test, on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "glentfile/live_server.h"

namespace test_support {

class RunningServer {
 public:
  RunningServer(const std::filesystem::path& path, glentfile::LiveServerLimits limits);
  /// Stops the server (if not yet) and waits for it to end.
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

}  // namespace test_support
