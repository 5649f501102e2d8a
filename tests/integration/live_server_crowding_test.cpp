// Peers that hold connections open without getting anywhere: a request body that never comes,
// HTTP/2 streams on a window that never opens. Whoever else connects is still answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "h2_frames.h"
#include "http_fetch.h"
#include "live_server_fixture.h"
#include "local_share/live_file.h"
#include "temp_dir.h"

namespace {

using local_share::UniqueFd;
using test_support::RunningServer;
using namespace std::chrono_literals;

void send_bytes(const UniqueFd& fd, std::string_view bytes) {
  ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);  // a closed one is no matter
}

// Reads until what came satisfies `seen`; false when the server ends the connection (or 5 s
// pass in silence) first.
bool read_until(const UniqueFd& fd, const std::function<bool(const std::string&)>& seen) {
  std::string received;
  char chunk[4096];
  while (!seen(received)) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return false;
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

using test_support::frame;
constexpr std::uint8_t kHeaders = 1, kSettings = 4;

// GET /live.dvw: method and scheme from the static table, path and authority as literals.
std::string get_request(std::uint32_t stream) {
  return frame(kHeaders, 0x4 | 0x1, stream,
               std::string("\x82\x86\x04\x09/live.dvw\x01\x09") + "127.0.0.1");
}

struct Staller {
  const char* label;
  /// Opens the stalled exchange; true once the server shows it is under way.
  std::function<bool(const UniqueFd&)> start;
  /// Asks again on the same connection, as a client re-asks a stream that was reset.
  std::function<void(const UniqueFd&, std::uint32_t round)> again;
};

const Staller kStallers[] = {
    {"HTTP/1.1 body that never comes",
     [](const UniqueFd& fd) {
       send_bytes(fd,
                  "POST /live.dvw HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
                  "Expect: 100-continue\r\n\r\n");
       return read_until(fd, [](const std::string& got) {
         return got.find("100 Continue\r\n\r\n") != std::string::npos;
       });
     },
     nullptr},
    {"HTTP/2 window that never opens",
     [](const UniqueFd& fd) {
       // SETTINGS_INITIAL_WINDOW_SIZE 0: no answer can carry a byte of its body.
       send_bytes(fd, std::string(test_support::kPreface) +
                          frame(kSettings, 0, 0, std::string("\0\x04", 2) + test_support::word(0)) +
                          get_request(1));
       return read_until(fd, [](const std::string& got) {
         const auto frames = test_support::frames_of(got);
         return std::any_of(frames.begin(), frames.end(), [](const test_support::Frame& f) {
           return f.type == kHeaders && f.stream == 1;
         });
       });
     },
     [](const UniqueFd& fd, std::uint32_t round) { send_bytes(fd, get_request(2 * round + 1)); }},
};

class LiveServerCrowding : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  std::filesystem::path file_ = dir_.write("match.dvw", "0123456789");
};

// Whether a peer at 127.0.0.2 still gets every answer while the `stalling` addresses each try
// to fill the cap twice over with `staller`'s exchanges.
void expect_room_for_another_address(const std::filesystem::path& file, const Staller& staller,
                                     std::vector<const char*> stalling,
                                     std::chrono::milliseconds stalled_after) {
  const std::string label =
      std::string(staller.label) + " from " + std::to_string(stalling.size()) + " address(es)";
  local_share::LiveServerLimits limits;
  limits.max_connections = 16;
  limits.stalled_after = stalled_after;
  RunningServer server(file, limits);

  std::vector<UniqueFd> stalled;
  std::size_t under_way = 0;
  for (const char* source : stalling) {
    for (std::size_t i = 0; i < 2 * limits.max_connections; ++i) {
      stalled.push_back(test_support::connected_socket(server.port(), source));
      if (staller.start(stalled.back())) ++under_way;
    }
  }
  EXPECT_GE(under_way, limits.max_connections / 2) << label;  // they really hold slots

  std::atomic<bool> done = false;
  std::thread again([&] {
    for (std::uint32_t round = 1; round < 60 && !done && staller.again; ++round) {
      for (const UniqueFd& fd : stalled) staller.again(fd, round);
      std::this_thread::sleep_for(50ms);
    }
  });
  // Long enough for every one of them to count as stalled, when that can happen at all.
  std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(3 * stalled_after, 1s));

  for (int i = 0; i < 8; ++i) {
    for (bool http2 : {false, true}) {
      const auto got =
          test_support::fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/live.dvw",
                              {.http2 = http2, .timeout = 5s, .source_address = "127.0.0.2"});
      EXPECT_EQ(got.body, "0123456789")
          << label << " h2=" << http2 << " #" << i << " " << got.error;
    }
  }
  done = true;
  again.join();
}

// One address holds no more than its share of the cap, even when nothing of it counts as
// stalled yet.
TEST_F(LiveServerCrowding, OneAddressLeavesRoomForAnother) {
  for (const Staller& staller : kStallers) {
    expect_room_for_another_address(file_, staller, {"127.0.0.1"}, std::chrono::hours(1));
  }
}

// When several addresses fill the cap, the connections stalled longest make room.
TEST_F(LiveServerCrowding, StalledConnectionsMakeRoomAtTheCap) {
  for (const Staller& staller : kStallers) {
    expect_room_for_another_address(file_, staller, {"127.0.0.1", "127.0.0.3"}, 100ms);
  }
}

}  // namespace
