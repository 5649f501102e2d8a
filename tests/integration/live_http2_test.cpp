// HTTP/2 transfers of the sharing server as one real client sees them on one connection: many
// streams under small flow-control windows, a file that changes during a reply, a reader that
// stops, and the drain at stop.
#include <gtest/gtest.h>
#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "file_changes.h"
#include "h2_client.h"
#include "live_server_fixture.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using test_support::H2Client;
using test_support::H2ClientOptions;
using test_support::RunningServer;

// Bytes that differ at every offset, so a slice from the wrong place never matches.
std::string file_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::string bytes(std::filesystem::file_size(path), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

class LiveHttp2Test : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
};

TEST_F(LiveHttp2Test, ManyStreamsUnderSmallWindowsGetWholeSlices) {
  const std::string content = file_bytes(300 * 1024);
  RunningServer server(dir_.write("big.dvw", content), {});
  // Windows that fit no whole frame and that no frame size divides.
  H2Client client(server.port(), {.stream_window = 5000, .connection_window = 21000});

  struct Case {
    std::string range;  // empty: the whole file
    unsigned status;
    std::size_t first, size;
  };
  const std::vector<Case> cases = {
      {"", 200, 0, content.size()},
      {"bytes=0-0", 206, 0, 1},
      {"bytes=1000-", 206, 1000, content.size() - 1000},
      {"bytes=-70000", 206, content.size() - 70000, 70000},
      {"bytes=123-200000", 206, 123, 200000 - 123 + 1},
  };
  std::vector<std::pair<std::int32_t, const Case*>> opened;
  for (int copy = 0; copy < 6; ++copy) {
    for (const Case& c : cases) {
      std::vector<std::pair<std::string, std::string>> fields;
      if (!c.range.empty()) fields.emplace_back("range", c.range);
      opened.emplace_back(client.get("/live.dvw", fields), &c);
    }
  }
  ASSERT_TRUE(client.run(20s));
  for (const auto& [id, c] : opened) {
    const auto& got = client.stream(id);
    EXPECT_EQ(got.error_code, 0u) << c->range;
    EXPECT_EQ(got.status, c->status) << c->range;
    EXPECT_EQ(got.headers.at("content-length"), std::to_string(c->size)) << c->range;
    EXPECT_TRUE(got.body == content.substr(c->first, c->size))
        << c->range << ": " << got.body.size() << " bytes";
  }
}

TEST_F(LiveHttp2Test, FileChangedDuringAReplyIsSentAsOneVersionOrCutShort) {
  // Files up to 256 KiB are read whole at open; larger ones are read as they are sent.
  local_share::LiveServerLimits limits;
  limits.in_memory_limit = 256 * 1024;
  for (const std::size_t size : {std::size_t{200 * 1024}, std::size_t{1024 * 1024}}) {
    const bool in_memory = size <= limits.in_memory_limit;
    for (const auto& change : test_support::file_changes()) {
      const std::string label = std::string(change.label) + (in_memory ? " small" : " large");
      const std::string content = file_bytes(size);
      const auto path =
          dir_.write(std::string(change.label) + std::to_string(size) + ".dvw", content);
      RunningServer server(path, limits);
      H2Client client(server.port());
      const auto id = client.get("/live.dvw");
      // The server can't get further than the first window while it is held.
      client.hold_window(true);
      ASSERT_TRUE(client.run_until([&] { return !client.stream(id).body.empty(); })) << label;
      change.apply(path, size);
      client.hold_window(false);
      ASSERT_TRUE(client.run()) << label;

      const auto& got = client.stream(id);
      EXPECT_EQ(got.headers.at("content-length"), std::to_string(size)) << label;
      if (in_memory || !change.changes_the_open_file) {
        EXPECT_EQ(got.error_code, 0u) << label;
        EXPECT_TRUE(got.body == content) << label << ": " << got.body.size() << " bytes";
      } else {
        // Never the whole length: the client sees the transfer fail.
        EXPECT_EQ(got.error_code, std::uint32_t{NGHTTP2_INTERNAL_ERROR}) << label;
        EXPECT_LT(got.body.size(), size) << label;
      }

      // Only that stream ended: the connection answers from the file as it is now.
      const auto again = client.get("/live.dvw");
      ASSERT_TRUE(client.run()) << label;
      EXPECT_EQ(client.stream(again).error_code, 0u) << label;
      if (std::filesystem::exists(path)) {
        EXPECT_TRUE(client.stream(again).body == read_file(path)) << label;
      } else {
        EXPECT_EQ(client.stream(again).status, 404u) << label;
      }
    }
  }
}

TEST_F(LiveHttp2Test, StalledReaderIsCutAfterTheWriteTimeout) {
  const std::string content = file_bytes(32 * 1024 * 1024);
  local_share::LiveServerLimits limits;
  limits.write_timeout = 250ms;
  RunningServer server(dir_.write("big.dvw", content), limits);
  // Windows open wide: only the socket holds the server back.
  H2Client client(
      server.port(),
      {.stream_window = (1u << 31) - 1, .connection_window = (1 << 30), .receive_buffer = 8192});
  const auto id = client.get("/live.dvw");
  ASSERT_TRUE(client.run_until([&] { return !client.stream(id).body.empty(); }));

  std::this_thread::sleep_for(1500ms);  // not reading, for several write time-outs
  EXPECT_FALSE(client.run(20s));
  EXPECT_TRUE(client.connection_ended());
  EXPECT_FALSE(client.stream(id).closed);
  EXPECT_LT(client.stream(id).body.size(), content.size());
}

