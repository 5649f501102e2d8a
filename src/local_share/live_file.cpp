// Opening the served file with POSIX calls, so its size and times come from the very file that
// is sent, and sending to non-blocking sockets.
#include "local_share/live_file.h"

#include "local_share/change_notices.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

namespace local_share {

namespace {

// How long a request may wait for a save to end, and how long a file that a writer holds
// open must be quiet before a copy of it is taken.
constexpr auto kSettleTime = std::chrono::milliseconds(50);
constexpr auto kSettlePause = std::chrono::milliseconds(1);
// A change time further ahead of the clock than this comes from a clock set back, not from a
// write under way: it can't settle, and only what is compared around the read tells a write.
constexpr std::int64_t kAheadLimitNs = 50'000'000;
constexpr std::int64_t kSettleTimeNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kSettleTime).count();

std::int64_t nanoseconds(const timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

// The clock the kernel stamps file times with (before any rounding of the file system).
std::int64_t file_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return nanoseconds(now);
}

// Never behind a time the kernel has stamped (it may stamp finer than the coarse clock).
std::int64_t fine_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

FileIdentity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
          nanoseconds(info.st_ctim)};
}

// What a write to the bytes moves. The change time moves too, but also when the name is
// unlinked or renamed over, which leaves the open file's bytes as they were.
bool same_bytes(const FileIdentity& a, const FileIdentity& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns;
}

// A memory file of `size` bytes and its writable mapping; nothing when either fails.
std::optional<std::pair<UniqueFd, MappedBytes>> memory_file(std::size_t size) {
  UniqueFd fd(::memfd_create("live-copy", MFD_CLOEXEC));
  if (fd.get() < 0 || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return std::nullopt;
  if (size == 0) return std::pair{std::move(fd), MappedBytes{}};
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (address == MAP_FAILED) return std::nullopt;
  return std::pair{std::move(fd), MappedBytes(address, size)};
}

FileState state_of_open_error(int error) {
  if (error == ENOENT || error == ENOTDIR) return FileState::Missing;
  if (error == EACCES || error == EPERM) return FileState::Denied;
  return FileState::OpenFailed;
}

enum class Writers { None, Some, Unknown };

// Whether any descriptor has the file open for writing: a read lease is refused while one
// does. Taken and given back at once; its break signal goes to SIGURG, which is ignored, as
// a writer opening just then waits for the give-back. Unknown where leases are not had
// (another owner, a file system without them).
Writers writers_of(const UniqueFd& fd) {
  if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0) return Writers::Unknown;
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return Writers::None;
  }
  return errno == EAGAIN ? Writers::Some : Writers::Unknown;
}

// What one try at the file found.
enum class Outcome {
  Taken,      // a version of it, as it was throughout
  Final,      // no version to be had (missing, denied, not a file, over the caps)
  Unsettled,  // changed in the current clock tick: a moment more settles it
  Saving,     // a save is (or may be) under way
};

struct Attempt {
  OpenedFile file;
  Outcome outcome = Outcome::Final;
};

// One try at opening `path` without blocking on special files. A version is taken only
// when no write can be under way unseen: the change time lies before the moment the read
// began (a write in the current tick is waited out), and while it was read nothing moved.
// `strict` also wants no writer to have the file open, before the read and after it; with
// writers (or not knowing), a change time at least the settle time old and no later than
// `ended_ns`, up to which the changes stamped have ended (their notices came): a write stamps
// the times when it begins and sends its notice when it is done.
Attempt try_open(const std::filesystem::path& path, const OpenLimits& limits, bool strict,
                 std::int64_t ended_ns) {
  Attempt attempt;
  OpenedFile& opened = attempt.file;
  opened.facts.state = FileState::OpenFailed;
  // Non-blocking so that a FIFO at the path cannot hang a server thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    opened.facts.state = state_of_open_error(errno);
    return attempt;
  }
  UniqueFd owned(fd);
  const std::int64_t began = file_clock_now();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return attempt;
  if (!S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) opened.facts.state = FileState::Missing;
    return attempt;
  }
  const FileIdentity seen = identity_of(info);
  // Changed in the current clock tick: a write may go on without moving the times again.
  const std::int64_t age = began - seen.changed_ns;
  const bool ahead = age < -kAheadLimitNs;
  if (age <= 0 && !ahead) {
    attempt.outcome = Outcome::Unsettled;
    return attempt;
  }
  const Writers writers = strict ? writers_of(owned) : Writers::None;
  if (writers != Writers::None && (age < kSettleTimeNs || seen.changed_ns > ended_ns) && !ahead) {
    attempt.outcome = Outcome::Saving;
    return attempt;
  }
  auto slot = BudgetSlot::take(limits.open_files, limits.open_file_cap);
  if (!slot) return attempt;
  std::optional<BudgetSlot> copy_bytes;
  if (seen.size <= limits.in_memory_limit) {
    copy_bytes = BudgetSlot::take(limits.copy_bytes, limits.copy_bytes_cap,
                                  static_cast<std::size_t>(seen.size));
  }
  if (copy_bytes) {
    auto copy = memory_file(seen.size);
    if (!copy) return attempt;
    char past_end = 0;
    struct stat after {};
    const bool whole = read_all_at(owned, 0, copy->second.bytes());
    const auto beyond = read_at(owned, seen.size, {&past_end, 1});
    if (!whole || !beyond || *beyond != 0 || ::fstat(fd, &after) != 0 ||
        !same_bytes(identity_of(after), seen) ||
        (writers == Writers::None && strict && writers_of(owned) != Writers::None)) {
      attempt.outcome = Outcome::Saving;
      return attempt;
    }
    opened.fd = std::move(copy->first);
    opened.copy = std::move(copy->second);
    opened.copied = true;
    opened.copy_bytes = std::move(*copy_bytes);
  } else {
    opened.fd = std::move(owned);
  }
  opened.slot = std::move(*slot);
  opened.identity = seen;
  opened.facts = {FileState::Readable, seen.size, static_cast<std::int64_t>(info.st_mtim.tv_sec)};
  attempt.outcome = Outcome::Taken;
  return attempt;
}

}  // namespace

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

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    if (address_ != nullptr) ::munmap(address_, size_);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBytes::~MappedBytes() {
  if (address_ != nullptr) ::munmap(address_, size_);
}

