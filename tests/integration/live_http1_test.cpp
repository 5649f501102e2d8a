// HTTP/1.1 exchanges with the sharing server byte for byte: versions and keep-alive,
// pipelining, discarded request bodies, 100-continue, HEAD and ranges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "local_share/live_reply.h"

#include "file_changes.h"
#include "http_fetch.h"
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

// Builds the whole expected 200 answer to a GET of the ten-byte test file: status line in the
// given version, the fixed file headers, a masked Date, Content-Length 10, then `extra`, which
// must end each of its lines in CRLF, the blank line and the body. For example, ok("HTTP/1.1",
// "Connection: close\r\n") ends "Content-Length: 10\r\nConnection: close\r\n\r\n0123456789".
std::string ok(std::string_view version, std::string_view extra = "") {
  return std::string(version) + " 200 OK\r\n" + std::string(kFileHead) +
         "Date: *\r\nContent-Length: 10\r\n" + std::string(extra) + "\r\n0123456789";
}

// The answers with each Date value checked against the clock and then replaced by "*".
std::string dates_masked(std::string answers) {
  // Whole seconds since the epoch, the unit the parsed Date is compared in below.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The search starts at a CRLF, so it only finds Date lines that follow another line, which every
  // header line does since each answer begins with a status line.
  for (std::size_t at = 0; (at = answers.find("\r\nDate: ", at)) != std::string::npos;) {
    // Skips the eight characters of "\r\nDate: " to the start of the value.
    const std::size_t value = at + 8;
    const std::size_t end = answers.find("\r\n", value);
    const auto date = local_share::parse_http_date(answers.substr(value, end - value));
    // The value must parse and lie within the last five seconds, which leaves room for the time
    // between the answer and this check.
    EXPECT_TRUE(date && *date <= now && *date >= now - 5) << answers.substr(value, end - value);
    answers.replace(value, end - value, "*");
    // Goes on from the masked value: the text after it has moved, and the next find starts past
    // the "*".
    at = value;
  }
  return answers;
}

// Each test gets a fresh directory holding match.dvw with the ten bytes "0123456789".
class LiveHttp1 : public ::testing::Test {
 protected:
  LiveHttp1() {
    // Sets the access and modification times to the same whole second, so the Last-Modified line
    // in each answer is fixed text that kFileHead can match byte for byte. The result of the call
    // is not checked.
    const timespec times[2] = {{784111777, 0}, {784111777, 0}};
    ::utimensat(AT_FDCWD, file_.c_str(), times, 0);
  }
  // Declared before file_, whose initializer writes into it, so it must be constructed first.
  test_support::TempDir dir_;
  std::filesystem::path file_ = dir_.write("match.dvw", "0123456789");
};

// Each case runs on a fresh connection, sends all its requests in one write and compares
// everything read until the server closes.
TEST_F(LiveHttp1, ExchangesEndOrGoOnAsTheClientAsks) {
  RunningServer server(file_, {});
  struct Case {
    std::string_view name;
    std::string sent;      // all requests, at once
    std::string expected;  // everything until the server closes
  };
  // Ends each keep-alive case, so that read_to_end returns once this last answer has been sent.
  const std::string close_after = "GET /live.dvw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // "body dropped" only matches if the five body bytes are read and thrown away, so the next
  // request is parsed from the right place. "range" asks for bytes 2 to 4, both included, so it
  // gets the three bytes "234".
  const std::vector<Case> cases = {
      {"1.0 closes", "GET /live.dvw HTTP/1.0\r\n\r\n", ok("HTTP/1.0")},
      {"1.0 keep-alive",
       "GET /live.dvw HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n",
       ok("HTTP/1.0", "Connection: keep-alive\r\n") + "HTTP/1.0 404 Not Found\r\n"
                                                      "Date: *\r\n"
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
           "Date: *\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"},
      {"range",
       "GET /live.dvw HTTP/1.1\r\nHost: x\r\nRange: bytes=2-4\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\n" + std::string(kFileHead) +
           "Content-Range: bytes 2-4/10\r\nDate: *\r\nContent-Length: 3\r\nConnection: "
           "close\r\n\r\n234"},
  };
  for (const auto& c : cases) {
    // A new connection per case keeps bytes left over from one case out of the next.
    RawClient client(server.port());
    client.send(c.sent);
    EXPECT_EQ(dates_masked(client.read_to_end()), c.expected) << c.name;
  }
}

