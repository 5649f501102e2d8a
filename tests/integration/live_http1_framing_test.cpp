// How the sharing server's HTTP/1.1 reader frames requests: what it refuses (and that it then
// closes), and that no head, chunk line or trailer section it buffers grows without bound.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "live_server_fixture.h"
#include "local_share/live_file.h"
#include "temp_dir.h"

namespace {

using local_share::UniqueFd;
using test_support::RunningServer;
using namespace std::chrono_literals;

// A blocking socket connected to 127.0.0.1:`port` whose sends give up after 5 s.
UniqueFd connected(std::uint16_t port) {
  UniqueFd fd = test_support::connected_socket(port);
  const timeval send_timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  return fd;
}

// Sends all of `bytes`; false once the peer has gone (or the send timed out).
bool send_all(const UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Received {
  std::string bytes;
  bool closed = false;  // the server ended the connection (within 5 s of quiet)
};

// What arrives until the server ends the connection, or until 5 s pass without a byte.
Received receive_until_closed(const UniqueFd& fd) {
  Received got;
  char chunk[4096];
  for (;;) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return got;
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      got.closed = true;
      return got;
    }
    got.bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

// The status code of the first answer in `bytes`, or "none".
std::string status_of(const std::string& bytes) {
  if (bytes.size() < 12 || bytes.compare(0, 7, "HTTP/1.") != 0) return "none";
  return bytes.substr(9, 3);
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size())
    ++count;
  return count;
}

class LiveHttp1Framing : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  std::filesystem::path file_ = dir_.write("match.dvw", "0123456789");
};

TEST_F(LiveHttp1Framing, RefusedFramingIsAnsweredOnceAndTheConnectionCloses) {
  local_share::LiveServerLimits limits;
  limits.idle_timeout = 2s;  // a connection kept open wrongly still ends the case
  RunningServer server(file_, limits);
  // Each case is followed by a request that must never be answered: the connection ends with
  // the first answer.
  const std::string next = "GET /live.dvw HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /live.dvw HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  std::string many_small_chunks;
  while (many_small_chunks.size() < 1024 * 1024 + 6) many_small_chunks += "1\r\nx\r\n";
  struct Case {
    const char* label;
    std::string sent;
    const char* status;  // of the one answer
    std::string then{};  // sent a moment later, once the server has read the first part
  };
  const std::vector<Case> cases = {
      {"coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n", "400"},
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n", "400"},
      {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", "400"},
      {"identity", post + "Transfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nx", "400"},
      {"length and chunked",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      // The head limit (16 KiB) holds for the request line and the fields together.
      {"head past the limit in all",
       "GET /live.dvw?" + std::string(10 * 1024, 'q') + " HTTP/1.1\r\nHost: x\r\n", "431",
       "X-Field: " + std::string(10 * 1024, 'v') + "\r\n\r\n"},
      {"no Host", "GET /live.dvw HTTP/1.1\r\n\r\n", "400"},
      {"two Host", "GET /live.dvw HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"two Host in 1.0", "GET /live.dvw HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"bare LF after the size", chunked + "3\nabc\r\n0\r\n\r\n", "400"},
      {"bare LF after the data", chunked + "3\r\nabc\n0\r\n\r\n", "400"},
      {"space before the size", chunked + " 3\r\nabc\r\n0\r\n\r\n", "400"},
      {"size not hex", chunked + "x\r\nabc\r\n0\r\n\r\n", "400"},
      // Chunk framing counts against the body limit (1 MiB) as well as the data.
      {"framing past the body limit", chunked + many_small_chunks + "0\r\n\r\n", "413"},
      // What the reader accepts, to show the refusals are no accident.
      {"chunked last",
       post + "Transfer-Encoding: gzip, Chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "200"},
      {"1.0 without Host", "GET /live.dvw HTTP/1.0\r\n\r\n", "200"},
      // An HTTP/1.0 request with a coding is answered, but its connection ends there.
      {"1.0 with a coding",
       "POST /live.dvw HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "200"},
  };
  for (const Case& c : cases) {
    const UniqueFd client = connected(server.port());
    if (c.then.empty()) {
      send_all(client, c.sent + next);
    } else {
      send_all(client, c.sent);
      std::this_thread::sleep_for(100ms);
      send_all(client, c.then + next);
    }
    const Received got = receive_until_closed(client);
    EXPECT_EQ(status_of(got.bytes), c.status) << c.label << ": " << got.bytes;
    EXPECT_EQ(count_of(got.bytes, "HTTP/1."), 1u) << c.label << ": " << got.bytes;
    EXPECT_TRUE(got.closed) << c.label;
  }
}

// Writes `first` and then `filler` again and again until the server hangs up, at most
// `most` bytes in all; how many went out, and what the server answered.
struct Flood {
  std::size_t sent = 0;
  Received answer;
};
Flood flood(std::uint16_t port, const std::string& first, const std::string& filler,
            std::size_t most) {
  Flood result;
  const UniqueFd client = connected(port);
  if (!send_all(client, first)) return result;
  result.sent = first.size();
  while (result.sent < most && send_all(client, filler)) result.sent += filler.size();
  ::shutdown(client.get(), SHUT_WR);
  result.answer = receive_until_closed(client);
  return result;
}

TEST_F(LiveHttp1Framing, NoLineTheReaderBuffersGrowsPastItsCap) {
  RunningServer server(file_, {});
  // The kernel's buffers on both sides of a loopback connection hold a few MiB at most.
  constexpr std::size_t kMost = 64 * 1024 * 1024;
  constexpr std::size_t kBound = 24 * 1024 * 1024;
  const std::string chunked =
      "POST /live.dvw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* label;
    std::string first;
    std::string filler;  // repeated without end
    const char* status;
  };
  const std::vector<Case> cases = {
      {"head of many fields", "GET /live.dvw HTTP/1.1\r\nHost: x\r\n",
       "X-Field: " + std::string(90, 'v') + "\r\n", "431"},
      {"one endless field",
       "GET /live.dvw HTTP/1.1\r\nHost: x\r\nX-Field: ", std::string(4096, 'v'), "431"},
      {"chunk line", chunked + "5", std::string(4096, '0'), "400"},
      {"chunk extension", chunked + "5;name=", std::string(4096, 'v'), "400"},
      {"trailer section", chunked + "3\r\nabc\r\n0\r\n",
       "X-Trailer: " + std::string(90, 'v') + "\r\n", "400"},
  };
  for (const Case& c : cases) {
    std::string filler;
    while (filler.size() < 64 * 1024) filler += c.filler;
    const Flood got = flood(server.port(), c.first, filler, kMost);
    EXPECT_LT(got.sent, kBound) << c.label;
    EXPECT_EQ(status_of(got.answer.bytes), c.status)
        << c.label << ": " << got.answer.bytes.substr(0, 40);
    EXPECT_TRUE(got.answer.closed) << c.label;
  }
}

}  // namespace
