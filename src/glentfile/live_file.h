// Opening the served file anew for one request, reading slices of it, and sending bytes or
// slices to a non-blocking socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "glentfile/live_reply.h"

namespace glentfile {

/// An open file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct OpenedFile {
  FileFacts facts;
  UniqueFd fd;  // open only when facts.state is Readable
};

/// Opens `path` for reading without blocking on special files; what was found and the file.
OpenedFile open_live_file(const std::filesystem::path& path);

/// Reads up to `into.size()` bytes at `offset`; the count (0 at the end), nothing on error.
std::optional<std::size_t> read_at(const UniqueFd& fd, std::uint64_t offset, std::span<char> into);

/// What one zero-copy send of a file slice to a non-blocking socket did.
struct SendOutcome {
  std::size_t sent = 0;
  bool would_block = false;  // the socket is full: wait until it is writable
  bool failed = false;       // a socket or file error, or the file ended early
};

/// Sends what a non-blocking `socket` takes of `bytes` at once; with `more`, the last of them
/// wait for what follows (MSG_MORE).
SendOutcome send_part(int socket, std::span<const char> bytes, bool more = false);

/// Sends up to `count` bytes of `file` from `offset` to `socket` with sendfile.
SendOutcome send_file_part(int socket, const UniqueFd& file, std::uint64_t offset,
                           std::uint64_t count);

}  // namespace glentfile
