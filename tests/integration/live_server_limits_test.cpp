// The sharing server's defences on an ephemeral loopback port: header limits, the head
// deadline, idle and per-write time-outs, many idle connections, HTTP/2 settings and the
// rapid-reset guard.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "h2_frames.h"
#include "http_fetch.h"
#include "live_server_fixture.h"
#include "local_share/live_file.h"
#include "local_share/live_server.h"
#include "open_file_limit.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace {

using namespace local_share;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using test_support::connected_socket;
using test_support::RawClient;
using test_support::RunningServer;

// Writes the next piece every 50 ms, well within any idle time-out, until destroyed or the
// server hangs up.
class Trickle {
 public:
  // The thread starts at once and writes piece(i) for i from 1 to 99, waiting 50 ms before each
  // write, so the trickle lasts about 5 s at most. It stops sooner once done_ is set or a write
  // fails. `client` is held by reference, so it must outlive this object, which is why each test
  // declares the Trickle after its client.
  Trickle(RawClient& client, std::function<std::string(std::size_t)> piece)
      : thread_([this, &client, piece = std::move(piece)] {
          boost::system::error_code ec;
          for (std::size_t i = 1; i < 100 && !done_ && !ec; ++i) {
            std::this_thread::sleep_for(50ms);
            net::write(client.socket, net::buffer(piece(i)), ec);
          }
        }) {}
  // Joining may take up to one 50 ms sleep, since done_ is only checked between writes.
  ~Trickle() {
    done_ = true;
    thread_.join();
  }

 private:
  // Atomic because the destructor writes it while the thread reads it.
  std::atomic<bool> done_ = false;
  // Declared after done_, so done_ is already set to false when the thread starts reading it.
  std::thread thread_;
};

class LiveServerLimitsTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  std::filesystem::path file_ = dir_.write("match.dvw", "0123456789");
};

// A 20 KiB header field goes past the head limit, while an 8 KiB one gets through. Each protocol
// is tried both ways, and the refusal must still carry a Date.
TEST_F(LiveServerLimitsTest, OversizedHeadGets431OnBothProtocols) {
  RunningServer server(file_, {});
  const std::string huge = "X-Big: " + std::string(20 * 1024, 'a');
  for (bool http2 : {false, true}) {
    const auto got =
        test_support::fetch(server.url("live.dvw"), {.headers = {huge}, .http2 = http2});
    EXPECT_EQ(got.status, 431) << "h2=" << http2 << " " << got.error;
    EXPECT_TRUE(got.headers.contains("date")) << "h2=" << http2;
    const auto fine = test_support::fetch(
        server.url("live.dvw"),
        {.headers = {"X-Small: " + std::string(8 * 1024, 'a')}, .http2 = http2});
    EXPECT_EQ(fine.status, 200) << "h2=" << http2;
  }
}

TEST_F(LiveServerLimitsTest, MalformedHeadGets400AndClose) {
  RunningServer server(file_, {});
  RawClient client(server.port());
  client.send("GET /live.dvw HTTP/1.1\r\nBad Header\r\n\r\n");
  // A header line without a colon gets a 400. read_to_end only returns when the server closes, so
  // this test also shows that the connection is ended.
  EXPECT_EQ(client.read_to_end().substr(0, 12), "HTTP/1.1 400");
}

