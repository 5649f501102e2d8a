// The local IPv4 address lookup: routing-table rounds, adapter rounds, and the walk over the
// adapters that carry a default route.
#include "local_share/local_address.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/text/utf8.h"

namespace local_share {

namespace {

using namespace ip_helper;

// Starting size in bytes of the forwarding-table buffer; the loop below grows it to whatever size
// the call reports it needs.
constexpr std::uint32_t kForwardTableStartSize = 60;
constexpr std::uint32_t kAdapterBufferStartSize = 15000;

LocalAddressError no_address() {
  return {LocalAddressError::Kind::NoAddress, {}};
}

LocalAddressError system_error(std::uint32_t code, const IpHelper& layer) {
  return {LocalAddressError::Kind::SystemError, error_message_text(code, layer)};
}

// The interface indexes of the rows whose destination is 0.0.0.0, in table order; or the
// lookup's error.
std::variant<std::vector<std::uint32_t>, LocalAddressError> default_route_interfaces(
    const IpHelper& layer) {
  // Each round allocates a fresh buffer of `size` bytes; when the call reports the buffer as too
  // small, the next round uses the reported size, so the loop ends only on success or on another
  // error code.
  std::uint32_t size = kForwardTableStartSize;
  Buffer table;
  for (;;) {
    table = layer.allocate(size);
    // A failed allocation is reported like the system's own out-of-memory code, with its message
    // text.
    if (!table) return system_error(kNotEnoughMemory, layer);
    // Starts at the allocated size; the call may overwrite it with the size it needs.
    std::uint32_t reported = size;
    const std::uint32_t code =
        layer.get_ip_forward_table(reinterpret_cast<ForwardTable*>(table.get()), &reported, false);
    if (code == kInsufficientBuffer) {
      // The old buffer is freed before the next, larger one is allocated.
      table.reset();
      size = reported;
      continue;
    }
    if (code == kNoError) break;
    // These codes mean there is no table to read, which counts as having no address rather than as
    // a system failure.
    if (code == kNotSupported || code == kNoData) return no_address();
    return system_error(code, layer);
  }
  // Never read past the buffer, whatever row count the call wrote.
  constexpr std::size_t kRowsAt = offsetof(ForwardTable, rows);
  std::uint32_t row_count = 0;
  // The count is copied byte-wise instead of being read through a cast pointer; with a buffer
  // smaller than the header, it stays 0.
  if (size >= kRowsAt) std::memcpy(&row_count, table.get(), sizeof(row_count));
  const std::size_t capacity = size >= kRowsAt ? (size - kRowsAt) / sizeof(ForwardRow) : 0;
  // For example, if the call wrote a count of 5 but the buffer only has room for 3 rows, only 3
  // rows are read.
  const std::size_t rows = std::min<std::size_t>(row_count, capacity);
  std::vector<std::uint32_t> interfaces;
  for (std::size_t i = 0; i < rows; ++i) {
    ForwardRow row;
    std::memcpy(&row, table.get() + kRowsAt + i * sizeof(ForwardRow), sizeof(row));
    if (row.destination == 0) interfaces.push_back(row.interface_index);
  }
  return interfaces;
}

}  // namespace

std::string Ipv4Address::to_string() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

std::variant<AdapterBuffer, std::uint32_t> get_adapter_addresses(std::uint32_t family,
                                                                 const IpHelper& layer) {
  std::uint32_t size = kAdapterBufferStartSize;
  for (;;) {
    // A new buffer each round; the previous one is freed when the round's `buffer` goes out of
    // scope.
    Buffer buffer = layer.allocate(size);
    if (!buffer) return kNotEnoughMemory;
    std::uint32_t reported = size;
    const std::uint32_t code = layer.get_adapters_addresses(
        family, 0, nullptr, reinterpret_cast<AdapterAddresses*>(buffer.get()), &reported);
    // On overflow the call reports the size it needs, and the next round allocates exactly that.
    if (code == kBufferOverflow) {
      size = reported;
      continue;
    }
    if (code == kNoError) return AdapterBuffer{std::move(buffer)};
    return code;
  }
}

// Skips ahead to the first adapter whose IPv4 interface index is a default-route interface; with
// none, `adapter_` stays null and `next` returns nothing at once.
default_route_address_iter::default_route_address_iter(
    const AdapterAddresses* first, const std::vector<std::uint32_t>& default_routes)
    : adapter_(first), default_routes_(default_routes) {
  while (adapter_ != nullptr && !taken(adapter_)) adapter_ = adapter_->next;
  if (adapter_ != nullptr) unicast_ = adapter_->first_unicast;
}

bool default_route_address_iter::taken(const AdapterAddresses* adapter) const {
  // A linear search, fine for the few default routes a table usually has.
  return std::find(default_routes_.begin(), default_routes_.end(), adapter->ipv4_index) !=
         default_routes_.end();
}

// Yields addresses of both families; entries with no socket address, or of any other family, are
// skipped without being returned.
std::optional<IpAddress> default_route_address_iter::next() {
  while (adapter_ != nullptr) {
    while (unicast_ != nullptr) {
      const UnicastAddress* entry = unicast_;
      unicast_ = unicast_->next;
      const SockAddr* address = entry->address.sockaddr;
      if (address == nullptr) continue;
      if (address->family == kFamilyInet) {
        Ipv4Address v4;
        std::memcpy(v4.octets.data(), reinterpret_cast<const SockAddrIn*>(address)->address, 4);
        return v4;
      }
      if (address->family == kFamilyInet6) {
        Ipv6Address v6;
        std::memcpy(v6.octets.data(), reinterpret_cast<const SockAddrIn6*>(address)->address, 16);
        return v6;
      }
    }
    // Once an adapter's unicast list is used up, move on to the next adapter that carries a
    // default route.
    do {
      adapter_ = adapter_->next;
    } while (adapter_ != nullptr && !taken(adapter_));
    if (adapter_ != nullptr) unicast_ = adapter_->first_unicast;
  }
  return std::nullopt;
}

AddressListResult list_route_interface_addresses(std::uint32_t family, const IpHelper& layer) {
  auto routes = default_route_interfaces(layer);
  // A routing-table error is returned before the adapters are ever asked for.
  if (auto* error = std::get_if<LocalAddressError>(&routes)) return std::move(*error);
  const auto& default_routes = std::get<std::vector<std::uint32_t>>(routes);

  auto adapters = get_adapter_addresses(family, layer);
  if (const auto* code = std::get_if<std::uint32_t>(&adapters)) {
    // Either code means there is no adapter address to report, so the result is NoAddress rather
    // than a system error.
    if (*code == kNoData || *code == kAddressNotAssociated) return no_address();
    return system_error(*code, layer);
  }
  std::vector<IpAddress> addresses;
  // The walk borrows the adapter buffer and the route list; both are locals of this function and
  // outlive the loop.
  default_route_address_iter walk(std::get<AdapterBuffer>(adapters).first(), default_routes);
  while (auto address = walk.next()) addresses.push_back(*address);
  return addresses;
}

LocalAddressResult local_ipv4_address(const IpHelper& layer) {
  auto listed = list_route_interface_addresses(kFamilyInet, layer);
  if (auto* error = std::get_if<LocalAddressError>(&listed)) return std::move(*error);
  // The first IPv4 address in walk order wins; any IPv6 entry is passed over.
  for (const IpAddress& address : std::get<std::vector<IpAddress>>(listed)) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return *v4;
  }
  // Reached when the list is empty or holds no IPv4 address.
  return no_address();
}

LocalAddressResult local_ipv4_address() {
  return local_ipv4_address(system_ip_helper());
}

std::string error_message_text(std::uint32_t code, const IpHelper& layer) {
  char16_t* buffer = nullptr;
  // `buffer` is allocated by the call; the `unique_ptr` below hands it back through `local_free`
  // on every later return, even when `count` is 0.
  const std::uint32_t count = layer.format_message(code, &buffer);
  if (buffer == nullptr) return {};
  const auto release = [&layer](char16_t* units) { layer.local_free(units); };
  const std::unique_ptr<char16_t, decltype(release)> owned(buffer, release);
  if (count == 0) return {};
  return utf16_to_string_lossy(std::u16string_view(buffer, count));
}

std::string utf16_to_string_lossy(std::u16string_view units) {
  std::string out;
  // Each unit yields at least one byte, so the unit count is a lower bound on the output size.
  out.reserve(units.size());
  const auto put = [&out](char32_t cp) { text::append_code_point(out, cp); };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // A high surrogate followed by a low one: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600, and the low unit is then skipped.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      put(0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(unit);
    }
  }
  return out;
}

}  // namespace local_share
