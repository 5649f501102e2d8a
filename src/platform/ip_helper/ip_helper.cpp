// The IP-helper calls answered from Linux: routes from /proc/net/route, adapters and their
// addresses from getifaddrs, message texts from a table of the codes these calls return.
#include "platform/ip_helper/ip_helper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ip_helper {

namespace {

constexpr std::align_val_t kAlignment{8};

std::size_t align8(std::size_t n) {
  return (n + 7) & ~std::size_t{7};
}

std::uint32_t errno_code(int error) {
  return error == ENOMEM ? kNotEnoughMemory : kGenFailure;
}

// The rows of /proc/net/route in file order: interface name, destination, gateway, flags,
// refcnt, use, metric, mask (addresses as the kernel's native-endian hex words).
std::uint32_t read_routes(std::vector<ForwardRow>& rows) {
  std::ifstream file("/proc/net/route");
  if (!file) return kNotSupported;
  std::string line;
  if (!std::getline(file, line)) return kNoData;  // header only or empty
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint32_t destination = 0, gateway = 0, flags = 0, refcnt = 0, use = 0, metric = 0,
                  mask = 0;
    fields >> name >> std::hex >> destination >> gateway >> flags >> std::dec >> refcnt >> use >>
        metric >> std::hex >> mask;
    if (!fields) continue;
    ForwardRow row{};
    row.destination = destination;  // already in network byte order as read on the host
    row.mask = mask;
    row.next_hop = gateway;
    row.interface_index = if_nametoindex(name.c_str());
    row.type = gateway == 0 ? 3 : 4;  // direct or indirect
    row.protocol = 2;                 // local
    row.metric[0] = metric;
    rows.push_back(row);
  }
  if (file.bad()) return kGenFailure;
  return rows.empty() ? kNoData : kNoError;
}

std::uint32_t get_ip_forward_table(ForwardTable* table, std::uint32_t* size, bool order) {
  if (size == nullptr) return kInvalidParameter;
  std::vector<ForwardRow> rows;
  if (const auto code = read_routes(rows); code != kNoError) return code;
  if (order) {
    std::stable_sort(rows.begin(), rows.end(), [](const ForwardRow& a, const ForwardRow& b) {
      return ntohl(a.destination) < ntohl(b.destination);
    });
  }
  const std::size_t needed = offsetof(ForwardTable, rows) + rows.size() * sizeof(ForwardRow);
  if (table == nullptr || *size < needed) {
    *size = static_cast<std::uint32_t>(needed);
    return kInsufficientBuffer;
  }
  table->row_count = static_cast<std::uint32_t>(rows.size());
  std::memcpy(reinterpret_cast<std::byte*>(table) + offsetof(ForwardTable, rows), rows.data(),
              rows.size() * sizeof(ForwardRow));
  return kNoError;
}

struct AdapterFacts {
  std::string name;
  std::uint32_t index = 0;
  std::vector<const sockaddr*> addresses;
};

// Adapters in the order getifaddrs first names them, with their addresses of `family`.
std::vector<AdapterFacts> collect_adapters(const ifaddrs* list, std::uint32_t family) {
  std::vector<AdapterFacts> adapters;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    auto found = std::find_if(adapters.begin(), adapters.end(),
                              [&](const AdapterFacts& a) { return a.name == entry->ifa_name; });
    if (found == adapters.end()) {
      adapters.push_back({entry->ifa_name, if_nametoindex(entry->ifa_name), {}});
      found = adapters.end() - 1;
    }
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr) continue;
    const bool wanted =
        (address->sa_family == AF_INET && (family == kFamilyInet || family == kFamilyUnspec)) ||
        (address->sa_family == AF_INET6 && (family == kFamilyInet6 || family == kFamilyUnspec));
    if (wanted) found->addresses.push_back(address);
  }
  return adapters;
}

std::size_t adapters_size(const std::vector<AdapterFacts>& adapters) {
  std::size_t total = 0;
  for (const auto& adapter : adapters) {
    total += align8(sizeof(AdapterAddresses));
    for (const sockaddr* address : adapter.addresses) {
      total += align8(sizeof(UnicastAddress));
      total += align8(address->sa_family == AF_INET ? sizeof(SockAddrIn) : sizeof(SockAddrIn6));
    }
  }
  return total;
}

