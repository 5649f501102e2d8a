// Whole-file reads and crash-safe writes for the small files of the settings folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace settings_store {

enum class ReadStatus { kRead, kMissing, kUnreadable };

struct FileRead {
  ReadStatus status = ReadStatus::kMissing;
  std::string bytes;
};

/// Far above any real settings file; a longer one is not read.
inline constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

/// The whole content of `file`; kMissing only when it does not exist. Anything but a regular
/// file (a FIFO, a device, a folder) and a file longer than kMaxFileBytes are kUnreadable.
FileRead read_whole_file(const std::filesystem::path& file);

/// Creates `folder` (mode 0700) and its missing parents. False when it can't be made.
bool ensure_private_folder(const std::filesystem::path& folder);

/// Replaces `target` by `bytes` so that a crash leaves either the old or the new content:
/// a 0600 temporary file beside it, written, flushed to disk, renamed over it, and the
/// folder flushed. False (and `target` untouched) on any failure.
bool replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

/// Writes `bytes` to `target` only when no file of that name exists yet, atomically and with
/// mode 0600. False when it exists already or the write fails.
bool create_file_atomically(const std::filesystem::path& target, std::string_view bytes);

/// Removes temporary files of `target` left behind by an interrupted write. Call it only
/// while no other writer of `target` can be mid-write (under its folder's lock).
void sweep_temporaries(const std::filesystem::path& target);

/// `sweep_temporaries` for every file of `folder` whose name starts with `name_prefix`.
void sweep_temporaries_of_prefix(const std::filesystem::path& folder, std::string_view name_prefix);

/// An advisory lock (flock) on a lock file, held until it is dropped.
class ExclusiveLock {
 public:
  ExclusiveLock() = default;
  explicit ExclusiveLock(int fd) : fd_(fd) {}
  ~ExclusiveLock();
  ExclusiveLock(ExclusiveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ExclusiveLock& operator=(ExclusiveLock&& other) noexcept;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Waits until this process holds the exclusive lock on `file`, made (0600) when missing.
/// Not held when the file can't be opened or locked (its folder is missing, say).
ExclusiveLock lock_exclusively(const std::filesystem::path& file);

}  // namespace settings_store
