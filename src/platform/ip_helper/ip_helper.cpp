// The IP-helper calls answered from Linux: routes from /proc/net/route, adapters and their
// addresses from getifaddrs, message texts from a table of the codes these calls return.
#include "platform/ip_helper/ip_helper.h"
#include "platform/ip_helper/system_answers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ip_helper {

namespace {

// Alignment shared by allocate_buffer and BufferDelete: the aligned new[] and delete[] must be
// given the same value, and write_adapters places every piece on 8-byte steps from the buffer's
// start.
constexpr std::align_val_t kAlignment{8};

// Rounds `n` up to a multiple of 8 by adding 7 and clearing the low three bits: 28 gives 32, 40
// stays 40, 0 stays 0.
std::size_t align8(std::size_t n) {
  return (n + 7) & ~std::size_t{7};
}

// Only ENOMEM has a code of its own; every other errno becomes the general failure code.
std::uint32_t errno_code(int error) {
  return error == ENOMEM ? kNotEnoughMemory : kGenFailure;
}

// The whole of a /proc file in one go: such files have no size to ask for beforehand.
std::uint32_t read_proc_file(const char* path, std::string& text) {
  // Any failure to open, a missing file included, gives the not-supported code, which the header
  // documents as having no table.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kNotSupported;
  char chunk[4096];
  std::uint32_t code = kNoError;
  // Reads until end of file and retries reads cut short by a signal. Bytes are appended, so `text`
  // keeps what it held before, and on a read error whatever was read so far stays in it.
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      code = kGenFailure;
      break;
    }
  }
  ::close(fd);
  return code;
}

// The bytes a forward table of `count` rows takes.
std::size_t forward_table_bytes(std::size_t count) {
  // The count word before `rows` plus `count` rows; with the asserted sizes the rows start at byte
  // 4, so 3 rows need 4 + 3 × 56 = 172 bytes and an empty table 4.
  return offsetof(ForwardTable, rows) + count * sizeof(ForwardRow);
}

// Reads the next whitespace-separated field of `line` as a number in `base`.
bool next_number(std::string_view& line, int base, std::uint32_t& value) {
  // Skips leading blanks; false when only blanks remain, so a short line fails at its first
  // missing field.
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  // from_chars takes no sign and no 0x prefix, and fails on a value too large for 32 bits; any
  // such failure makes the caller drop the whole row.
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value, base);
  if (error != std::errc{}) return false;
  // Advances past the digits only, so the next call starts at the blank after them.
  line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  return true;
}

// One open socket for the interface-index questions of one call, asked once per name.
class InterfaceIndexes {
 public:
  // A socket that fails to open leaves socket_ negative, and every look-up then goes to
  // if_nametoindex instead.
  InterfaceIndexes() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~InterfaceIndexes() {
    if (socket_ >= 0) ::close(socket_);
  }
  InterfaceIndexes(const InterfaceIndexes&) = delete;
  InterfaceIndexes& operator=(const InterfaceIndexes&) = delete;

  /// 0 when the system knows no interface of that name, as if_nametoindex answers.
  std::uint32_t of(const std::string& name) {
    // Linear search of the names already asked in this call; unknown names are cached as 0 as
    // well, so each distinct name costs one system question.
    for (const auto& [known, index] : known_) {
      if (known == name) return index;
    }
    const std::uint32_t index = look_up(name);
    known_.emplace_back(name, index);
    return index;
  }

 private:
  std::uint32_t look_up(const std::string& name) const {
    // ifr_name holds at most IFNAMSIZ - 1 characters plus a terminator, so a longer name cannot go
    // through the ioctl and is handed to if_nametoindex.
    if (socket_ < 0 || name.size() >= IFNAMSIZ) return if_nametoindex(name.c_str());
    // Zero-initialised, so the copied name, shorter than the field, ends in a zero byte.
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    // Any ioctl failure, an unknown interface included, reads as index 0.
    if (::ioctl(socket_, SIOCGIFINDEX, &request) != 0) return 0;
    return static_cast<std::uint32_t>(request.ifr_ifindex);
  }

  int socket_;
  std::vector<std::pair<std::string, std::uint32_t>> known_;
};

