// POSIX file operations behind the settings folder: every write goes through a temporary
// file and a rename, so readers never see a partial file.
#include "platform/settings_store/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace settings_store {

namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";

// Closes a descriptor at scope exit.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }
  /// Closes now and reports whether the close succeeded.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool sync_folder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  auto folder = target.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// A written and flushed 0600 temporary file beside `target`; removed unless kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& target)
      : path_(target.string() + std::string(kTemporaryMarker) + "XXXXXX") {
    std::string name = path_.string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);  // creates the file with mode 0600
    path_ = name;
  }
  ~TemporaryFile() {
    if (!kept_ && fd_ >= 0) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool write_and_sync(std::string_view bytes) {
    return fd_ >= 0 && ::fchmod(fd_, S_IRUSR | S_IWUSR) == 0 && write_all(fd_, bytes) &&
           ::fsync(fd_) == 0;
  }
  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

FileRead read_whole_file(const std::filesystem::path& file) {
  // Without blocking: opening a FIFO for reading would otherwise wait for a writer.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return {errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kUnreadable, {}};
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return {ReadStatus::kUnreadable, {}};
  }
  FileRead result{ReadStatus::kRead, {}};
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {ReadStatus::kUnreadable, {}};
    }
    if (got == 0) break;
    // The file may grow while it is read: the bound holds for what is read, not its size.
    if (static_cast<std::size_t>(got) > kMaxFileBytes - result.bytes.size()) {
      return {ReadStatus::kUnreadable, {}};
    }
    result.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return result;
}

bool ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return true;
  const auto parent = folder.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, error);
    if (error) return false;
  }
  if (::mkdir(folder.c_str(), S_IRWXU) == 0) return true;
  return errno == EEXIST && std::filesystem::is_directory(folder, error);
}

bool replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  TemporaryFile temporary(target);
  if (!temporary.write_and_sync(bytes)) return false;
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) return false;
  temporary.keep();
  // The rename is durable only once the folder entry is on disk.
  return sync_folder(folder_of(target));
}

bool create_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  TemporaryFile temporary(target);
  if (!temporary.write_and_sync(bytes)) return false;
  // link() refuses an existing name, so a file created meanwhile is never replaced.
  if (::link(temporary.path().c_str(), target.c_str()) != 0) return false;
  return sync_folder(folder_of(target));
}

namespace {

// The name of the file that `name` is a temporary of ("<name>.tmp-XXXXXX"), if it is one.
std::optional<std::string_view> temporary_target(std::string_view name) {
  constexpr std::size_t kUniqueLength = 6;  // mkostemp's XXXXXX
  const std::size_t suffix = kTemporaryMarker.size() + kUniqueLength;
  if (name.size() <= suffix ||
      name.substr(name.size() - suffix, kTemporaryMarker.size()) != kTemporaryMarker) {
    return std::nullopt;
  }
  return name.substr(0, name.size() - suffix);
}

template <typename Matches>
void sweep_temporaries_where(const std::filesystem::path& folder, Matches matches) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const auto target = temporary_target(name);
    std::error_code ignored;
    // Only files: a folder of such a name is not ours.
    if (target && matches(*target) &&
        it->symlink_status(ignored).type() == std::filesystem::file_type::regular) {
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

void sweep_temporaries(const std::filesystem::path& target) {
  const std::string target_name = target.filename().string();
  sweep_temporaries_where(folder_of(target),
                          [&](std::string_view name) { return name == target_name; });
}

void sweep_temporaries_of_prefix(const std::filesystem::path& folder,
                                 std::string_view name_prefix) {
  sweep_temporaries_where(folder,
                          [&](std::string_view name) { return name.starts_with(name_prefix); });
}

ExclusiveLock::~ExclusiveLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ExclusiveLock lock_exclusively(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return ExclusiveLock();
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ExclusiveLock();
  }
  return ExclusiveLock(fd.release());
}

}  // namespace settings_store