// Three connections: one whose head never ends and must be cut at the head deadline, one that
// never sends a byte, and one that is answered, kept alive and then closed at the idle time-out.
// None of them may hold the test for 5 s.
TEST_F(LiveServerLimitsTest, HeadDeadlineAndIdleTimeoutCloseSilentClients) {
  LiveServerLimits limits;
  limits.head_deadline = 200ms;
  limits.idle_timeout = 300ms;
  RunningServer server(file_, limits);

  RawClient slow_head(server.port());
  slow_head.send("GET /live.dvw HTTP/1.1\r\nHost: x\r\n");  // never finished
  RawClient silent(server.port());
  RawClient after_one(server.port());
  after_one.send("GET /live.dvw HTTP/1.1\r\nHost: x\r\n\r\n");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(slow_head.read_to_end(), "");
  EXPECT_EQ(silent.read_to_end(), "");
  const std::string answered = after_one.read_to_end();  // kept alive, then idle
  EXPECT_NE(answered.find("\r\n\r\n0123456789"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Each piece keeps the connection busy, so the 5 s idle time-out never runs out. Only the 300 ms
// deadlines can end these requests, and they must do so within 3 s.
TEST_F(LiveServerLimitsTest, RequestsTrickledInEndAtTheirDeadlines) {
  LiveServerLimits limits;
  limits.head_deadline = 300ms;
  limits.body_deadline = 300ms;
  limits.idle_timeout = 5s;
  RunningServer server(file_, limits);
  struct Case {
    const char* label;
    std::string first;  // sent at once
    std::string piece;  // then one piece every 50 ms, well within the idle time-out
  };
  const std::string preface(test_support::kPreface);
  const Case cases[] = {
      {"head", "GET /live.dvw HTTP/1.1\r\n", "X-Slow: y\r\n"},
      {"HTTP/2 preface", preface.substr(0, 1), "?"},  // each "?" stands for the next byte
      {"body", "POST /live.dvw HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "b"},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    client.send(c.first);
    Trickle trickle(client, [&](std::size_t i) {
      // In the preface case, piece i is byte i of the preface. The first byte is sent up front and
      // pieces start at 1, so the bytes arrive in order and wrap around after the last one. `c` is
      // captured by reference, which works because the Trickle is destroyed at the end of each
      // loop pass.
      return c.piece == "?" ? preface.substr(i % preface.size(), 1) : c.piece;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_to_end(), "") << c.label;  // ended without an answer
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.label;
  }
}

TEST_F(LiveServerLimitsTest, OversizedBodyGets413OnBothProtocolsAndRefusalsCarryADate) {
  LiveServerLimits limits;
  // Bodies of 5000 bytes go past this limit and are refused with a 413. Bodies of 900 bytes stay
  // under it and get the file.
  limits.body_limit = 1000;
  RunningServer server(file_, limits);
  for (bool http2 : {false, true}) {
    const auto big = test_support::fetch(
        server.url("live.dvw"), {.method = "POST", .body = std::string(5000, 'b'), .http2 = http2});
    EXPECT_EQ(big.status, 413) << "h2=" << http2 << " " << big.error;
    EXPECT_TRUE(big.headers.contains("date")) << "h2=" << http2;
    const auto fine = test_support::fetch(
        server.url("live.dvw"), {.method = "POST", .body = std::string(900, 'b'), .http2 = http2});
    EXPECT_EQ(fine.body, "0123456789") << "h2=" << http2 << " " << fine.error;
  }
  // A chunked body has no length up front: it is refused once it passes the limit.
  RawClient chunked(server.port());
  chunked.send("POST /live.dvw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  boost::system::error_code ec;
  // Each chunk carries 0x200 (512) bytes, so the second chunk brings the total to 1024, past the
  // limit of 1000. The loop stops early if the server has already hung up.
  const std::string chunk = "200\r\n" + std::string(0x200, 'c') + "\r\n";
  for (int i = 0; i < 3 && !ec; ++i) net::write(chunked.socket, net::buffer(chunk), ec);
  EXPECT_EQ(chunked.read_to_end().substr(0, 12), "HTTP/1.1 413");
}

TEST_F(LiveServerLimitsTest, ReaderThatStopsIsCutAfterTheWriteTimeout) {
  const std::size_t size = 16 * 1024 * 1024;
  const auto big = dir_.write("big.dvw", std::string(size, 'z'));
  LiveServerLimits limits;
  limits.write_timeout = 300ms;
  limits.idle_timeout = 3s;  // bounds the test if the cut never comes
  RunningServer server(big, limits);
  // The client reads nothing for 1.5 s, five times the write time-out, so the server stops making
  // progress on a 16 MiB answer. read_to_end then only gets what was buffered before the cut.
  RawClient client(server.port(), 4096);
  client.send("GET /live.dvw HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1500ms);
  const std::string got = client.read_to_end();
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_LT(got.size(), size);
}

TEST_F(LiveServerLimitsTest, SlowHealthyDownloadOutlivesTheWriteTimeout) {
  const auto big = dir_.write("big.dvw", std::string(512 * 1024, 'z'));
  LiveServerLimits limits;
  limits.write_timeout = 400ms;
  RunningServer server(big, limits);
  for (bool http2 : {false, true}) {
    const auto started = std::chrono::steady_clock::now();
    // At 256 KiB/s, 512 KiB takes about 2 s, many times the 400 ms time-out. The download still
    // finishes, because each write keeps making some progress.
    const auto got = test_support::fetch(
        server.url("live.dvw"),
        {.http2 = http2, .max_bytes_per_second = 256 * 1024, .receive_buffer = 8192});
    EXPECT_EQ(got.status, 200) << got.error;
    EXPECT_EQ(got.body.size(), 512u * 1024u) << "h2=" << http2;
    EXPECT_GT(std::chrono::steady_clock::now() - started, 1s);  // really slower than the timeout
  }
}

TEST_F(LiveServerLimitsTest, ManyIdleConnectionsDontKeepOthersWaiting) {
  RunningServer server(file_, {});
  std::vector<std::unique_ptr<RawClient>> idle;
  // Three hundred connections that never send a byte, under the default limits.
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(server.port()));
  for (bool http2 : {false, true}) {
    const auto got = test_support::fetch(server.url("live.dvw"), {.http2 = http2, .timeout = 5s});
    EXPECT_EQ(got.body, "0123456789") << got.error;
  }
}

using test_support::frame;
using test_support::Frame;
using test_support::frames_of;
using test_support::kPreface;
using test_support::word_at;

// HTTP/2 frame type codes.
constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7;

TEST_F(LiveServerLimitsTest, Http2RapidResetEndsTheConnectionOthersGoOn) {
  RunningServer server(file_, {});
  RawClient attacker(server.port());
  // GET, http, path "/" from the static table; then an immediate RST_STREAM (CANCEL).
  const std::string header_block = "\x82\x86\x84";
  std::string burst = std::string(kPreface) + frame(kSettings, 0, 0, "");
  // Streams 1, 3, …, 1999: one thousand streams, each opened and reset at once.
  for (std::uint32_t stream = 1; stream < 2 * 1000; stream += 2) {
    burst += frame(kHeaders, 0x4 | 0x1, stream, header_block);
    burst += frame(kRstStream, 0, stream, std::string("\0\0\0\x08", 4));
  }
  boost::system::error_code ec;
  net::write(attacker.socket, net::buffer(burst), ec);  // may fail once the server hangs up
  const auto frames = frames_of(attacker.read_to_end());

  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().type, kSettings);
  bool saw_streams = false, saw_header_list = false;
  // Each setting is six bytes: a two-byte identifier followed by a four-byte value. The bound
  // stops at the last whole entry.
  for (std::size_t at = 0; at + 6 <= frames.front().payload.size(); at += 6) {
    const auto id = (static_cast<std::uint8_t>(frames.front().payload[at]) << 8) |
                    static_cast<std::uint8_t>(frames.front().payload[at + 1]);
    const auto value = word_at(frames.front().payload, at + 2);
    // Identifier 3 is the stream cap and 6 is the header-list limit. If an identifier appears
    // twice, its last entry decides.
    if (id == 3) saw_streams = value == 100;
    if (id == 6) saw_header_list = value == 16 * 1024;
  }
  EXPECT_TRUE(saw_streams);
  EXPECT_TRUE(saw_header_list);
  const auto goaway =
      std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == kGoaway; });
  ASSERT_NE(goaway, frames.end());
  // The error code follows the four-byte last-stream-id in the GOAWAY payload.
  EXPECT_EQ(word_at(goaway->payload, 4), 0xbu);  // ENHANCE_YOUR_CALM: our counter ended it

  // A new connection after the burst is still served.
  const auto got = test_support::fetch(server.url("live.dvw"), {.http2 = true});
  EXPECT_EQ(got.body, "0123456789") << got.error;
}

TEST_F(LiveServerLimitsTest, Http2BodyTrickledInIsResetAtTheBodyDeadline) {
  LiveServerLimits limits;
  limits.body_deadline = 300ms;
  limits.idle_timeout = 5s;
  RunningServer server(file_, limits);
  RawClient client(server.port());
  // POST, http, path "/" from the static table, authority "127.0.0.1"; the body never ends.
  client.send(std::string(kPreface) + frame(kSettings, 0, 0, "") +
              frame(kHeaders, 0x4, 1, std::string("\x83\x86\x84\x41\x09") + "127.0.0.1"));
  Trickle trickle(client, [](std::size_t) { return frame(kData, 0, 1, "b"); });
  std::string received;
  const bool reset = test_support::wait_for(
      [&] {
        char chunk[4096];
        boost::system::error_code ec;
        // Only reads what is already there, so the predicate never blocks wait_for.
        if (client.socket.available(ec) > 0) {
          received.append(chunk, client.socket.read_some(net::buffer(chunk), ec));
        }
        const auto frames = frames_of(received);
        return std::any_of(frames.begin(), frames.end(), [](const Frame& f) {
          return f.type == kRstStream && f.stream == 1 && word_at(f.payload, 0) == 0x8;  // CANCEL
        });
      },
      3s);
  EXPECT_TRUE(reset);
}

// Descriptors this process has open now.
std::size_t open_descriptors() {
  std::size_t count = 0;
  // The iterator's own open directory shows up too, in `base` as in every later count, so it
  // cancels out.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(LiveServerLimitsTest, ConnectionsAreCappedAtAShareOfTheOpenFileLimit) {
  // The clients live in this process too: the limit must leave them room beside the cap.
  if (!test_support::lower_open_file_limit(320)) GTEST_SKIP() << "hard open-file limit below 320";
  const std::size_t base = open_descriptors();
  RunningServer server(file_, {});  // a quarter of 320: 80 connections

  // Plain sockets: a RawClient's own io_context would take descriptors of its own.
  std::vector<UniqueFd> idle;
  // 160 connections, twice the cap of 80.
  for (int i = 0; i < 160; ++i) idle.push_back(connected_socket(server.port()));
  for (bool http2 : {false, true}) {
    const auto got = test_support::fetch(server.url("live.dvw"), {.http2 = http2, .timeout = 5s});
    EXPECT_EQ(got.body, "0123456789") << "h2=" << http2 << " " << got.error;
  }
  // The oldest idle ones made room for the newer ones, long before any idle time-out.
  pollfd closed{idle.front().get(), POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 5000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(idle.front().get(), &byte, 1, 0), 0);
  const std::string_view request = "GET /live.dvw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The newest connection still holds a slot and is answered. It asks for close, so the loop below
  // ends when the answer is complete.
  ASSERT_EQ(::send(idle.back().get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(idle.back().get(), chunk, sizeof chunk, 0)) > 0;) {
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_NE(answer.find("\r\n\r\n0123456789"), std::string::npos);
  // The bound allows the test's 160 sockets, up to 80 of the server's connections, and eight more.
  EXPECT_TRUE(test_support::wait_for([&] { return open_descriptors() <= base + 160 + 80 + 8; }))
      << open_descriptors() - base << " descriptors besides those of the test";
}

}  // namespace