// The interim 100 must come before the client sends its body. If the server waited for the body
// first, read_exactly would get nothing and the test would fail.
TEST_F(LiveHttp1, ContinueIsSentBeforeTheBodyIsRead) {
  RunningServer server(file_, {});
  RawClient client(server.port());
  client.send(
      "POST /live.dvw HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\n");
  const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(client.read_exactly(go_on.size()), go_on);
  client.send("body");
  EXPECT_EQ(dates_masked(client.read_to_end()), ok("HTTP/1.1", "Connection: close\r\n"));
}

TEST(LiveHttp1Versions, FileChangedDuringAReplyIsSentAsOneVersionOrCutShort) {
  // Files up to 256 KiB are read whole at open; larger ones are sent from the open file, and
  // this one is larger than any socket buffer could take before the change.
  local_share::LiveServerLimits limits;
  // The 200 KiB file is under this limit and the 8 MiB file is over it, so one size is tested from
  // memory and the other from the open file.
  limits.in_memory_limit = 256 * 1024;
  test_support::TempDir dir;
  for (const std::size_t size : {std::size_t{200 * 1024}, std::size_t{8 * 1024 * 1024}}) {
    const bool in_memory = size <= limits.in_memory_limit;
    for (const auto& change : test_support::file_changes()) {
      const std::string label = std::string(change.label) + (in_memory ? " small" : " large");
      std::string content(size, '\0');
      // Fills the file with a 23-byte cycle of letters, so a slice taken from the wrong offset
      // only matches if the offset is off by a multiple of 23.
      for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
      const auto path = dir.write(label + ".dvw", content);
      RunningServer server(path, limits);
      RawClient client(server.port(), 4096);
      client.send("GET /live.dvw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      // The answer is already under way before the file changes.
      std::string got = client.read_exactly(8192);
      change.apply(path, size);
      got += client.read_to_end();

      const auto head_end = got.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos) << label;
      // The length is the one stated in the head, sent before the change, whatever the change did.
      EXPECT_NE(got.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos)
          << label;
      const std::string body = got.substr(head_end + 4);
      // Either the old bytes arrive whole, or the body stops short of the stated length.
      if (in_memory || !change.changes_the_open_file) {
        EXPECT_TRUE(body == content) << label << ": " << body.size() << " bytes";
      } else {
        EXPECT_LT(body.size(), size) << label;  // closed short: the client sees it fail
      }
    }
  }
}

TEST(LiveHttp1Versions, EveryRequestGetsTheFileAsItIsNow) {
  test_support::TempDir dir;
  const auto path = dir.write("match.dvw", "first");
  RunningServer server(path, {});
  // Checks the same request twice: once with http2 off and once with it on.
  const auto fetch_both = [&](const std::string& label, long status, const std::string& body) {
    for (bool http2 : {false, true}) {
      const auto got = test_support::fetch(server.url("live.dvw"), {.http2 = http2});
      EXPECT_EQ(got.status, status) << label << " h2=" << http2;
      EXPECT_EQ(got.body, body) << label << " h2=" << http2;
    }
  };
  fetch_both("as written", 200, "first");
  // Saved again within the same second, same size: only the sub-second times tell.
  test_support::rewrite_in_place(path, "again");
  fetch_both("saved in place", 200, "again");
  std::filesystem::remove(path);
  // Once the file is gone, both protocols get a 404 with an empty body.
  fetch_both("deleted", 404, "");
  // The file comes back with a new size and new content.
  dir.write("match.dvw", "third version");
  fetch_both("back", 200, "third version");
  // A time set an hour ahead (a copy from a machine whose clock runs fast) is no write under way.
  const timespec ahead[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ahead, 0), 0);
  fetch_both("time ahead", 200, "third version");
}

}  // namespace
