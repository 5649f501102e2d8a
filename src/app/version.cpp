// Version parsing and comparison as the version file on the download host is read.
#include "app/version.h"

#include "platform/text/decimal.h"
#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

namespace app {

namespace {

bool is_ascii_digit(char32_t ch) {
  return ch >= U'0' && ch <= U'9';
}

// One piece as its parts: a number, a text, or leading ASCII digits directly followed by a
// letter as a number and a text.
template <typename Sink>
void add_piece(std::string_view piece, Sink& sink) {
  if (auto number = text::parse_decimal<std::int32_t>(piece)) {
    sink(VersionPart(*number));
    return;
  }
  std::size_t digits = 0;
  while (digits < piece.size() && is_ascii_digit(static_cast<char32_t>(piece[digits]))) ++digits;
  if (digits > 0 && digits < piece.size() &&
      text::is_alphabetic(text::first_code_point(piece.substr(digits)).value)) {
    if (auto number = text::parse_decimal<std::int32_t>(piece.substr(0, digits))) {
      sink(VersionPart(*number));
      sink(VersionPart(std::string(piece.substr(digits))));
      return;
    }
  }
  sink(VersionPart(std::string(piece)));
}

// How the remaining parts of one side decide once the other side has none left.
std::strong_ordering leftover(const VersionPart& part) {
  if (const auto* number = std::get_if<std::int32_t>(&part)) {
    return *number > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  return std::strong_ordering::less;
}

std::strong_ordering compare_parts(const VersionPart& a, const VersionPart& b) {
  const auto* na = std::get_if<std::int32_t>(&a);
  const auto* nb = std::get_if<std::int32_t>(&b);
  if (na && nb) return *na <=> *nb;
  if (na || nb) return std::strong_ordering::equal;  // a number against a text decides nothing
  const auto ta = text::to_lower(std::get<std::string>(a));
  const auto tb = text::to_lower(std::get<std::string>(b));
  const int order = ta.compare(tb);
  return order < 0 ? std::strong_ordering::less
                   : (order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Orders a version whose parts arrive one at a time against a whole one, so that a long
// text is compared without holding its parts.
class PartsAgainst {
 public:
  explicit PartsAgainst(const Version& other) : other_(other) {}

  void add(const VersionPart& part) {
    has_number_ |= std::holds_alternative<std::int32_t>(part);
    has_parts_ = true;
    if (order_ != 0) return;
    order_ =
        next_ < other_.parts.size() ? compare_parts(part, other_.parts[next_]) : leftover(part);
    ++next_;
  }

  /// Parts without any number part make no version.
  bool is_version() const { return !has_parts_ || has_number_; }

  std::strong_ordering result() const {
    if (order_ != 0) return order_;
    for (std::size_t i = next_; i < other_.parts.size(); ++i) {
      if (const auto order = leftover(other_.parts[i]); order != 0) return 0 <=> order;
    }
    return std::strong_ordering::equal;
  }

 private:
  const Version& other_;
  std::size_t next_ = 0;
  std::strong_ordering order_ = std::strong_ordering::equal;
  bool has_number_ = false;
  bool has_parts_ = false;
};

// Hands each part of `raw` to `sink` in order, in one pass over the text.
template <typename Sink>
void for_each_part(std::string_view raw, Sink&& sink) {
  const std::string utf8 = text::utf8_lossy(raw);
  const std::string_view view(utf8);
  std::size_t start = 0;
  for (std::size_t at = 0; at < view.size();) {
    const auto point = text::first_code_point(view.substr(at));
    const std::size_t next = at + point.bytes.size();
    if (!text::is_alphanumeric(point.value)) {
      if (at > start) add_piece(view.substr(start, at - start), sink);
      start = next;
    }
    at = next;
  }
  if (view.size() > start) add_piece(view.substr(start), sink);
}

}  // namespace

std::optional<Version> parse_version(std::string_view raw) {
  Version version;
  for_each_part(raw, [&](const VersionPart& part) { version.parts.push_back(part); });
  bool has_number = false;
  for (const auto& part : version.parts) has_number |= std::holds_alternative<std::int32_t>(part);
  if (!version.parts.empty() && !has_number) return std::nullopt;
  return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  PartsAgainst against(b);
  for (const auto& part : a.parts) against.add(part);
  return against.result();
}

std::optional<std::strong_ordering> compare_version_text(std::string_view raw,
                                                         const Version& other) {
  PartsAgainst against(other);
  for_each_part(raw, [&](const VersionPart& part) { against.add(part); });
  if (!against.is_version()) return std::nullopt;
  return against.result();
}

}  // namespace app