// Reads the routes afresh on every call; with a null or too small table the needed size is
// reported without the per-row index look-ups.
std::uint32_t get_ip_forward_table(ForwardTable* table, std::uint32_t* size, bool order) {
  if (size == nullptr) return kInvalidParameter;
  std::vector<ForwardRow> rows;
  std::vector<std::string> names;
  if (const auto code = read_routes(rows, names); code != kNoError) return code;
  const std::size_t needed = forward_table_bytes(rows.size());
  // Only a table that fits is worth the index look-ups.
  if (table != nullptr && *size >= needed) look_up_indexes(rows, names);
  return fill_forward_table(std::move(rows), table, size, order);
}

// kFamilyUnspec accepts both IPv4 and IPv6 addresses; any other family value matches neither.
bool of_family(const sockaddr_storage& address, std::uint32_t family) {
  return (address.ss_family == AF_INET && (family == kFamilyInet || family == kFamilyUnspec)) ||
         (address.ss_family == AF_INET6 && (family == kFamilyInet6 || family == kFamilyUnspec));
}

// Adapters in the order getifaddrs first names them, with their IPv4 and IPv6 addresses. An
// adapter's index comes from its link-layer entry, which getifaddrs lists first; one without
// such an entry is asked for by name.
std::vector<AdapterFacts> collect_adapters(const ifaddrs* list) {
  std::vector<AdapterFacts> adapters;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An entry is made for every name, even one that never carries an address, so such an adapter
    // still appears in the output.
    auto found = std::find_if(adapters.begin(), adapters.end(),
                              [&](const AdapterFacts& a) { return a.name == entry->ifa_name; });
    if (found == adapters.end()) {
      adapters.push_back({entry->ifa_name, 0, {}});
      found = adapters.end() - 1;
    }
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr) continue;
    // Only the first link-layer entry sets the index; later ones are ignored.
    if (address->sa_family == AF_PACKET && found->index == 0) {
      found->index =
          static_cast<std::uint32_t>(reinterpret_cast<const sockaddr_ll*>(address)->sll_ifindex);
    } else if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
      // Only the bytes of the family's own structure are copied, so the rest of the zeroed
      // sockaddr_storage stays zero.
      sockaddr_storage copy{};
      std::memcpy(&copy, address,
                  address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      found->addresses.push_back(copy);
    }
  }
  for (auto& adapter : adapters) {
    // Adapters still without an index are asked by name; if that fails too, the index stays 0.
    if (adapter.index == 0) adapter.index = if_nametoindex(adapter.name.c_str());
  }
  return adapters;
}

// Must add exactly the pieces write_adapters takes, each rounded by align8, or the written layout
// outgrows the buffer. Each adapter counts even with no address of `family`; an IPv6 address adds
// its unicast entry plus 32 bytes for the 28-byte SockAddrIn6.
std::size_t adapters_size(const std::vector<AdapterFacts>& adapters, std::uint32_t family) {
  std::size_t total = 0;
  for (const auto& adapter : adapters) {
    total += align8(sizeof(AdapterAddresses));
    for (const auto& address : adapter.addresses) {
      if (!of_family(address, family)) continue;
      total += align8(sizeof(UnicastAddress));
      total += align8(address.ss_family == AF_INET ? sizeof(SockAddrIn) : sizeof(SockAddrIn6));
    }
  }
  return total;
}

// Lays the adapters and their addresses of `family` out in `buffer` (big enough, 8-aligned),
// linked in order.
void write_adapters(const std::vector<AdapterFacts>& adapters, std::uint32_t family,
                    std::byte* buffer) {
  // `take` hands out the next piece and moves the cursor by its size rounded to 8, so every piece
  // starts 8-aligned when the buffer does.
  std::byte* cursor = buffer;
  const auto take = [&cursor](std::size_t n) {
    std::byte* at = cursor;
    cursor += align8(n);
    return at;
  };
  AdapterAddresses* previous = nullptr;
  for (const auto& facts : adapters) {
    // Value-initialised, so the last adapter keeps a null `next` and first_unicast stays null when
    // no address of `family` follows.
    auto* adapter = new (take(sizeof(AdapterAddresses))) AdapterAddresses{};
    if (previous != nullptr) previous->next = adapter;
    previous = adapter;
    adapter->ipv4_index = facts.index;
    adapter->ipv6_index = facts.index;
    // At most 15 characters are copied; the last byte stays the zero from value-initialisation.
    std::strncpy(adapter->name, facts.name.c_str(), sizeof(adapter->name) - 1);
    UnicastAddress* last = nullptr;
    for (const auto& source : facts.addresses) {
      if (!of_family(source, family)) continue;
      auto* unicast = new (take(sizeof(UnicastAddress))) UnicastAddress{};
      // Address bytes are copied as the system stores them, in network byte order; port and flow
      // info stay zero.
      if (source.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&source);
        auto* out = new (take(sizeof(SockAddrIn))) SockAddrIn{};
        out->family = static_cast<std::uint16_t>(kFamilyInet);
        std::memcpy(out->address, &in->sin_addr, 4);
        unicast->address = {reinterpret_cast<const SockAddr*>(out), sizeof(SockAddrIn)};
      } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&source);
        auto* out = new (take(sizeof(SockAddrIn6))) SockAddrIn6{};
        out->family = static_cast<std::uint16_t>(kFamilyInet6);
        std::memcpy(out->address, &in6->sin6_addr, 16);
        out->scope_id = in6->sin6_scope_id;
        unicast->address = {reinterpret_cast<const SockAddr*>(out), sizeof(SockAddrIn6)};
      }
      // Addresses keep the order of `facts.addresses`: the first becomes first_unicast, and each
      // later one is linked from the one before.
      if (last == nullptr) {
        adapter->first_unicast = unicast;
      } else {
        last->next = unicast;
      }
      last = unicast;
    }
  }
}

