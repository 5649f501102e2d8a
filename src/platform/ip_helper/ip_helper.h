// Our own IP-helper layer: the routing-table, adapter and message-text calls with the
// contract the local address lookup is written against (caller-sized buffers, size rounds,
// Windows-style result codes), answered from Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace ip_helper {

// Result codes of the calls below.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBufferOverflow = 111;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kNoData = 232;
inline constexpr std::uint32_t kAddressNotAssociated = 1228;

// Address families as the calls number them.
inline constexpr std::uint32_t kFamilyUnspec = 0;
inline constexpr std::uint32_t kFamilyInet = 2;
inline constexpr std::uint32_t kFamilyInet6 = 23;

/// One routing-table row; addresses in network byte order.
struct ForwardRow {
  std::uint32_t destination;
  std::uint32_t mask;
  std::uint32_t policy;
  std::uint32_t next_hop;
  std::uint32_t interface_index;
  std::uint32_t type;
  std::uint32_t protocol;
  std::uint32_t age;
  std::uint32_t next_hop_as;
  std::uint32_t metric[5];
};
static_assert(sizeof(ForwardRow) == 56);

/// The routing-table buffer: a row count followed by that many rows.
struct ForwardTable {
  std::uint32_t row_count;
  ForwardRow rows[1];
};
static_assert(sizeof(ForwardTable) == 60);

/// A socket address as the calls lay it out: the family first, then family-specific bytes.
struct SockAddr {
  std::uint16_t family;
};
struct SockAddrIn {
  std::uint16_t family;  // kFamilyInet
  std::uint16_t port;
  std::uint8_t address[4];
  std::uint8_t zero[8];
};
struct SockAddrIn6 {
  std::uint16_t family;  // kFamilyInet6
  std::uint16_t port;
  std::uint32_t flow_info;
  std::uint8_t address[16];
  std::uint32_t scope_id;
};

struct SocketAddress {
  const SockAddr* sockaddr;  // may be null
  std::int32_t length;
};

struct UnicastAddress {
  const UnicastAddress* next;
  SocketAddress address;
};

/// One adapter entry of the adapter buffer; entries and their addresses are linked lists.
struct AdapterAddresses {
  const AdapterAddresses* next;
  std::uint32_t ipv4_index;  // 0 when IPv4 is not enabled on it
  std::uint32_t ipv6_index;
  const UnicastAddress* first_unicast;
  char name[16];
};

/// Owned buffer aligned to 8 bytes; freed with the matching aligned delete.
struct BufferDelete {
  void operator()(std::byte* buffer) const noexcept;
};
using Buffer = std::unique_ptr<std::byte, BufferDelete>;

/// The calls, as a record so that tests can answer them. Every member may be called from
/// any thread.
struct IpHelper {
  /// Fills `table` (of `*size` bytes) with the IPv4 routing table. 0; 122 with the needed
  /// size in `*size`; 50 or 232 when there is no table; other codes for other failures.
  std::function<std::uint32_t(ForwardTable* table, std::uint32_t* size, bool order)>
      get_ip_forward_table;
  /// Fills `buffer` (of `*size` bytes) with the adapters and their unicast addresses of
  /// `family`. 0; 111 with the needed size in `*size`; 232 when there are no adapters; other
  /// codes for other failures.
  std::function<std::uint32_t(std::uint32_t family, std::uint32_t flags, void* reserved,
                              AdapterAddresses* buffer, std::uint32_t* size)>
      get_adapters_addresses;
  /// The message text of `code` in a buffer it allocates into `*buffer`; the number of
  /// UTF-16 units stored (no terminating zero), 0 on failure.
  std::function<std::uint32_t(std::uint32_t code, char16_t** buffer)> format_message;
  /// Releases a buffer from `format_message`.
  std::function<void(char16_t* buffer)> local_free;
  /// A buffer of `size` bytes aligned to 8; null when it can't be allocated.
  std::function<Buffer(std::size_t size)> allocate;
};

/// The layer answered from this machine: /proc/net/route and getifaddrs.
const IpHelper& system_ip_helper();

/// The same answers, read once and kept until the kernel announces a change of links,
/// addresses or IPv4 routes (asked anew every time where such notices can't be had). Copies
/// of the record share what it keeps.
IpHelper remembering_ip_helper();

/// An aligned buffer from the heap; null when the allocation fails.
Buffer allocate_buffer(std::size_t size) noexcept;

}  // namespace ip_helper
