// The decision of the local sharing server: RFC 9110 preconditions on the modification time
// and single byte ranges over the file's current size.
#include "local_share/live_reply.h"
#include "platform/text/ascii.h"
#include "platform/text/decimal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>

namespace local_share {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

bool is_get_or_head(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

// The path of a target: origin form up to the query, or the path part of an absolute form.
std::optional<std::string_view> target_path(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    const auto path_start = target.find_first_of("/?", scheme_end + 3);
    if (path_start == std::string_view::npos || target[path_start] == '?') return "/";
    target.remove_prefix(path_start);
  }
  // For an origin form, the query and everything after it are cut away, so "/live.dvw?v=2" gives
  // "/live.dvw".
  return target.substr(0, target.find('?'));
}

LiveReply text_reply(unsigned status, std::string_view text, std::string_view method) {
  LiveReply reply;
  reply.status = status;
  // Content-Type is only sent when there is text to describe.
  if (!text.empty()) reply.headers.emplace_back("Content-Type", std::string(kTextPlain));
  // The length is set even for HEAD, so a HEAD reply still reports the size a GET would send.
  reply.content_length = text.size();
  reply.body = TextBody{text};
  reply.send_body = method != "HEAD";
  return reply;
}

LiveReply empty_reply(unsigned status, std::string_view method) {
  return text_reply(status, {}, method);
}

// "*" matches any current representation; we send no entity tags, so a tag list never does.
bool any_tag_matches(std::string_view list) {
  return text::trim(list) == "*";
}

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

// Decimal digits, saturating on overflow: a position past any file is still a position.
std::optional<std::uint64_t> parse_count(std::string_view digits) {
  return text::parse_decimal_saturating<std::uint64_t>(digits);
}

// A single byte range. Ignored (nothing) when malformed or when several are asked for;
// `unsatisfiable` is set when it is well formed but lies outside the file.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size,
                                     bool& unsatisfiable) {
  header = text::trim(header);
  const auto equals = header.find('=');
  // The unit must be "bytes" in any letter case; any other unit makes the header ignored, which
  // leads to a full 200.
  if (equals == std::string_view::npos ||
      !text::iequals_ascii(text::trim(header.substr(0, equals)), "bytes")) {
    return std::nullopt;
  }
  const std::string_view range_text = text::trim(header.substr(equals + 1));
  // A list of ranges is not refused; it is ignored, and the whole file is sent.
  if (range_text.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first_text = text::trim(range_text.substr(0, dash));
  const std::string_view last_text = text::trim(range_text.substr(dash + 1));
  if (first_text.empty()) {
    const auto suffix = parse_count(last_text);
    if (!suffix) return std::nullopt;
    // A zero-length suffix, or any suffix on an empty file, selects no bytes.
    if (*suffix == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix longer than the file selects the whole file. With size 1000, "-300" gives 700-999
    // and "-5000" gives 0-999.
    return ByteRange{size - std::min(*suffix, size), size - 1};
  }
  const auto first = parse_count(first_text);
  if (!first) return std::nullopt;
  // An open end ("500-") runs to the end of the file once clamped below.
  std::uint64_t last = UINT64_MAX;
  if (!last_text.empty()) {
    const auto parsed = parse_count(last_text);
    // A reversed range such as "5-3" is malformed, not unsatisfiable, so it yields a 200 rather
    // than a 416.
    if (!parsed || *parsed < *first) return std::nullopt;
    last = *parsed;
  }
  // Even "0-" lies outside an empty file.
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  // With size 1000, "500-" and "500-9999" both give 500-999.
  return ByteRange{*first, std::min(last, size - 1)};
}

// Whether the validator of If-Range matches the file: only an exactly equal date, and only
// while Last-Modified is strong, at least a second older than our Date. A file saved twice
// within its last second could otherwise splice two versions into one download.
bool if_range_holds(std::string_view validator, std::int64_t modified, std::int64_t now) {
  const auto date = parse_http_date(text::trim(validator));
  // An entity-tag validator fails to parse as a date, so it never holds, and the full file is
  // sent.
  return date && *date == modified && modified < now;
}

// The days start at Thursday because day 0 of the epoch, 1 January 1970, was a Thursday; http_date
// indexes this table by days modulo 7.
constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<int> month_of(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    // Matching is exact and case-sensitive, so "nov" is rejected.
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// Exactly `digits` decimal digits.
std::optional<int> number(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return std::nullopt;
  return text::parse_decimal<int>(text);
}

std::optional<std::int64_t> to_seconds(int year, int month, int day, std::string_view clock) {
  // "HH:MM:SS"
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  const auto hour = number(clock.substr(0, 2), 2);
  const auto minute = number(clock.substr(3, 2), 2);
  const auto second = number(clock.substr(6, 2), 2);
  // A second of 60 admits a leap second; it counts as the first second of the next day.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                            std::chrono::day{unsigned(day)}};
  // ok() rejects dates that do not exist, such as 30 February.
  if (!date.ok()) return std::nullopt;
  const auto days = sys_days{date}.time_since_epoch().count();
  // The days are widened before multiplying, so dates far from the epoch do not overflow int. For
  // example, 1970-01-02 00:00:01 gives 86401.
  return std::int64_t{days} * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

}  // namespace

bool route_matches(std::string_view target, std::string_view served) {
  const auto path = target_path(target);
  // A target whose path is not rooted, or which has no path, never matches.
  if (!path || path->empty() || path->front() != '/') return false;
  const std::string_view rest = path->substr(1);
  // Only the first segment counts, so "/live.dvw/x" matches "live.dvw". A bare "/" gives an empty
  // segment.
  return rest.substr(0, rest.find('/')) == served;
}

std::string_view served_extension(std::string_view served) {
  const auto dot = served.find('.');
  // The split is at the first dot, so "a.b.c" gives "b.c", and a name without a dot gives an empty
  // view.
  return dot == std::string_view::npos ? std::string_view{} : served.substr(dot + 1);
}

LiveReply not_found_reply(std::string_view method) {
  return empty_reply(404, method);
}

LiveReply file_reply(const LiveRequest& request, const FileFacts& file, std::string_view media_type,
                     std::int64_t now) {
  switch (file.state) {
    case FileState::Missing:
      return not_found_reply(request.method);
    case FileState::Denied:
      return text_reply(403, "file perimission error", request.method);
    case FileState::OpenFailed:
      return text_reply(500, "file open error", request.method);
    case FileState::Readable:
      break;
  }
  // If-None-Match and If-Modified-Since only yield 304 for GET and HEAD; other methods get 412 or
  // pass through.
  const bool safe = is_get_or_head(request.method);
  const auto date_of = [](const std::optional<std::string_view>& header) {
    return header ? parse_http_date(text::trim(*header)) : std::nullopt;
  };

  // If-Match takes precedence: when it is present, If-Unmodified-Since is not looked at. A date
  // that fails to parse is treated as absent.
  if (request.if_match) {
    if (!any_tag_matches(*request.if_match)) return empty_reply(412, request.method);
  } else if (const auto since = date_of(request.if_unmodified_since)) {
    // A file modified exactly at the given second still passes.
    if (file.modified > *since) return empty_reply(412, request.method);
  }
  if (request.if_none_match) {
    if (any_tag_matches(*request.if_none_match)) {
      if (!safe) return empty_reply(412, request.method);
      // This 304 carries no Last-Modified and no content length.
      LiveReply reply;
      reply.status = 304;
      reply.send_body = false;
      return reply;
    }
  } else if (const auto since = date_of(request.if_modified_since); since && safe) {
    // A file at or before the given date is unchanged, so the reply is 304 with its Last-Modified.
    if (file.modified <= *since) {
      LiveReply reply;
      reply.status = 304;
      reply.headers.emplace_back("Last-Modified", http_date(file.modified));
      reply.send_body = false;
      return reply;
    }
  }

  LiveReply reply;
  reply.status = 200;
  // Five headers fit: these three, an optional Content-Range, and the Date that decide_reply
  // appends.
  reply.headers.reserve(5);
  reply.headers.emplace_back("Content-Type", std::string(media_type));
  reply.headers.emplace_back("Last-Modified", http_date(file.modified));
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  reply.send_body = request.method != "HEAD";
  FileSlice slice{.offset = 0, .length = file.size};

  // Ranges apply to GET only, so HEAD always describes the full 200. When If-Range does not hold,
  // the Range header is ignored and the whole file is sent.
  if (request.method == "GET" && request.range &&
      (!request.if_range || if_range_holds(*request.if_range, file.modified, now))) {
    bool unsatisfiable = false;
    if (const auto range = parse_range(*request.range, file.size, unsatisfiable)) {
      reply.status = 206;
      slice.offset = range->first;
      // Both ends are inclusive: range 700-999 is 300 bytes.
      slice.length = range->last - range->first + 1;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                      std::to_string(range->last) + "/" +
                                                      std::to_string(file.size));
    } else if (unsatisfiable) {
      LiveReply refused = empty_reply(416, request.method);
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file.size));
      return refused;
    }
  }
  reply.content_length = slice.length;
  reply.body = slice;
  return reply;
}

