// Which bytes the sharing server sends while the served file is being saved: never bytes of two
// versions in one complete answer, the new version once a save has ended, and copies of the
// file held within their memory cap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_changes.h"
#include "h2_client.h"
#include "http_fetch.h"
#include "live_server_fixture.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using test_support::H2Client;
using test_support::RunningServer;

// Version `n` of a file: every byte the same letter, so bytes of two versions show.
std::string version(std::size_t size, int n) {
  return std::string(size, static_cast<char>('a' + n % 26));
}

// The version a body is, or -1 when it holds bytes of two (or is not whole).
int version_of(const std::string& body, std::size_t size) {
  if (body.size() != size || body.empty()) return -1;
  if (body.find_first_not_of(body.front()) != std::string::npos) return -1;
  return body.front() - 'a';
}

TEST(LiveFileVersions, SavesInPlaceWhileClientsReadGiveWholeVersionsAndThenTheLast) {
  // One byte under the size up to which the server reads a file whole into memory.
  constexpr std::size_t kSize = 4 * 1024 * 1024 - 1;
  constexpr int kSaves = 40;
  test_support::TempDir dir;
  const auto path = dir.write("match.dvw", version(kSize, 0));
  RunningServer server(path, {});
  const std::string url = server.url("live.dvw");
  ASSERT_EQ(test_support::fetch(url).body.size(), kSize);  // a whole version is held

  std::atomic<bool> saving = true;
  std::mutex mutex;
  std::vector<std::string> faults;  // under mutex
  std::atomic<int> answers = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, http2 = c == 0] {
      while (saving) {
        const auto got = test_support::fetch(url, {.http2 = http2});
        ++answers;
        std::string fault;
        if (got.status != 200) {
          fault = "status " + std::to_string(got.status) + " " + got.error;
        } else if (version_of(got.body, kSize) < 0) {
          fault = "bytes of two versions";
        }
        if (!fault.empty()) {
          std::lock_guard lock(mutex);
          faults.push_back(fault + (http2 ? " (h2)" : " (h1)"));
        }
      }
    });
  }
  // Each save is one write() of the whole file over the old bytes, as the match program does.
  // Between saves at least one more answer ends, so reads and saves interleave throughout.
  for (int n = 1; n <= kSaves; ++n) {
    test_support::rewrite_in_place(path, version(kSize, n));
    std::this_thread::sleep_for(20ms);
    const int seen = answers;
    if (!test_support::wait_for([&] { return answers > seen; })) {
      ADD_FAILURE() << "no answer came after save " << n;
      break;
    }
  }
  saving = false;
  for (auto& client : clients) client.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << answers << ", first: " << faults[0];

  // The save has ended: the next request of either protocol gets its version.
  for (bool http2 : {false, true}) {
    EXPECT_EQ(version_of(test_support::fetch(url, {.http2 = http2}).body, kSize), kSaves % 26)
        << "h2=" << http2;
  }
}

