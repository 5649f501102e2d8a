// Opening the served file for requests: one consistent version of it, read whole into memory
// when small or kept open when large, shared by every request until the kernel tells of a
// change; and sending bytes or file slices to a non-blocking socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "local_share/live_reply.h"

namespace local_share {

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

/// What tells one version of a file from the next: a write in place moves the modification
/// (and change) time, a rename-over the inode, new rights the change time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// A share of a budget (of descriptors, or of bytes), given back when dropped.
class BudgetSlot {
 public:
  BudgetSlot() = default;
  explicit BudgetSlot(std::shared_ptr<std::atomic<std::size_t>> used, std::size_t amount = 1)
      : used_(std::move(used)), amount_(amount) {}
  BudgetSlot(BudgetSlot&& other) noexcept
      : used_(std::move(other.used_)), amount_(std::exchange(other.amount_, 0)) {}
  BudgetSlot& operator=(BudgetSlot&& other) noexcept;
  ~BudgetSlot();
  /// `amount` of the budget when no more than `cap` is then taken.
  static std::optional<BudgetSlot> take(const std::shared_ptr<std::atomic<std::size_t>>& used,
                                        std::size_t cap, std::size_t amount = 1);

 private:
  void give_back();
  std::shared_ptr<std::atomic<std::size_t>> used_;
  std::size_t amount_ = 0;
};

/// A read-only shared mapping, unmapped when dropped.
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(void* address, std::size_t size) : address_(address), size_(size) {}
  MappedBytes(MappedBytes&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();
  std::span<char> bytes() const { return {static_cast<char*>(address_), size_}; }

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

/// One version of the served file as a request found it: a copy in a memory file when it was
/// small enough (sent with sendfile like the file itself, read through its mapping), else the
/// file itself, open.
struct OpenedFile {
  FileFacts facts;
  FileIdentity identity;
  UniqueFd fd;       // the memory file holding the copy, or the file itself
  MappedBytes copy;  // the copy's bytes
  bool copied = false;
  BudgetSlot slot;        // of the open descriptor
  BudgetSlot copy_bytes;  // of the copy's memory
  bool in_memory() const { return copied; }
};

struct OpenLimits {
  std::uint64_t in_memory_limit = 4 * 1024 * 1024;  // larger files are kept open
  std::size_t open_file_cap = SIZE_MAX;             // of files and copies kept open at once
  std::shared_ptr<std::atomic<std::size_t>> open_files =
      std::make_shared<std::atomic<std::size_t>>(0);
  /// Of all copies at once; a file that would go past it is kept open instead.
  std::size_t copy_bytes_cap = SIZE_MAX;
  std::shared_ptr<std::atomic<std::size_t>> copy_bytes =
      std::make_shared<std::atomic<std::size_t>>(0);
};

/// Whether the open descriptor of a version that is no copy still shows what it was opened
/// with.
bool unchanged(const OpenedFile& file);

class ChangeNotices;

/// The version of the served file for each request: the last one taken while the kernel's
/// change notices tell of no change to the file or its name, otherwise a fresh one. A fresh
/// version is taken only while no save is under way: no writer has the file open (or it has
/// been quiet for a short settle time since a change that has ended), and nothing moved while
/// it was read. Meanwhile a
/// request gets the newest whole copy already held; without one it waits up to the settle
/// time and then takes the file as it is, for itself alone. Any thread may call current().
class FileVersions {
 public:
  explicit FileVersions(OpenLimits limits);
  ~FileVersions();
  FileVersions(const FileVersions&) = delete;
  FileVersions& operator=(const FileVersions&) = delete;
  std::shared_ptr<const OpenedFile> current(const std::filesystem::path& path);

 private:
  // Under mutex_: reads the notices that have come; true when one tells of a change.
  bool take_notices();
  // Under mutex_: the newest whole version still is what the path names.
  bool latest_is_current(const std::filesystem::path& path);

  OpenLimits limits_;
  std::mutex mutex_;  // a leaf lock around what follows
  std::unique_ptr<ChangeNotices> notices_;
  std::shared_ptr<const OpenedFile> latest_;  // the newest whole version taken
  bool latest_current_ = false;               // no change noticed since it was taken
  std::int64_t ended_ns_ = 0;                 // changes stamped up to this (wall clock) have ended
};

/// Reads up to `into.size()` bytes at `offset`; the count (0 at the end), nothing on error.
std::optional<std::size_t> read_at(const UniqueFd& fd, std::uint64_t offset, std::span<char> into);

/// All of `into` from `offset` on; false when the file ends first or can't be read.
bool read_all_at(const UniqueFd& fd, std::uint64_t offset, std::span<char> into);

/// What one send to a non-blocking socket did.
struct SendOutcome {
  std::size_t sent = 0;
  bool would_block = false;  // the socket is full: wait until it is writable
  bool failed = false;       // a socket or file error, or the file ended early
};

/// Sends what a non-blocking `socket` takes of `first` and then `second` at once; with
/// `more`, the last of them wait for what follows (MSG_MORE).
SendOutcome send_part(int socket, std::span<const char> first, std::span<const char> second = {},
                      bool more = false);

/// Sends up to `count` bytes of `file` from `offset` to `socket` with sendfile.
SendOutcome send_file_part(int socket, const UniqueFd& file, std::uint64_t offset,
                           std::uint64_t count);

}  // namespace local_share
