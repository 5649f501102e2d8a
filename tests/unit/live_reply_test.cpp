// The local sharing server's decision as a table: route, statuses, ranges, conditionals.
#include "local_share/live_reply.h"

#include <gtest/gtest.h>

#include "local_share/local_share.h"

namespace {

using namespace local_share;

constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Most rows use this readable 10-byte file, so every range below is worked against a length of 10.
const FileFacts kFile{FileState::Readable, 10, kModified};
// The server's clock: a second after the file's time, so its Last-Modified is just strong.
constexpr std::int64_t kNow = kModified + 1;

std::string header_of(const LiveReply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

// The text of a text body; a file slice shows as such.
std::string_view text_of(const LiveReply& reply) {
  const auto* body = std::get_if<TextBody>(&reply.body);
  return body ? body->text : "<file slice>";
}

// Only the first path segment is compared with the served name, byte for byte: no case folding and
// no percent-decoding, so "/%6Cive.dvw" fails, and "//live.dvw" fails because its first segment is
// empty. Further segments and a query are ignored, and an absolute-form target is matched after
// its authority.
TEST(LiveRoute, FirstSegmentComparedRaw) {
  struct Case {
    std::string_view target;
    bool matches;
  };
  const Case cases[] = {
      {"/live.dvw", true},
      {"/live.dvw/", true},
      {"/live.dvw/more/segments", true},
      {"/live.dvw?key=1", true},
      {"/live.dvw/x?y", true},
      {"http://host:7474/live.dvw/x", true},
      {"/", false},
      {"", false},
      {"*", false},
      {"http://host:7474", false},
      {"/live.DVW", false},
      {"/live.dvwx", false},
      {"/%6Cive.dvw", false},
      {"//live.dvw", false},
      {"/other/live.dvw", false},
      {"live.dvw", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_matches(c.target, "live.dvw"), c.matches) << c.target;
  }
}

TEST(LiveReplyDecision, StatusTable) {
  // length is the expected Content-Length, empty when none is sent as for 304; offset is where the
  // file slice starts.
  struct Case {
    const char* label;
    LiveRequest request;
    FileFacts file;
    unsigned status;
    std::optional<std::uint64_t> length;
    std::uint64_t offset;
    std::string content_range;
  };
  // Fills in GET when no method is given and always sets the target, so each row states only what
  // differs; designated initializers must follow the member order of LiveRequest.
  const auto get = [](LiveRequest r) {
    if (r.method.empty()) r.method = "GET";
    r.target = "/live.dvw";
    return r;
  };
  const Case cases[] = {
      {"plain get", get({}), kFile, 200, 10, 0, "<none>"},
      {"post gets the file", get({.method = "POST"}), kFile, 200, 10, 0, "<none>"},
      {"range", get({.range = "bytes=2-5"}), kFile, 206, 4, 2, "bytes 2-5/10"},
      {"open range", get({.range = "bytes=7-"}), kFile, 206, 3, 7, "bytes 7-9/10"},
      {"suffix", get({.range = "bytes=-3"}), kFile, 206, 3, 7, "bytes 7-9/10"},
      {"suffix longer than file", get({.range = "bytes=-30"}), kFile, 206, 10, 0, "bytes 0-9/10"},
      {"last past the end", get({.range = "bytes=8-100"}), kFile, 206, 2, 8, "bytes 8-9/10"},
      {"unit in caps", get({.range = "BYTES=0-0"}), kFile, 206, 1, 0, "bytes 0-0/10"},
      {"start past the end", get({.range = "bytes=10-"}), kFile, 416, 0, 0, "bytes */10"},
      {"zero suffix", get({.range = "bytes=-0"}), kFile, 416, 0, 0, "bytes */10"},
      {"empty file range",
       get({.range = "bytes=0-"}),
       {FileState::Readable, 0, kModified},
       416,
       0,
       0,
       "bytes */0"},
      {"reversed is ignored", get({.range = "bytes=5-2"}), kFile, 200, 10, 0, "<none>"},
      {"several ranges ignored", get({.range = "bytes=0-1,4-5"}), kFile, 200, 10, 0, "<none>"},
      {"other unit ignored", get({.range = "items=0-1"}), kFile, 200, 10, 0, "<none>"},
      {"garbage ignored", get({.range = "bytes=a-b"}), kFile, 200, 10, 0, "<none>"},
      {"huge number", get({.range = "bytes=99999999999999999999999-"}), kFile, 416, 0, 0,
       "bytes */10"},
      {"range on post ignored", get({.method = "POST", .range = "bytes=2-5"}), kFile, 200, 10, 0,
       "<none>"},
      {"range on head ignored", get({.method = "HEAD", .range = "bytes=2-5"}), kFile, 200, 10, 0,
       "<none>"},
      {"if-range same date",
       get({.if_range = "Sun, 06 Nov 1994 08:49:37 GMT", .range = "bytes=2-5"}), kFile, 206, 4, 2,
       "bytes 2-5/10"},
      {"if-range date of a file saved this second",
       get({.if_range = "Sun, 06 Nov 1994 08:49:38 GMT", .range = "bytes=2-5"}),
       {FileState::Readable, 10, kNow},
       200,
       10,
       0,
       "<none>"},
      {"if-range older date",
       get({.if_range = "Sun, 06 Nov 1994 08:49:36 GMT", .range = "bytes=2-5"}), kFile, 200, 10, 0,
       "<none>"},
      {"if-range entity tag", get({.if_range = "\"abc\"", .range = "bytes=2-5"}), kFile, 200, 10, 0,
       "<none>"},
      {"not modified", get({.if_modified_since = "Sun, 06 Nov 1994 08:49:37 GMT"}), kFile, 304,
       std::nullopt, 0, "<none>"},
      {"modified since", get({.if_modified_since = "Sun, 06 Nov 1994 08:49:36 GMT"}), kFile, 200,
       10, 0, "<none>"},
      {"bad date ignored", get({.if_modified_since = "yesterday"}), kFile, 200, 10, 0, "<none>"},
      {"ims on post ignored",
       get({.method = "POST", .if_modified_since = "Sun, 06 Nov 1994 08:49:37 GMT"}), kFile, 200,
       10, 0, "<none>"},
      {"unmodified since older", get({.if_unmodified_since = "Sat, 05 Nov 1994 08:49:37 GMT"}),
       kFile, 412, 0, 0, "<none>"},
      {"unmodified since same", get({.if_unmodified_since = "Sun, 06 Nov 1994 08:49:37 GMT"}),
       kFile, 200, 10, 0, "<none>"},
      {"if-match star", get({.if_match = "*"}), kFile, 200, 10, 0, "<none>"},
      {"if-match tag", get({.if_match = "\"x\""}), kFile, 412, 0, 0, "<none>"},
      {"if-match beats ius",
       get({.if_match = "*", .if_unmodified_since = "Sat, 05 Nov 1994 08:49:37 GMT"}), kFile, 200,
       10, 0, "<none>"},
      {"if-none-match star", get({.if_none_match = "*"}), kFile, 304, std::nullopt, 0, "<none>"},
      {"if-none-match star post", get({.method = "POST", .if_none_match = "*"}), kFile, 412, 0, 0,
       "<none>"},
      {"if-none-match tag beats ims",
       get({.if_none_match = "\"x\"", .if_modified_since = "Sun, 06 Nov 1994 08:49:37 GMT"}), kFile,
       200, 10, 0, "<none>"},
      {"412 before 416", get({.if_match = "\"x\"", .range = "bytes=50-"}), kFile, 412, 0, 0,
       "<none>"},
      {"missing", get({}), {FileState::Missing}, 404, 0, 0, "<none>"},
      {"missing ignores conditions",
       get({.if_match = "\"x\""}),
       {FileState::Missing},
       404,
       0,
       0,
       "<none>"},
      {"denied", get({}), {FileState::Denied}, 403, 22, 0, "<none>"},
      {"open failed", get({}), {FileState::OpenFailed}, 500, 15, 0, "<none>"},
  };
  // file_reply is given kNow as the server clock, so If-Range dates are weighed against it.
  for (const Case& c : cases) {
    const LiveReply reply = file_reply(c.request, c.file, "application/octet-stream", kNow);
    EXPECT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(reply.content_length, c.length) << c.label;
    const auto* slice = std::get_if<FileSlice>(&reply.body);
    // A file slice is the body exactly for 200 and 206; every other status carries text or
    // nothing.
    EXPECT_EQ(slice != nullptr, c.status == 200 || c.status == 206) << c.label;
    if (slice) {
      EXPECT_EQ(slice->offset, c.offset) << c.label;
      // The slice covers exactly the bytes announced in Content-Length.
      EXPECT_EQ(slice->length, *c.length) << c.label;
    }
    EXPECT_EQ(header_of(reply, "Content-Range"), c.content_range) << c.label;
  }
}

TEST(LiveReplyDecision, BodiesAndHeadersOfEachKind) {
  const LiveRequest get{.method = "GET", .target = "/live.dvw"};
  const LiveReply ok = file_reply(get, kFile, "application/octet-stream", kNow);
  EXPECT_TRUE(std::holds_alternative<FileSlice>(ok.body));
  EXPECT_EQ(header_of(ok, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(header_of(ok, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(header_of(ok, "Accept-Ranges"), "bytes");

  // Error replies ignore the media type passed in and send plain UTF-8 text.
  const LiveReply denied = file_reply(get, {FileState::Denied}, "x", kNow);
  EXPECT_EQ(text_of(denied), "file perimission error");
  EXPECT_EQ(header_of(denied, "Content-Type"), "text/plain; charset=utf-8");
  const LiveReply failed = file_reply(get, {FileState::OpenFailed}, "x", kNow);
  EXPECT_EQ(text_of(failed), "file open error");
  EXPECT_EQ(header_of(failed, "Content-Type"), "text/plain; charset=utf-8");

  // not_found_reply adds no headers itself; the Date on a 404 comes from decide_reply, as the next
  // test shows.
  const LiveReply missing = not_found_reply("GET");
  EXPECT_EQ(text_of(missing), "");
  EXPECT_TRUE(missing.headers.empty());

  const LiveReply head = file_reply({.method = "HEAD", .target = "/live.dvw"}, kFile, "x", kNow);
  // HEAD keeps the full Content-Length of 10 but sends no body.
  EXPECT_FALSE(head.send_body);
  EXPECT_EQ(head.content_length, 10u);
}

TEST(LiveReplyDecision, RouteIsDecidedBeforeTheFileIsOpenedAndEveryReplyHasADate) {
  int opened = 0;
  FileFacts file = kFile;
  // Counts calls and returns file by reference, so changing file below changes what the next call
  // opens.
  const auto open = [&] {
    ++opened;
    return file;
  };
  const auto decide = [&](std::string_view target) {
    return decide_reply({.method = "GET", .target = target}, "live.dvw", "x", kNow, open);
  };
  // A target that doesn't match the route is answered with 404 before open is called.
  const LiveReply root = decide("/");
  EXPECT_EQ(root.status, 404u);
  EXPECT_EQ(opened, 0);
  const LiveReply served = decide("/live.dvw");
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(opened, 1);
  file.state = FileState::Denied;
  const LiveReply denied = decide("/live.dvw");
  EXPECT_EQ(denied.status, 403u);
  // Every reply, the 404 included, carries the clock's date, kNow, one second after the file's
  // time.
  for (const LiveReply& reply : {root, served, denied}) {
    EXPECT_EQ(header_of(reply, "Date"), "Sun, 06 Nov 1994 08:49:38 GMT") << reply.status;
  }
}

TEST(LiveReplyDecision, MediaTypeFromTheServedExtension) {
  // The extension keeps its case, and a trailing dot gives an empty extension.
  EXPECT_EQ(served_extension("live.DVW"), "DVW");
  EXPECT_EQ(served_extension("live."), "");
}

TEST(HttpDate, AllThreeFormsAndRoundTrip) {
  // Dates are written in the fixed GMT form with a three-letter weekday and month.
  EXPECT_EQ(http_date(kModified), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), kModified);
  // Besides the fixed form, the two-digit-year weekday form and the asctime form with a padded day
  // are read.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), kModified);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), kModified);
  // An impossible day, hour 25, an unknown month and a zone other than GMT are each rejected.
  for (std::string_view bad : {"", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:00:00 GMT",
                               "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC"}) {
    EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
  }
  // Writing then reading each of these times must give it back unchanged.
  for (std::int64_t t :
       {std::int64_t{951782400}, std::int64_t{1700000000}, std::int64_t{4102444799}}) {
    EXPECT_EQ(parse_http_date(http_date(t)), t);
  }
}

TEST(ServedName, FromTheLastExtension) {
  struct Case {
    const char* path;
    const char* served;
  };
  // The name is "live" plus the file's last extension with its case kept; no extension gives
  // ".dvw", a dot in a folder name doesn't count, and "/m/a.b.c.vsm" keeps only ".vsm".
  const Case cases[] = {
      {"/m/match.dvw", "live.dvw"}, {"/m/match.DVW", "live.DVW"}, {"/m/match.vsm", "live.vsm"},
      {"/m/match", "live.dvw"},     {"/m/.dvw", "live.dvw"},      {"/m/a.b.c.vsm", "live.vsm"},
      {"/m/match.", "live."},       {"/m.d/match", "live.dvw"},   {"", "live.dvw"},
      {"/m/x.%41 b", "live.%41 b"},
  };
  for (const Case& c : cases) EXPECT_EQ(served_name(c.path), c.served) << c.path;
  // A byte that isn't valid UTF-8 comes out as the UTF-8 replacement character.
  EXPECT_EQ(served_name("/m/a.\xff"), "live.\xEF\xBF\xBD");
}

TEST(LocalLink, AddressPortAndNameUnescaped) {
  // The link is the dotted address, port 7474 and the served name as it is, spaces included, with
  // no escaping.
  EXPECT_EQ(local_link(Ipv4Address{{127, 168, 0, 7}}, "live.DVW"),
            "http://127.168.0.7:7474/live.DVW");
  EXPECT_EQ(local_link(Ipv4Address{{127, 10, 0, 1}}, "live.a b"),
            "http://127.10.0.1:7474/live.a b");
}

}  // namespace
