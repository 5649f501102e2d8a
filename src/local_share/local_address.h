// The machine's IPv4 address on its local network: the first IPv4 unicast address of the
// first adapter that carries a default route, asked of the system afresh on every call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ip_helper/ip_helper.h"

namespace local_share {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  /// Dotted decimal form.
  std::string to_string() const;
  bool operator==(const Ipv4Address&) const = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> octets{};
  bool operator==(const Ipv6Address&) const = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

struct LocalAddressError {
  enum class Kind { NoAddress, SystemError };
  Kind kind = Kind::NoAddress;
  std::string message;  // the system's text for SystemError
  bool operator==(const LocalAddressError&) const = default;
};

using LocalAddressResult = std::variant<Ipv4Address, LocalAddressError>;
using AddressListResult = std::variant<std::vector<IpAddress>, LocalAddressError>;

/// The address, or why there is none. Any thread; keeps nothing between calls.
LocalAddressResult local_ipv4_address();
/// The same, asking `layer` in place of the system.
LocalAddressResult local_ipv4_address(const ip_helper::IpHelper& layer);

/// Every unicast address of `family` on the adapters that carry a default route, adapter
/// after adapter in the system's order.
AddressListResult list_route_interface_addresses(
    std::uint32_t family, const ip_helper::IpHelper& layer = ip_helper::system_ip_helper());

/// The filled adapter buffer, owned until it is dropped.
struct AdapterBuffer {
  ip_helper::Buffer memory;
  const ip_helper::AdapterAddresses* first() const {
    return reinterpret_cast<const ip_helper::AdapterAddresses*>(memory.get());
  }
};

/// The adapter buffer for `family`, or the error code of the adapter query (8 when no
/// buffer could be allocated).
std::variant<AdapterBuffer, std::uint32_t> get_adapter_addresses(
    std::uint32_t family, const ip_helper::IpHelper& layer = ip_helper::system_ip_helper());

/// Walks an adapter list, yielding the unicast addresses of the adapters whose IPv4
/// interface index is one of `default_routes`.
class default_route_address_iter {
 public:
  default_route_address_iter(const ip_helper::AdapterAddresses* first,
                             const std::vector<std::uint32_t>& default_routes);
  /// The next address; nothing once the list is walked.
  std::optional<IpAddress> next();

 private:
  const ip_helper::AdapterAddresses* adapter_;
  const ip_helper::UnicastAddress* unicast_ = nullptr;
  const std::vector<std::uint32_t>& default_routes_;
  bool taken(const ip_helper::AdapterAddresses* adapter) const;
};

/// The system's message text for `code`, exactly as given; empty when there is none.
std::string error_message_text(std::uint32_t code, const ip_helper::IpHelper& layer);

/// UTF-16 units as UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string utf16_to_string_lossy(std::u16string_view units);

}  // namespace local_share
