// The machine's IPv4 address on its local network: the first IPv4 unicast address of the
// first adapter that carries a default route, asked of the system afresh on every call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace glentfile {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  /// Dotted decimal form.
  std::string to_string() const;
  bool operator==(const Ipv4Address&) const = default;
};

struct LocalAddressError {
  enum class Kind { NoAddress, SystemError };
  Kind kind = Kind::NoAddress;
  std::string message;  // the system's text for SystemError
  bool operator==(const LocalAddressError&) const = default;
};

using LocalAddressResult = std::variant<Ipv4Address, LocalAddressError>;

/// The address, or why there is none. Any thread; keeps nothing between calls.
LocalAddressResult local_ipv4_address();

}  // namespace glentfile
