// Fuzzes the sharing server's request handling: an HTTP/1.1 head through Beast's parser into
// the reply decision, or HTTP/2 bytes through our nghttp2 session glue.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "local_share/live_http1_request.h"
#include "local_share/live_reply.h"
#include "platform/http2/server_session.h"

namespace {

namespace http = boost::beast::http;
using namespace local_share;

// A readable 1000-byte file; kNow is its third value plus 60.
constexpr FileFacts kFile{FileState::Readable, 1000, 784111777};
constexpr std::int64_t kNow = 784111777 + 60;

// Aborts when a reply's slice reaches past the 1000 bytes, or when a 206 has no slice or an empty
// one.
void check(const LiveReply& reply) {
  const auto* slice = std::get_if<FileSlice>(&reply.body);
  if (slice && slice->offset + slice->length > kFile.size) std::abort();
  if (reply.status == 206 && (!slice || slice->length == 0)) std::abort();
}

// The reply is decided as soon as the head is parsed, whatever the body or error code; the limits
// cap the head at 16 KiB and the body at 64 KiB.
void fuzz_http1(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (!parser.is_header_done()) return;
  const LiveRequest live = live_request_of(parser.get());
  check(decide_reply(live, "live.dvw", "application/octet-stream", kNow, [] { return kFile; }));
}

void fuzz_http2(std::string_view bytes, bool shrinks) {
  // The client preface is prepended, so the fuzz bytes start right after it and are read as
  // frames.
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string input(kPreface);
  input.append(bytes);
  std::optional<http2::ServerSession> session;
  std::size_t requests = 0;
  session.emplace(http2::SessionLimits{}, [&](std::int32_t stream, const http2::Request& request) {
    ++requests;
    LiveRequest live;
    live.method = request.method;
    live.target = request.path;
    const LiveReply reply =
        decide_reply(live, "live.dvw", "application/octet-stream", kNow, [] { return kFile; });
    check(reply);
    http2::BodySource body;
    const auto* slice = std::get_if<FileSlice>(&reply.body);
    if (slice && slice->length > 0) {
      body.length = slice->length;
      // Frames ask for the body in order and never past its end; a file that shrinks
      // fails from half its length on.
      body.read = [length = slice->length, next = std::uint64_t{0}, shrinks](
                      std::uint64_t offset, std::span<std::uint8_t> into) mutable {
        if (offset != next || offset + into.size() > length) std::abort();
        // With shrinks set and a length of 1000, any read reaching past byte 500 fails.
        if (shrinks && offset + into.size() > length / 2) return false;
        std::fill(into.begin(), into.end(), std::uint8_t{'x'});
        next += into.size();
        return true;
      };
    }
    session->respond(stream, {reply.status, {}}, std::move(body));
  });
  // Feed in two pieces so that frames split across reads are exercised too.
  const std::size_t half = input.size() / 2;
  const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
  http2::OutputBuffer out;
  // Feeding stops at the first failed receive; output is drained up to 1 MiB per call and
  // discarded.
  if (session->receive({data, half})) {
    session->collect_output(out, 1 << 20);
    out.clear();
    if (session->receive({data + half, input.size() - half})) {
      // Shutting down and draining again exercises the session's closing frames.
      session->shutdown();
      session->collect_output(out, 1 << 20);
    }
  }
}

}  // namespace

// The first byte chooses the path: bit 0 set means HTTP/2, bit 1 a shrinking body, so 3 gives
// HTTP/2 with a shrinking file; the remaining bytes are the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    fuzz_http2(bytes, (data[0] & 2) != 0);
  } else {
    fuzz_http1(bytes);
  }
  return 0;
}
