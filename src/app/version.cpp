// Version parsing and comparison as the version file on the download host is read.
#include "app/version.h"

#include <limits>

#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

namespace app {

namespace {

bool is_ascii_digit(char32_t ch) {
  return ch >= U'0' && ch <= U'9';
}

// The value of an all-ASCII-digit text, when it fits a signed 32-bit integer.
std::optional<std::int32_t> to_int32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

void add_piece(std::string_view piece, const std::vector<text::CodePoint>& points,
               Version& version) {
  if (auto number = to_int32(piece)) {
    version.parts.emplace_back(*number);
    return;
  }
  // Leading ASCII digits directly followed by a letter split into a number and a text.
  std::size_t digits = 0;
  while (digits < points.size() && is_ascii_digit(points[digits].value)) ++digits;
  if (digits > 0 && digits < points.size() && text::is_alphabetic(points[digits].value)) {
    if (auto number = to_int32(piece.substr(0, digits))) {
      version.parts.emplace_back(*number);
      version.parts.emplace_back(std::string(piece.substr(digits)));
      return;
    }
  }
  version.parts.emplace_back(std::string(piece));
}

// How the remaining parts of one side decide once the other side has none left.
std::strong_ordering leftover(const VersionPart& part) {
  if (const auto* number = std::get_if<std::int32_t>(&part)) {
    return *number > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  return std::strong_ordering::less;
}

}  // namespace

std::optional<Version> parse_version(std::string_view raw) {
  const std::string utf8 = text::utf8_lossy(raw);
  const auto points = text::code_points(utf8);
  Version version;
  std::size_t start = 0;
  const auto flush = [&](std::size_t end) {
    if (end == start) return;
    const char* first = points[start].bytes.data();
    const char* last = points[end - 1].bytes.data() + points[end - 1].bytes.size();
    const std::vector<text::CodePoint> piece_points(points.begin() + static_cast<long>(start),
                                                    points.begin() + static_cast<long>(end));
    add_piece(std::string_view(first, static_cast<std::size_t>(last - first)), piece_points,
              version);
  };
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (text::is_alphanumeric(points[i].value)) continue;
    flush(i);
    start = i + 1;
  }
  flush(points.size());

  bool has_number = false;
  for (const auto& part : version.parts) has_number |= std::holds_alternative<std::int32_t>(part);
  if (!version.parts.empty() && !has_number) return std::nullopt;
  return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  const std::size_t common = std::min(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto* na = std::get_if<std::int32_t>(&a.parts[i]);
    const auto* nb = std::get_if<std::int32_t>(&b.parts[i]);
    if (na && nb) {
      if (*na != *nb) return *na <=> *nb;
    } else if (!na && !nb) {
      const auto ta = text::to_lower(std::get<std::string>(a.parts[i]));
      const auto tb = text::to_lower(std::get<std::string>(b.parts[i]));
      if (const auto order = ta.compare(tb); order != 0) {
        return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
      }
    }
  }
  for (std::size_t i = common; i < a.parts.size(); ++i) {
    if (const auto order = leftover(a.parts[i]); order != 0) return order;
  }
  for (std::size_t i = common; i < b.parts.size(); ++i) {
    if (const auto order = leftover(b.parts[i]); order != 0) return 0 <=> order;
  }
  return std::strong_ordering::equal;
}

}  // namespace app