// `flags` and `reserved` are not read. Adapters are read afresh on every call, the size-asking
// call included, so a second call can find a different size.
std::uint32_t get_adapters_addresses(std::uint32_t family, std::uint32_t /*flags*/,
                                     void* /*reserved*/, AdapterAddresses* buffer,
                                     std::uint32_t* size) {
  if (size == nullptr || !known_family(family)) return kInvalidParameter;
  std::vector<AdapterFacts> adapters;
  if (const auto code = read_adapters(adapters); code != kNoError) return code;
  return fill_adapters(adapters, family, buffer, size);
}

// The system's texts of the codes these calls give, line end included as the system has it.
std::u16string_view message_of(std::uint32_t code) {
  // Only the result codes defined in ip_helper.h have a text; any other code gives an empty view,
  // which format_message reports as 0.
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

// On success `*buffer` owns a new[] array holding the text and a terminating zero, to be released
// with local_free; the returned count leaves out the zero but includes the trailing CR LF. On
// failure nothing is allocated and `*buffer` is untouched.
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
  // Pairs with the new[] in format_message; only buffers from there may be passed.
  delete[] buffer;
}

}  // namespace

// The rows of /proc/net/route in file order: interface name, destination, gateway, flags,
// refcnt, use, metric, mask (addresses as the kernel's native-endian hex words); each row's
// interface name in `names`, its index left for the caller to look up.
std::uint32_t read_routes(std::vector<ForwardRow>& rows, std::vector<std::string>& names) {
  std::string text;
  if (const auto code = read_proc_file("/proc/net/route", text); code != kNoError) return code;
  std::string_view rest(text);
  // The first line names the columns and is skipped; with no newline at all there is no row to
  // read.
  const auto header_end = rest.find('\n');
  if (header_end == std::string_view::npos) return kNoData;  // header only or empty
  rest.remove_prefix(header_end + 1);
  // Blank lines and lines with a field that won't parse are skipped rather than failing the call;
  // a last line without a newline is still read.
  while (!rest.empty()) {
    const auto line_end = rest.find('\n');
    std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end == std::string_view::npos ? rest.size() : line_end + 1);
    const auto name_start = line.find_first_not_of(" \t");
    if (name_start == std::string_view::npos) continue;
    line.remove_prefix(name_start);
    // A name running to the line's end leaves find_first_of at npos, which min turns into the
    // line's length.
    const auto name_end = std::min(line.find_first_of(" \t"), line.size());
    std::string name(line.substr(0, name_end));
    line.remove_prefix(name_end);
    std::uint32_t destination = 0, gateway = 0, flags = 0, refcnt = 0, use = 0, metric = 0,
                  mask = 0;
    // Fields are taken in file order and all must parse; columns after the mask are never read.
    if (!next_number(line, 16, destination) || !next_number(line, 16, gateway) ||
        !next_number(line, 16, flags) || !next_number(line, 10, refcnt) ||
        !next_number(line, 10, use) || !next_number(line, 10, metric) ||
        !next_number(line, 16, mask)) {
      continue;
    }
    // Value-initialised, so policy, age, next_hop_as, interface_index and metrics 1 to 4 stay 0.
    ForwardRow row{};
    row.destination = destination;  // already in network byte order as read on the host
    row.mask = mask;
    row.next_hop = gateway;
    row.type = gateway == 0 ? 3 : 4;  // direct or indirect
    row.protocol = 2;                 // local
    row.metric[0] = metric;
    rows.push_back(row);
    // `names[i]` stays paired with `rows[i]`; look_up_indexes relies on that.
    names.push_back(std::move(name));
  }
  // A file whose lines all fail to parse counts as having no routes.
  return rows.empty() ? kNoData : kNoError;
}

