// Decimal numbers in protocol texts (status codes, byte ranges, dates, version parts): ASCII
// digits only, no sign, no blanks, no base prefix.
#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace text {

namespace detail {

enum class DecimalOutcome { Value, TooLarge, NotDigits };

template <std::integral T>
DecimalOutcome read_decimal(std::string_view digits, T& value) {
  // from_chars would take a minus sign for a signed type: only a digit may lead.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
    return DecimalOutcome::NotDigits;
  }
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (stop != end) return DecimalOutcome::NotDigits;
  return error == std::errc() ? DecimalOutcome::Value : DecimalOutcome::TooLarge;
}

}  // namespace detail

/// The value of `digits` when it is one or more ASCII digits and nothing else and the value
/// fits `T`; nothing otherwise.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view digits) {
  T value{};
  if (detail::read_decimal(digits, value) != detail::DecimalOutcome::Value) return std::nullopt;
  return value;
}

/// As `parse_decimal`, but a value too large for `T` gives `T`'s maximum.
template <std::integral T>
std::optional<T> parse_decimal_saturating(std::string_view digits) {
  T value{};
  switch (detail::read_decimal(digits, value)) {
    case detail::DecimalOutcome::Value:
      return value;
    case detail::DecimalOutcome::TooLarge:
      return std::numeric_limits<T>::max();
    case detail::DecimalOutcome::NotDigits:
      break;
  }
  return std::nullopt;
}

}  // namespace text
