// POSIX sockets behind the connectivity probe.
#include "platform/tcp_probe/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tcp_probe {

namespace {

// Owns one descriptor and closes it when the scope ends, so every return in can_connect releases
// the socket. Copying is deleted so no second owner can close the same descriptor. A negative
// descriptor from a failed socket() is never closed.
struct Socket {
  explicit Socket(int descriptor) : fd(descriptor) {}
  int fd;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A connect interrupted by a signal goes on in the background: wait for its result.
bool finish_interrupted_connect(int fd) {
  pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, -1);
  } while (ready < 0 && errno == EINTR);
  // With one descriptor and no time-out, poll returns 1 once the socket is writable or has failed.
  // Any error other than EINTR gives false.
  if (ready != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR holds the outcome of the connect that went on in the background; zero means it
  // succeeded.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

}  // namespace

bool can_connect(std::string_view ipv4_address, std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(ipv4_address).c_str(), &target.sin_addr) != 1) {
    return false;
  }
  const Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return false;
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    return true;
  }
  // Only EINTR is followed up. Any other connect error, such as a refused or unreachable address
  // or the system's time-out, gives false at once.
  return errno == EINTR && finish_interrupted_connect(socket.fd);
}

}  // namespace tcp_probe