// Lays the adapters out in `buffer` (big enough, 8-aligned), linked in order.
void write_adapters(const std::vector<AdapterFacts>& adapters, std::byte* buffer) {
  std::byte* cursor = buffer;
  const auto take = [&cursor](std::size_t n) {
    std::byte* at = cursor;
    cursor += align8(n);
    return at;
  };
  AdapterAddresses* previous = nullptr;
  for (const auto& facts : adapters) {
    auto* adapter = new (take(sizeof(AdapterAddresses))) AdapterAddresses{};
    if (previous != nullptr) previous->next = adapter;
    previous = adapter;
    adapter->ipv4_index = facts.index;
    adapter->ipv6_index = facts.index;
    std::strncpy(adapter->name, facts.name.c_str(), sizeof(adapter->name) - 1);
    UnicastAddress* last = nullptr;
    for (const sockaddr* source : facts.addresses) {
      auto* unicast = new (take(sizeof(UnicastAddress))) UnicastAddress{};
      if (source->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(source);
        auto* out = new (take(sizeof(SockAddrIn))) SockAddrIn{};
        out->family = static_cast<std::uint16_t>(kFamilyInet);
        std::memcpy(out->address, &in->sin_addr, 4);
        unicast->address = {reinterpret_cast<const SockAddr*>(out), sizeof(SockAddrIn)};
      } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(source);
        auto* out = new (take(sizeof(SockAddrIn6))) SockAddrIn6{};
        out->family = static_cast<std::uint16_t>(kFamilyInet6);
        std::memcpy(out->address, &in6->sin6_addr, 16);
        out->scope_id = in6->sin6_scope_id;
        unicast->address = {reinterpret_cast<const SockAddr*>(out), sizeof(SockAddrIn6)};
      }
      if (last == nullptr) {
        adapter->first_unicast = unicast;
      } else {
        last->next = unicast;
      }
      last = unicast;
    }
  }
}

std::uint32_t get_adapters_addresses(std::uint32_t family, std::uint32_t /*flags*/,
                                     void* /*reserved*/, AdapterAddresses* buffer,
                                     std::uint32_t* size) {
  if (size == nullptr) return kInvalidParameter;
  if (family != kFamilyInet && family != kFamilyInet6 && family != kFamilyUnspec) {
    return kInvalidParameter;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno_code(errno);
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, freeifaddrs);
  const auto adapters = collect_adapters(list, family);
  if (adapters.empty()) return kNoData;
  const std::size_t needed = adapters_size(adapters);
  if (needed > UINT32_MAX) return kNotEnoughMemory;
  if (buffer == nullptr || *size < needed) {
    *size = static_cast<std::uint32_t>(needed);
    return kBufferOverflow;
  }
  write_adapters(adapters, reinterpret_cast<std::byte*>(buffer));
  return kNoError;
}

// The system's texts of the codes these calls give, line end included as the system has it.
std::u16string_view message_of(std::uint32_t code) {
  switch (code) {
    case kNoError:
      return u"The operation completed successfully.\r\n";
    case kNotEnoughMemory:
      return u"Not enough memory resources are available to process this command.\r\n";
    case kGenFailure:
      return u"A device attached to the system is not functioning.\r\n";
    case kNotSupported:
      return u"The request is not supported.\r\n";
    case kInvalidParameter:
      return u"The parameter is incorrect.\r\n";
    case kBufferOverflow:
      return u"The file name is too long.\r\n";
    case kInsufficientBuffer:
      return u"The data area passed to a system call is too small.\r\n";
    case kNoData:
      return u"The pipe is being closed.\r\n";
    case kAddressNotAssociated:
      return u"An address has not yet been associated with the network endpoint.\r\n";
    default:
      return {};
  }
}

std::uint32_t format_message(std::uint32_t code, char16_t** buffer) {
  if (buffer == nullptr) return 0;
  const std::u16string_view text = message_of(code);
  if (text.empty()) return 0;
  auto* units = new (std::nothrow) char16_t[text.size() + 1];
  if (units == nullptr) return 0;
  std::copy(text.begin(), text.end(), units);
  units[text.size()] = u'\0';
  *buffer = units;
  return static_cast<std::uint32_t>(text.size());
}

void local_free(char16_t* buffer) {
  delete[] buffer;
}

}  // namespace

void BufferDelete::operator()(std::byte* buffer) const noexcept {
  ::operator delete[](buffer, kAlignment);
}

Buffer allocate_buffer(std::size_t size) noexcept {
  return Buffer(static_cast<std::byte*>(::operator new[](size, kAlignment, std::nothrow)));
}

const IpHelper& system_ip_helper() {
  static const IpHelper layer{get_ip_forward_table, get_adapters_addresses, format_message,
                              local_free, allocate_buffer};
  return layer;
}

}  // namespace ip_helper