void look_up_indexes(std::vector<ForwardRow>& rows, const std::vector<std::string>& names) {
  // One InterfaceIndexes for the whole table, so the socket is opened once and each distinct name
  // asked once.
  InterfaceIndexes indexes;
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].interface_index = indexes.of(names[i]);
}

// Copies `rows` (indexes looked up) into the caller's table, or says the size it needs.
std::uint32_t fill_forward_table(std::vector<ForwardRow> rows, ForwardTable* table,
                                 std::uint32_t* size, bool order) {
  // `rows` is taken by value, so sorting leaves the caller's vector, such as the remembered rows,
  // untouched.
  const std::size_t needed = forward_table_bytes(rows.size());
  // For 3 rows and a `*size` of 100, `*size` becomes 172 and nothing is written.
  if (table == nullptr || *size < needed) {
    *size = static_cast<std::uint32_t>(needed);
    return kInsufficientBuffer;
  }
  if (order) {
    // Destinations are in network byte order, so ntohl gives their numeric order; the default
    // route, destination 0, comes first, and the stable sort keeps file order among equal
    // destinations.
    std::stable_sort(rows.begin(), rows.end(), [](const ForwardRow& a, const ForwardRow& b) {
      return ntohl(a.destination) < ntohl(b.destination);
    });
  }
  table->row_count = static_cast<std::uint32_t>(rows.size());
  // Copied from the rows' offset rather than through `table->rows`, which declares one element; an
  // empty table gets only its count.
  std::memcpy(reinterpret_cast<std::byte*>(table) + offsetof(ForwardTable, rows), rows.data(),
              rows.size() * sizeof(ForwardRow));
  return kNoError;
}

std::uint32_t read_adapters(std::vector<AdapterFacts>& adapters) {
  ifaddrs* list = nullptr;
  // errno is mapped at once, before any other call can change it.
  if (getifaddrs(&list) != 0) return errno_code(errno);
  // Freed on return; collect_adapters copies names and addresses out of the list, so nothing
  // points into it afterwards.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, freeifaddrs);
  adapters = collect_adapters(list);
  // `adapters` is replaced, not appended to; no interfaces at all gives kNoData.
  return adapters.empty() ? kNoData : kNoError;
}

bool known_family(std::uint32_t family) {
  return family == kFamilyInet || family == kFamilyInet6 || family == kFamilyUnspec;
}

std::uint32_t fill_adapters(const std::vector<AdapterFacts>& adapters, std::uint32_t family,
                            AdapterAddresses* buffer, std::uint32_t* size) {
  const std::size_t needed = adapters_size(adapters, family);
  // A size that `*size` cannot hold is reported as out of memory instead of being truncated.
  if (needed > UINT32_MAX) return kNotEnoughMemory;
  if (buffer == nullptr || *size < needed) {
    *size = static_cast<std::uint32_t>(needed);
    return kBufferOverflow;
  }
  // `buffer` must be 8-aligned, as allocate_buffer gives, since every piece is placed on 8-byte
  // steps from its start.
  write_adapters(adapters, family, reinterpret_cast<std::byte*>(buffer));
  return kNoError;
}

// Must use the aligned array delete with kAlignment to pair with the aligned nothrow new[] in
// allocate_buffer.
void BufferDelete::operator()(std::byte* buffer) const noexcept {
  ::operator delete[](buffer, kAlignment);
}

Buffer allocate_buffer(std::size_t size) noexcept {
  // The nothrow form gives null instead of throwing, and the Buffer then holds null.
  return Buffer(static_cast<std::byte*>(::operator new[](size, kAlignment, std::nothrow)));
}

const IpHelper& system_ip_helper() {
  // A function-local static, built once on first call even when several threads reach it together,
  // as C++ guarantees; every member is a function of this file.
  static const IpHelper layer{get_ip_forward_table, get_adapters_addresses, format_message,
                              local_free, allocate_buffer};
  return layer;
}

}  // namespace ip_helper
