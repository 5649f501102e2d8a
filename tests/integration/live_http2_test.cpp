// HTTP/2 transfers of the sharing server as one real client sees them on one connection: many
// streams under small flow-control windows, a file that changes during a reply, a reader that
// stops, and the drain at stop.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "h2_client.h"
#include "live_server_fixture.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using test_support::H2Client;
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
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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

TEST_F(LiveHttp2Test, FileChangedDuringAReplyNeverSendsOtherBytes) {
  struct Change {
    const char* label;
    std::function<void(const std::filesystem::path&)> apply;
    bool resets;  // the reply can't be completed from the file as it is now
  };
  const std::vector<Change> changes = {
      {"grows",
       [](const std::filesystem::path& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << std::string(100 * 1024, 'g');
       },
       false},
      {"shrinks",
       [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 100 * 1024); },
       true},
      {"emptied", [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 0); },
       true},
  };
  const std::string content = file_bytes(2 * 1024 * 1024);
  for (const Change& change : changes) {
    const auto path = dir_.write(std::string(change.label) + ".dvw", content);
    RunningServer server(path, {});
    H2Client client(server.port());
    const auto id = client.get("/live.dvw");
    // The server can't get further than the first window while it is held.
    client.hold_window(true);
    ASSERT_TRUE(client.run_until([&] { return !client.stream(id).body.empty(); }));
    change.apply(path);
    client.hold_window(false);
    ASSERT_TRUE(client.run()) << change.label;

    const auto& got = client.stream(id);
    const std::string now = read_file(path);
    EXPECT_EQ(got.headers.at("content-length"), std::to_string(content.size())) << change.label;
    if (change.resets) {
      // Nothing past what the file holds now, but for the window sent before the change.
      EXPECT_EQ(got.error_code, std::uint32_t{NGHTTP2_INTERNAL_ERROR}) << change.label;
      EXPECT_LE(got.body.size(), std::max<std::size_t>(now.size(), 65535)) << change.label;
    } else {
      EXPECT_EQ(got.error_code, 0u) << change.label;
      EXPECT_EQ(got.body.size(), content.size()) << change.label;
    }
    EXPECT_TRUE(got.body == content.substr(0, got.body.size())) << change.label;

    // Only that stream ended: the connection answers from the file as it is now.
    const auto again = client.get("/live.dvw");
    ASSERT_TRUE(client.run()) << change.label;
    EXPECT_EQ(client.stream(again).error_code, 0u) << change.label;
    EXPECT_TRUE(client.stream(again).body == now) << change.label;
  }
}

TEST_F(LiveHttp2Test, StalledReaderIsCutAfterTheWriteTimeout) {
  const std::string content = file_bytes(32 * 1024 * 1024);
  glentfile::LiveServerLimits limits;
  limits.write_timeout = 250ms;
  RunningServer server(dir_.write("big.dvw", content), limits);
  // Windows open wide: only the socket holds the server back.
  H2Client client(server.port(), {.stream_window = (1u << 31) - 1,
                                  .connection_window = (1 << 30),
                                  .receive_buffer = 8192});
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

}  // namespace
