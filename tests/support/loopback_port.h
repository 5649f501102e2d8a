// Loopback TCP ports for probe tests: one that accepts connections, one that refuses them.
#pragma once

#include <cstdint>

namespace test_support {

class LoopbackPort {
 public:
  /// Binds an ephemeral port of 127.0.0.1. Listening, connects succeed (the kernel completes
  /// them, nothing reads); not listening, every connect is refused at once.
  explicit LoopbackPort(bool listening);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
