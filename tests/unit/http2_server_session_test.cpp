// The nghttp2 glue on its own, bytes in and bytes out: however wide the peer opens its
// windows, each collect_output stays near its budget, and the body still arrives whole; and
// what counts as progress of a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "h2_frames.h"
#include "platform/http2/server_session.h"

namespace {

using test_support::frame;
using test_support::word;

constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kWindowUpdate = 8;

TEST(Http2ServerSession, OutputStaysNearTheBudgetUnderWideWindows) {
  constexpr std::uint64_t kBody = 4 * 1024 * 1024;
  constexpr std::size_t kBudget = 64 * 1024;
  constexpr std::size_t kLargestFrame = 9 + 16384;
  const auto byte_at = [](std::uint64_t offset) { return static_cast<char>(offset % 251); };
  std::optional<http2::ServerSession> session;
  session.emplace(http2::SessionLimits{}, [&](std::int32_t stream, const http2::Request&) {
    http2::BodySource body;
    body.length = kBody;
    body.read = [&](std::uint64_t offset, std::span<std::uint8_t> into) {
      for (auto& b : into) b = static_cast<std::uint8_t>(byte_at(offset++));
      return true;
    };
    session->respond(stream, {200, {}}, std::move(body));
  });

  // The widest stream and connection windows, then GET / with authority "x".
  const std::string input = std::string(test_support::kPreface) +
                            frame(kSettings, 0, 0, std::string("\0\x04", 2) + word(0x7fffffff)) +
                            frame(kWindowUpdate, 0, 0, word(0x7fffffff - 65535)) +
                            frame(kHeaders, 0x5, 1, "\x82\x86\x84\x41\x01x");
  ASSERT_TRUE(
      session->receive({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}));

  std::string sent;
  http2::OutputBuffer out;
  do {
    out.clear();
    ASSERT_TRUE(session->collect_output(out, kBudget));
    EXPECT_LE(out.size(), kBudget + kLargestFrame);
    sent.append(reinterpret_cast<const char*>(out.data()), out.size());
  } while (!out.empty() && sent.size() < 2 * kBody);

  std::string body;
  bool ended = false;
  for (const auto& f : test_support::frames_of(sent)) {
    if (f.type != kData || f.stream != 1) continue;
    body += f.payload;
    ended = (f.flags & 0x1) != 0;
  }
  EXPECT_TRUE(ended);
  ASSERT_EQ(body.size(), kBody);
  for (std::uint64_t i = 0; i < kBody; ++i) {
    ASSERT_EQ(body[i], byte_at(i)) << "at " << i;
  }
}

// Only request body bytes and answer DATA move a connection on: request heads, asked again
// and again while the window stays shut, and answer heads don't.
TEST(Http2ServerSession, ProgressIsBodyBytesOnly) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  auto now = start;
  std::optional<http2::ServerSession> session;
  session.emplace(
      http2::SessionLimits{},
      [&](std::int32_t stream, const http2::Request&) {
        http2::BodySource body;
        body.length = 10;
        body.read = [](std::uint64_t, std::span<std::uint8_t> into) {
          std::fill(into.begin(), into.end(), std::uint8_t{'b'});
          return true;
        };
        session->respond(stream, {200, {}}, std::move(body));
      },
      [&] { return now; });
  const auto feed = [&](const std::string& bytes) {
    ASSERT_TRUE(
        session->receive({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    http2::OutputBuffer out;
    ASSERT_TRUE(session->collect_output(out, 64 * 1024));
  };
  const auto get = [](std::uint32_t stream) {
    return frame(kHeaders, 0x5, stream, "\x82\x86\x84\x41\x01x");
  };

  // No stream window at all: every answer stops after its head.
  now += 1s;
  feed(std::string(test_support::kPreface) +
       frame(kSettings, 0, 0, std::string("\0\x04", 2) + word(0)) + get(1));
  now += 1s;
  feed(get(3));
  EXPECT_EQ(session->open_streams(), 2u);
  EXPECT_EQ(session->last_progress(), start);

  now += 1s;
  feed(frame(kWindowUpdate, 0, 1, word(10)));  // the first answer's body goes out
  EXPECT_EQ(session->last_progress(), start + 3s);

  now += 1s;
  feed(frame(kHeaders, 0x4, 5, "\x83\x86\x84\x41\x01x"));  // a POST whose body follows
  EXPECT_EQ(session->last_progress(), start + 3s);
  now += 1s;
  feed(frame(kData, 0, 5, "body"));
  EXPECT_EQ(session->last_progress(), start + 5s);
}

}  // namespace
