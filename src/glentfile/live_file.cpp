// Opening the served file per request with POSIX calls, so its size and time come from the
// very file that is sent.
#include "glentfile/live_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace glentfile {

// A self-move changes nothing. Otherwise the held descriptor is closed first, and `other` is left
// at -1 so that its destructor closes nothing.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

OpenedFile open_live_file(const std::filesystem::path& path) {
  OpenedFile opened;
  // Non-blocking so that a FIFO at the path cannot hang a server thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    // ENOENT and ENOTDIR mean nothing is at the path, EACCES and EPERM mean it is there but not
    // allowed, and every other errno is a plain open failure.
    opened.facts.state = (error == ENOENT || error == ENOTDIR) ? FileState::Missing
                         : (error == EACCES || error == EPERM) ? FileState::Denied
                                                               : FileState::OpenFailed;
    return opened;
  }
  // From here every early return closes the descriptor. Only the Readable path moves it into
  // `opened`.
  UniqueFd owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    opened.facts.state = FileState::OpenFailed;
    return opened;
  }
  // Only regular files are served. A directory at the path counts as Missing, and a FIFO, socket
  // or device as OpenFailed.
  if (!S_ISREG(info.st_mode)) {
    opened.facts.state = S_ISDIR(info.st_mode) ? FileState::Missing : FileState::OpenFailed;
    return opened;
  }
  // Size and modification seconds come from fstat on this descriptor, so they describe the bytes
  // later read from it even if the path is replaced meanwhile.
  opened.facts = {FileState::Readable, static_cast<std::uint64_t>(info.st_size),
                  static_cast<std::int64_t>(info.st_mtim.tv_sec)};
  opened.fd = std::move(owned);
  return opened;
}

// pread leaves the descriptor's own offset untouched, so slices at any position can be read from
// one shared descriptor. EINTR is retried and other errors give nullopt.
std::optional<std::size_t> read_at(const UniqueFd& fd, std::uint64_t offset, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::pread(fd.get(), into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

// MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. A socket that fills partway
// reports what went, e.g. 6 000 of 10 000 bytes gives {6000, true, false}.
SendOutcome send_part(int socket, std::span<const char> bytes, bool more) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, flags);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return {sent, true, false};
    } else {
      return {sent, false, true};
    }
  }
  return {sent, false, false};
}

SendOutcome send_file_part(int socket, const UniqueFd& file, std::uint64_t offset,
                           std::uint64_t count) {
  // One call moves at most 1 << 20 = 1 048 576 bytes, and the caller loops for the rest.
  constexpr std::uint64_t kMostPerCall = 1 << 20;
  auto position = static_cast<off_t>(offset);
  for (;;) {
    // sendfile advances the local `position`, not the file's offset. Only the count goes back, and
    // the caller adds it to its own offset.
    const ssize_t n = ::sendfile(socket, file.get(), &position,
                                 static_cast<std::size_t>(std::min(count, kMostPerCall)));
    if (n > 0) return {static_cast<std::size_t>(n), false, false};
    if (n == 0) return {0, false, true};  // the file is shorter than announced
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, false};
    return {0, false, true};
  }
}

}  // namespace glentfile