std::string http_date(std::int64_t seconds) {
  using namespace std::chrono;
  // The arithmetic rounds toward negative infinity. Seconds -1 give days -1 and rest 86399, which
  // is 1969-12-31 23:59:59, a Wednesday.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const year_month_day date{sys_days{std::chrono::days{days}}};
  // Adding 7 keeps the index non-negative before dates at the epoch.
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
  // As "%s, %02u %s %04d %02d:%02d:%02d GMT" would print it, without printf's cost.
  std::string out;
  out.reserve(32);
  const auto number = [&out](long long value, int width) {
    char digits[24];
    const bool negative = value < 0;
    // The digits are written without the sign, which is pushed separately.
    const auto end = std::to_chars(digits, digits + sizeof digits, negative ? -value : value).ptr;
    if (negative) out.push_back('-');
    // The sign counts toward the width. For example, 6 at width 2 prints "06".
    for (auto n = end - digits + negative; n < width; ++n) out.push_back('0');
    out.append(digits, end);
  };
  out.append(kDays[weekday]).append(", ");
  number(unsigned(date.day()), 2);
  out.append(" ").append(kMonths[unsigned(date.month()) - 1]).append(" ");
  number(int(date.year()), 4);
  out.push_back(' ');
  number(rest / 3600, 2);
  out.push_back(':');
  number(rest / 60 % 60, 2);
  out.push_back(':');
  number(rest % 60, 2);
  out.append(" GMT");
  return out;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  const auto parts = split_spaces(text);
  // IMF-fixdate requires a four-character day name with a comma and the literal GMT, as six parts.
  if (parts.size() == 6 && parts[0].size() == 4 && parts[0].back() == ',' && parts[5] == "GMT") {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    const auto day = number(parts[1], 2);
    const auto month = month_of(parts[2]);
    const auto year = number(parts[3], 4);
    if (!day || !month || !year) return std::nullopt;
    return to_seconds(*year, *month, *day, parts[4]);
  }
  // The RFC 850 form has four parts. Its day name may be any length but must end in a comma.
  if (parts.size() == 4 && parts[0].back() == ',' && parts[3] == "GMT") {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    const std::string_view date = parts[1];
    if (date.size() != 9 || date[2] != '-' || date[6] != '-') return std::nullopt;
    const auto day = number(date.substr(0, 2), 2);
    const auto month = month_of(date.substr(3, 3));
    const auto year = number(date.substr(7, 2), 2);
    if (!day || !month || !year) return std::nullopt;
    // Two-digit years below 70 are placed in the 2000s, so 05 gives 2005 and 94 gives 1994.
    return to_seconds(*year < 70 ? 2000 + *year : 1900 + *year, *month, *day, parts[2]);
  }
  if (parts.size() == 5 && parts[0].size() == 3) {
    // asctime: Sun Nov  6 08:49:37 1994
    const auto month = month_of(parts[1]);
    // asctime pads a one-digit day with a space rather than a zero, so one or two digits are
    // accepted.
    const auto day = parts[2].size() == 1 ? number(parts[2], 1) : number(parts[2], 2);
    const auto year = number(parts[4], 4);
    if (!day || !month || !year) return std::nullopt;
    return to_seconds(*year, *month, *day, parts[3]);
  }
  return std::nullopt;
}

}  // namespace local_share