// One write() of `content` over a file that stops half way, inside the kernel, until let go:
// the second half of its source memory is only filled in when the kernel asks for it
// (userfaultfd), and that answer waits for go_on().
class HeldWrite {
 public:
  HeldWrite(const std::filesystem::path& path, const std::string& content)
      : size_((content.size() + page() - 1) / page() * page()) {
    uffd_ = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC));
    uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
    if (uffd_ < 0 || ::ioctl(uffd_, UFFDIO_API, &api) != 0) return;
    source_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    staging_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (source_ == MAP_FAILED || staging_ == MAP_FAILED) return;
    std::memcpy(staging_, content.data(), content.size());
    uffdio_register range{.range = {reinterpret_cast<std::uintptr_t>(source_), size_},
                          .mode = UFFDIO_REGISTER_MODE_MISSING,
                          .ioctls = 0};
    if (::ioctl(uffd_, UFFDIO_REGISTER, &range) != 0 || !fill(0, size_ / 2 / page() * page())) {
      return;
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    writer_ = std::thread([this, length = content.size()] {
      written_ = ::pwrite(fd_, source_, length, 0) == static_cast<ssize_t>(length);
      ::close(fd_);
    });
  }
  ~HeldWrite() {
    if (writer_.joinable()) go_on();
    if (source_ != MAP_FAILED) ::munmap(source_, size_);
    if (staging_ != MAP_FAILED) ::munmap(staging_, size_);
    if (uffd_ >= 0) ::close(uffd_);
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

  /// Whether the write has begun and now waits half way; false where the process may not
  /// use userfaultfd.
  bool waiting() {
    if (!writer_.joinable()) return false;
    pollfd ready{.fd = uffd_, .events = POLLIN, .revents = 0};
    uffd_msg message{};
    return ::poll(&ready, 1, 10'000) == 1 &&
           ::read(uffd_, &message, sizeof message) == sizeof message &&
           message.event == UFFD_EVENT_PAGEFAULT;
  }
  /// Lets the write finish (and the file be closed); whether all of it was written.
  bool go_on() {
    const std::size_t half = size_ / 2 / page() * page();
    fill(half, size_ - half);
    writer_.join();
    return written_;
  }

 private:
  static std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
  bool fill(std::size_t offset, std::size_t length) {
    uffdio_copy copy{.dst = reinterpret_cast<std::uintptr_t>(source_) + offset,
                     .src = reinterpret_cast<std::uintptr_t>(staging_) + offset,
                     .len = length,
                     .mode = 0,
                     .copy = 0};
    return ::ioctl(uffd_, UFFDIO_COPY, &copy) == 0;
  }

  std::size_t size_;
  int uffd_ = -1;
  int fd_ = -1;
  void* source_ = MAP_FAILED;
  void* staging_ = MAP_FAILED;
  std::thread writer_;
  bool written_ = false;
};

TEST(LiveFileVersions, RequestDuringOneWriteGetsTheWholeVersionBeforeIt) {
  constexpr std::size_t kSize = 1024 * 1024;
  test_support::TempDir dir;
  const auto path = dir.write("match.dvw", version(kSize, 0));
  RunningServer server(path, {});
  const std::string url = server.url("live.dvw");
  ASSERT_EQ(version_of(test_support::fetch(url).body, kSize), 0);  // held whole
  std::this_thread::sleep_for(100ms);  // the file is long quiet when the write begins

  HeldWrite write(path, version(kSize, 1));
  if (!write.waiting()) GTEST_SKIP() << "userfaultfd is not available to this process";
  // Half of the new version is in the file, and the write goes on after any settle time.
  std::this_thread::sleep_for(100ms);
  for (bool http2 : {false, true}) {
    const auto got = test_support::fetch(url, {.http2 = http2});
    EXPECT_EQ(got.status, 200) << "h2=" << http2;
    EXPECT_EQ(version_of(got.body, kSize), 0) << "h2=" << http2;
  }
  ASSERT_TRUE(write.go_on());
  for (bool http2 : {false, true}) {
    EXPECT_EQ(version_of(test_support::fetch(url, {.http2 = http2}).body, kSize), 1)
        << "h2=" << http2;
  }
}

// Files over 256 KiB are sent from the open file.
local_share::LiveServerLimits kept_open_limits() {
  local_share::LiveServerLimits limits;
  limits.in_memory_limit = 256 * 1024;
  return limits;
}

TEST(LiveFileVersions, SaveNearTheEndOfASlowHttp1DownloadNeverGivesAMixedWhole) {
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  // The server's last 64 KiB are where it checks the file; the client stops this far before
  // them, and the save comes once bytes from past that point have arrived.
  constexpr std::size_t kLastPart = 64 * 1024;
  constexpr std::size_t kUnread = 16 * 1024;
  test_support::TempDir dir;
  const std::string old_bytes = version(kSize, 0);
  const auto path = dir.write("big.dvw", old_bytes);
  RunningServer server(path, kept_open_limits());
  test_support::RawClient client(server.port(), 64 * 1024);
  client.send("GET /live.dvw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const std::string more = client.read_exactly(1);
    ASSERT_FALSE(more.empty());
    got += more;
  }
  ASSERT_NE(got.find("Content-Length: " + std::to_string(kSize)), std::string::npos) << got;
  const std::string body_start = client.read_exactly(kSize - kLastPart - kUnread);
  ASSERT_EQ(body_start.size(), kSize - kLastPart - kUnread);
  const int socket = client.socket.native_handle();
  ASSERT_TRUE(test_support::wait_for([&] {
    int queued = 0;
    return ::ioctl(socket, FIONREAD, &queued) == 0 && queued > static_cast<int>(kUnread);
  }));
  test_support::rewrite_in_place(path, version(kSize, 1));
  const std::string body = body_start + client.read_to_end();
  if (body.size() == kSize) {
    EXPECT_EQ(version_of(body, kSize), 0) << "a whole answer mixes the save in";
  } else {
    EXPECT_LT(body.size(), kSize);  // closed short: the client sees it fail
  }
}

TEST(LiveFileVersions, SaveNearTheEndOfASlowHttp2DownloadNeverGivesAMixedWhole) {
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  test_support::TempDir dir;
  const auto path = dir.write("big.dvw", version(kSize, 0));
  RunningServer server(path, kept_open_limits());
  // Windows open for the whole file: only the small socket buffer paces the server.
  H2Client client(server.port(), {.stream_window = (1u << 31) - 1,
                                  .connection_window = (1 << 30),
                                  .receive_buffer = 16 * 1024});
  const auto id = client.get("/live.dvw");
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).body.size() > kSize - 48 * 1024; }));
  test_support::rewrite_in_place(path, version(kSize, 1));
  ASSERT_TRUE(client.run());
  const auto& stream = client.stream(id);
  if (stream.error_code == 0) {
    EXPECT_EQ(version_of(stream.body, kSize), 0) << "a whole answer mixes the save in";
  } else {
    EXPECT_LT(stream.body.size(), kSize);
  }
}

