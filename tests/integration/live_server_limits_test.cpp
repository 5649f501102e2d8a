// The sharing server's defences on an ephemeral loopback port: header limits, the head
// deadline, idle and per-write time-outs, many idle connections, HTTP/2 settings and the
// rapid-reset guard.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "glentfile/live_server.h"
#include "h2_frames.h"
#include "http_fetch.h"
#include "live_server_fixture.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace {

using namespace glentfile;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using test_support::RawClient;
using test_support::RunningServer;

class LiveServerLimitsTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  std::filesystem::path file_ = dir_.write("match.dvw", "0123456789");
};

TEST_F(LiveServerLimitsTest, OversizedHeadGets431OnBothProtocols) {
  RunningServer server(file_, {});
  const std::string huge = "X-Big: " + std::string(20 * 1024, 'a');
  for (bool http2 : {false, true}) {
    const auto got =
        test_support::fetch(server.url("live.dvw"), {.headers = {huge}, .http2 = http2});
    EXPECT_EQ(got.status, 431) << "h2=" << http2 << " " << got.error;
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
  EXPECT_EQ(client.read_to_end().substr(0, 12), "HTTP/1.1 400");
}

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

TEST_F(LiveServerLimitsTest, HeadTrickledInEndsAtTheHeadDeadline) {
  LiveServerLimits limits;
  limits.head_deadline = 300ms;
  limits.idle_timeout = 5s;
  RunningServer server(file_, limits);
  RawClient client(server.port());
  client.send("GET /live.dvw HTTP/1.1\r\n");
  std::atomic<bool> done = false;
  // Every piece comes well within the idle time-out; only the head deadline can end it.
  std::thread trickle([&] {
    boost::system::error_code ec;
    for (int i = 0; i < 100 && !done && !ec; ++i) {
      std::this_thread::sleep_for(50ms);
      net::write(client.socket, net::buffer("X-Slow: y\r\n", 11), ec);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  done = true;
  trickle.join();
}

TEST_F(LiveServerLimitsTest, ReaderThatStopsIsCutAfterTheWriteTimeout) {
  const std::size_t size = 16 * 1024 * 1024;
  const auto big = dir_.write("big.dvw", std::string(size, 'z'));
  LiveServerLimits limits;
  limits.write_timeout = 300ms;
  limits.idle_timeout = 3s;  // bounds the test if the cut never comes
  RunningServer server(big, limits);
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
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(server.port()));
  for (bool http2 : {false, true}) {
    const auto got = test_support::fetch(server.url("live.dvw"), {.http2 = http2, .timeout = 5s});
    EXPECT_EQ(got.body, "0123456789") << got.error;
  }
}

using test_support::frame;
using test_support::frames_of;
using test_support::kPreface;
using test_support::word_at;
using test_support::Frame;

constexpr std::uint8_t kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7;

TEST_F(LiveServerLimitsTest, Http2RapidResetEndsTheConnectionOthersGoOn) {
  RunningServer server(file_, {});
  RawClient attacker(server.port());
  // GET, http, path "/" from the static table; then an immediate RST_STREAM (CANCEL).
  const std::string header_block = "\x82\x86\x84";
  std::string burst = std::string(kPreface) + frame(kSettings, 0, 0, "");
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
  for (std::size_t at = 0; at + 6 <= frames.front().payload.size(); at += 6) {
    const auto id = (static_cast<std::uint8_t>(frames.front().payload[at]) << 8) |
                    static_cast<std::uint8_t>(frames.front().payload[at + 1]);
    const auto value = word_at(frames.front().payload, at + 2);
    if (id == 3) saw_streams = value == 100;
    if (id == 6) saw_header_list = value == 16 * 1024;
  }
  EXPECT_TRUE(saw_streams);
  EXPECT_TRUE(saw_header_list);
  const auto goaway =
      std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == kGoaway; });
  ASSERT_NE(goaway, frames.end());
  EXPECT_EQ(word_at(goaway->payload, 4), 0xbu);  // ENHANCE_YOUR_CALM: our counter ended it

  const auto got = test_support::fetch(server.url("live.dvw"), {.http2 = true});
  EXPECT_EQ(got.body, "0123456789") << got.error;
}

}  // namespace
