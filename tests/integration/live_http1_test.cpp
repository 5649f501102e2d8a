// HTTP/1.1 exchanges with the sharing server byte for byte: versions and keep-alive,
// pipelining, discarded request bodies, 100-continue, HEAD and ranges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "live_server_fixture.h"
#include "temp_dir.h"

namespace {

using test_support::RawClient;
using test_support::RunningServer;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view kFileHead =
    "Content-Type: application/octet-stream\r\n"
    "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Accept-Ranges: bytes\r\n";

std::string ok(std::string_view version, std::string_view extra = "") {
  return std::string(version) + " 200 OK\r\n" + std::string(kFileHead) +
         "Content-Length: 10\r\n" + std::string(extra) + "\r\n0123456789";
}

class LiveHttp1 : public ::testing::Test {
 protected:
  LiveHttp1() {
    const timespec times[2] = {{784111777, 0}, {784111777, 0}};
    ::utimensat(AT_FDCWD, file_.c_str(), times, 0);
  }
  test_support::TempDir dir_;
  std::filesystem::path file_ = dir_.write("match.dvw", "0123456789");
};

TEST_F(LiveHttp1, ExchangesEndOrGoOnAsTheClientAsks) {
  RunningServer server(file_, {});
  struct Case {
    std::string_view name;
    std::string sent;      // all requests, at once
    std::string expected;  // everything until the server closes
  };
  const std::string close_after = "GET /live.dvw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"1.0 closes", "GET /live.dvw HTTP/1.0\r\n\r\n", ok("HTTP/1.0")},
      {"1.0 keep-alive",
       "GET /live.dvw HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n",
       ok("HTTP/1.0", "Connection: keep-alive\r\n") + "HTTP/1.0 404 Not Found\r\n"
                                                      "Content-Length: 0\r\n\r\n"},
      {"1.1 pipelined", "GET /live.dvw HTTP/1.1\r\nHost: x\r\n\r\n" + close_after,
       ok("HTTP/1.1") + ok("HTTP/1.1", "Connection: close\r\n")},
      {"body dropped",
       "POST /live.dvw HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde" + close_after,
       ok("HTTP/1.1") + ok("HTTP/1.1", "Connection: close\r\n")},
      {"chunked body dropped",
       "PUT /live.dvw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n" +
           close_after,
       ok("HTTP/1.1") + ok("HTTP/1.1", "Connection: close\r\n")},
      {"head", "HEAD /live.dvw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + std::string(kFileHead) +
           "Content-Length: 10\r\nConnection: close\r\n\r\n"},
      {"range", "GET /live.dvw HTTP/1.1\r\nRange: bytes=2-4\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\n" + std::string(kFileHead) +
           "Content-Range: bytes 2-4/10\r\nContent-Length: 3\r\nConnection: close\r\n\r\n234"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.sent);
    EXPECT_EQ(client.read_to_end(), c.expected) << c.name;
  }
}

TEST_F(LiveHttp1, ContinueIsSentBeforeTheBodyIsRead) {
  RunningServer server(file_, {});
  RawClient client(server.port());
  client.send(
      "POST /live.dvw HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\n");
  const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(client.read_exactly(go_on.size()), go_on);
  client.send("body");
  EXPECT_EQ(client.read_to_end(), ok("HTTP/1.1", "Connection: close\r\n"));
}

}  // namespace