// The copies of the served file this process holds now: how many, and their bytes.
std::pair<int, std::uintmax_t> copies_held() {
  int count = 0;
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("/memfd:live-copy")) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0) continue;
    ++count;
    bytes += static_cast<std::uintmax_t>(info.st_size);
  }
  return {count, bytes};
}

TEST(LiveFileVersions, CopiesHeldByOpenAnswersStayWithinTheirByteCap) {
  constexpr std::size_t kSize = 200 * 1024;
  local_share::LiveServerLimits limits;
  limits.max_copy_bytes = 300 * 1024;  // room for one copy, not two
  test_support::TempDir dir;
  const auto path = dir.write("match.dvw", version(kSize, 0));
  RunningServer server(path, limits);
  // Each answer holds its version while its window is shut: the first a copy of version 0;
  // the second, of version 1 renamed over it, finds no room for a second copy.
  H2Client first(server.port());
  H2Client second(server.port());
  const auto first_id = first.get("/live.dvw");
  first.hold_window(true);
  ASSERT_TRUE(first.run_until([&] { return !first.stream(first_id).body.empty(); }));
  const auto fresh = dir.write("match.dvw.new", version(kSize, 1));
  std::filesystem::rename(fresh, path);
  const auto second_id = second.get("/live.dvw");
  second.hold_window(true);
  ASSERT_TRUE(second.run_until([&] { return !second.stream(second_id).body.empty(); }));

  const auto [count, bytes] = copies_held();
  EXPECT_EQ(count, 1);
  EXPECT_LE(bytes, limits.max_copy_bytes);

  // Without a copy the second is sent from the file; both still arrive whole.
  first.hold_window(false);
  second.hold_window(false);
  ASSERT_TRUE(first.run());
  ASSERT_TRUE(second.run());
  EXPECT_EQ(version_of(first.stream(first_id).body, kSize), 0);
  EXPECT_EQ(version_of(second.stream(second_id).body, kSize), 1);
}

}  // namespace