BudgetSlot& BudgetSlot::operator=(BudgetSlot&& other) noexcept {
  if (this != &other) {
    give_back();
    used_ = std::move(other.used_);
    amount_ = std::exchange(other.amount_, 0);
  }
  return *this;
}

BudgetSlot::~BudgetSlot() {
  give_back();
}

void BudgetSlot::give_back() {
  if (used_) used_->fetch_sub(amount_, std::memory_order_relaxed);
  used_.reset();
  amount_ = 0;
}

std::optional<BudgetSlot> BudgetSlot::take(const std::shared_ptr<std::atomic<std::size_t>>& used,
                                           std::size_t cap, std::size_t amount) {
  std::size_t seen = used->load(std::memory_order_relaxed);
  do {
    if (amount > cap || seen > cap - amount) return std::nullopt;
  } while (!used->compare_exchange_weak(seen, seen + amount, std::memory_order_relaxed));
  return BudgetSlot(used, amount);
}

bool unchanged(const OpenedFile& file) {
  struct stat info {};
  return ::fstat(file.fd.get(), &info) == 0 && same_bytes(identity_of(info), file.identity);
}

FileVersions::FileVersions(OpenLimits limits)
    : limits_(std::move(limits)), notices_(std::make_unique<ChangeNotices>()) {}

FileVersions::~FileVersions() = default;

bool FileVersions::take_notices() {
  if (!notices_->take()) return false;
  latest_current_ = false;
  ended_ns_ = fine_clock_now();
  return true;
}

bool FileVersions::latest_is_current(const std::filesystem::path& path) {
  take_notices();
  if (!latest_ || !latest_current_) return false;
  if (notices_->watching()) return true;
  // Without notices: a later write stamps a time at or after the moment the kept version was
  // read; anything else done to the file (a new name, new rights) moves its change time.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         identity_of(info) == latest_->identity;
}

std::shared_ptr<const OpenedFile> FileVersions::current(const std::filesystem::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + kSettleTime;
  for (;; std::this_thread::sleep_for(kSettlePause)) {
    std::lock_guard lock(mutex_);
    if (latest_is_current(path)) return latest_;
    // Watched before the read, so that whatever happens to the file during it is noticed. A
    // change that began a settle time before the watch is taken to have ended.
    const bool was_watching = notices_->watching();
    if (notices_->watch(path) && !was_watching) {
      ended_ns_ = std::max(ended_ns_, fine_clock_now() - kSettleTimeNs);
    }
    take_notices();
    Attempt attempt = try_open(path, limits_, true, notices_->watching() ? ended_ns_ : INT64_MAX);
    if (attempt.outcome == Outcome::Taken && take_notices()) attempt.outcome = Outcome::Saving;
    switch (attempt.outcome) {
      case Outcome::Taken:
        latest_ = std::make_shared<const OpenedFile>(std::move(attempt.file));
        latest_current_ = true;
        return latest_;
      case Outcome::Final:
        latest_.reset();
        return std::make_shared<const OpenedFile>(std::move(attempt.file));
      case Outcome::Saving:
        if (latest_ && latest_->in_memory()) return latest_;  // the newest whole version
        break;
      case Outcome::Unsettled:
        break;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      // The file as a lenient try finds it, for this request alone: it may be mid-save.
      Attempt lenient = try_open(path, limits_, false, INT64_MAX);
      if (lenient.outcome != Outcome::Taken && lenient.outcome != Outcome::Final) {
        lenient.file.facts.state = FileState::OpenFailed;
      }
      return std::make_shared<const OpenedFile>(std::move(lenient.file));
    }
  }
}

std::optional<std::size_t> read_at(const UniqueFd& fd, std::uint64_t offset, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::pread(fd.get(), into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

bool read_all_at(const UniqueFd& fd, std::uint64_t offset, std::span<char> into) {
  while (!into.empty()) {
    const auto got = read_at(fd, offset, into);
    if (!got || *got == 0) return false;
    offset += *got;
    into = into.subspan(*got);
  }
  return true;
}

SendOutcome send_part(int socket, std::span<const char> first, std::span<const char> second,
                      bool more) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  std::size_t sent = 0;
  const std::size_t total = first.size() + second.size();
  while (sent < total) {
    iovec parts[2];
    int count = 0;
    if (sent < first.size()) {
      parts[count++] = {const_cast<char*>(first.data() + sent), first.size() - sent};
    }
    const std::size_t second_sent = sent > first.size() ? sent - first.size() : 0;
    if (second_sent < second.size()) {
      parts[count++] = {const_cast<char*>(second.data() + second_sent),
                        second.size() - second_sent};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(socket, &message, flags);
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
  constexpr std::uint64_t kMostPerCall = 1 << 20;
  auto position = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::sendfile(socket, file.get(), &position,
                                 static_cast<std::size_t>(std::min(count, kMostPerCall)));
    if (n > 0) return {static_cast<std::size_t>(n), false, false};
    if (n == 0) return {0, false, true};  // the file is shorter than announced
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, false};
    return {0, false, true};
  }
}

}  // namespace local_share