TEST_F(LiveHttp2Test, StopSendsGoawayAndLetsTheOpenStreamFinish) {
  const std::string content = file_bytes(1024 * 1024);
  RunningServer server(dir_.write("big.dvw", content), {});
  H2Client client(server.port());
  const auto id = client.get("/live.dvw");
  client.hold_window(true);
  ASSERT_TRUE(client.run_until([&] { return !client.stream(id).body.empty(); }));

  server.stop();
  ASSERT_TRUE(client.run_until([&] { return client.goaway_received(); }));
  EXPECT_FALSE(client.stream(id).closed);
  client.hold_window(false);
  ASSERT_TRUE(client.run());
  EXPECT_EQ(client.stream(id).error_code, 0u);
  EXPECT_TRUE(client.stream(id).body == content);

  // With no stream left the server closes the connection and ends.
  EXPECT_FALSE(client.run_until([] { return false; }, 5s));
  EXPECT_TRUE(client.connection_ended());
  EXPECT_TRUE(test_support::wait_for([&] { return server.ended(); }));
}

// Exchanges frames with a PING every 50 ms, as a peer that keeps its streams stalled would,
// until `done` holds or `timeout` has passed.
bool ping_until(H2Client& client, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    client.ping();
    client.run_until([] { return false; }, 50ms);
  }
  return true;
}

local_share::LiveServerLimits short_time_outs() {
  local_share::LiveServerLimits limits;
  limits.write_timeout = 300ms;
  limits.idle_timeout = 1s;
  return limits;
}

// One stream whose answer waits on a window the client keeps closed.
struct StalledStream {
  explicit StalledStream(const std::filesystem::path& file)
      : server(file, short_time_outs()), client(server.port()), id(client.get("/live.dvw")) {
    client.hold_window(true);
    EXPECT_TRUE(client.run_until([&] { return !client.stream(id).body.empty(); }));
  }
  RunningServer server;
  H2Client client;
  std::int32_t id;
};

TEST_F(LiveHttp2Test, StreamOnAClosedWindowIsResetAndPingsKeepNoConnectionOpen) {
  // Before the request: the stream's last DATA frame, from which its stall counts, comes later.
  const auto started = std::chrono::steady_clock::now();
  StalledStream stalled_stream(dir_.write("big.dvw", file_bytes(1024 * 1024)));
  auto& client = stalled_stream.client;
  const auto stalled = stalled_stream.id;
  ASSERT_TRUE(ping_until(
      client, [&] { return client.stream(stalled).closed; }, 5s));
  EXPECT_EQ(client.stream(stalled).error_code, std::uint32_t{NGHTTP2_CANCEL});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  // With no stream left the idle time-out runs, and PINGs don't renew it.
  EXPECT_TRUE(ping_until(
      client, [&] { return client.connection_ended(); }, 5s));
}

TEST_F(LiveHttp2Test, DrainOfAStoppedServerEndsWhateverKeepsAStreamBusy) {
  local_share::LiveServerLimits limits;
  limits.write_timeout = 300ms;
  limits.idle_timeout = 1s;
  RunningServer server(dir_.write("big.dvw", file_bytes(1024 * 1024)), limits);
  H2Client client(server.port());
  const auto stalled = client.get("/live.dvw");
  client.hold_window(true);
  ASSERT_TRUE(client.run_until([&] { return !client.stream(stalled).body.empty(); }));

  server.stop();
  EXPECT_TRUE(ping_until(
      client, [&] { return server.ended(); }, 5s));
  EXPECT_TRUE(client.stream(stalled).closed);
}

// Bytes malloc hands out now (all arenas, mapped blocks included); 0 when a sanitizer's
// allocator stands in for it.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST_F(LiveHttp2Test, IdleConnectionsGiveTheirOutputRoomBack) {
  if (heap_in_use() == 0) GTEST_SKIP() << "no glibc heap figures under this allocator";
  RunningServer server(dir_.write("big.dvw", file_bytes(1024 * 1024)), {});
  constexpr std::size_t kConnections = 64;
  const auto download = [&] {
    auto client = std::make_unique<H2Client>(
        server.port(), H2ClientOptions{.stream_window = 1 << 20, .keep_bodies = false});
    const auto id = client->get("/live.dvw");
    EXPECT_TRUE(client->run());
    EXPECT_EQ(client->stream(id).received, 1024u * 1024u);
    return client;
  };
  download();  // the server's copy of the file is made and kept from here on
  const std::size_t before = heap_in_use();
  std::vector<std::unique_ptr<H2Client>> clients;
  for (std::size_t i = 0; i < kConnections; ++i) clients.push_back(download());
  // Each idle connection, both ends together, holds its sessions and small buffers (about
  // 70 KiB); an output room kept from the transfer would add 128 KiB.
  EXPECT_TRUE(test_support::wait_for(
      [&] { return heap_in_use() < before + kConnections * 112 * 1024; }, 2s))
      << (heap_in_use() - before) / kConnections << " bytes per connection";
}

}  // namespace
