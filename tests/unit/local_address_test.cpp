// The local address lookup driven through a fake IP-helper layer, and once through the real one.
#include "local_share/local_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace local_share;
using namespace ip_helper;
using Kind = LocalAddressError::Kind;

struct FakeAddress {
  std::uint16_t family = kFamilyInet;  // 0: entry without a socket address
  // Sixteen bytes so an IPv6 address fits; an IPv4 address uses the first four.
  std::array<std::uint8_t, 16> bytes{};
};

// The remaining twelve bytes stay zero.
FakeAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {kFamilyInet, {a, b, c, d}};
}

struct FakeAdapter {
  // Handed back as the adapter's IPv4 interface index, the one routes are matched against.
  std::uint32_t index;
  std::vector<FakeAddress> addresses;
};

// Only destination, mask and interface index are set, the rest zero; destination 0 is what the
// lookup takes as a default route.
ForwardRow route(std::uint32_t destination, std::uint32_t interface_index, std::uint32_t mask = 0) {
  ForwardRow row{};
  row.destination = destination;
  row.mask = mask;
  row.interface_index = interface_index;
  return row;
}

// Answers the calls from its fields and records what it was asked.
struct FakeSystem {
  std::vector<ForwardRow> routes;
  std::optional<std::uint32_t> route_code;
  std::vector<FakeAdapter> adapters;
  std::optional<std::uint32_t> adapter_code;
  // Smaller than the lookup's first buffer of 15000, so by default the adapters fit in one call.
  std::uint32_t adapter_needed = 1000;
  std::size_t failing_allocation = SIZE_MAX;  // index of the allocation that fails
  std::map<std::uint32_t, std::u16string> messages;

  std::vector<std::uint32_t> route_sizes;
  std::vector<std::uint32_t> adapter_sizes;
  std::size_t allocations = 0;
  int formats = 0;
  int frees = 0;
  std::deque<UnicastAddress> unicasts;
  std::deque<SockAddrIn6> sockaddrs;  // large enough for either family

  IpHelper layer() {
    IpHelper fake;
    // The reply holds a four-byte row count followed by the rows: one row needs 4 + 56 = 60 bytes,
    // three need 172.
    fake.get_ip_forward_table = [this](ForwardTable* table, std::uint32_t* size, bool order) {
      // The lookup must ask for the table unsorted.
      EXPECT_FALSE(order);
      route_sizes.push_back(*size);
      // A forced code is returned before any size check, so the lookup's first call already sees
      // it.
      if (route_code) return *route_code;
      const auto needed = static_cast<std::uint32_t>(4 + routes.size() * sizeof(ForwardRow));
      if (*size < needed) {
        *size = needed;
        return kInsufficientBuffer;
      }
      table->row_count = static_cast<std::uint32_t>(routes.size());
      // Rows are copied straight after the four-byte count.
      std::memcpy(reinterpret_cast<std::byte*>(table) + 4, routes.data(),
                  routes.size() * sizeof(ForwardRow));
      return kNoError;
    };
    fake.get_adapters_addresses = [this](std::uint32_t family, std::uint32_t flags, void* reserved,
                                         AdapterAddresses* buffer, std::uint32_t* size) {
      EXPECT_EQ(family, kFamilyInet);
      EXPECT_EQ(flags, 0u);
      EXPECT_EQ(reserved, nullptr);
      // The lookup must hand over a buffer aligned to 8 bytes, since entries are built in place in
      // it.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 8, 0u);
      adapter_sizes.push_back(*size);
      if (adapter_code) return *adapter_code;
      // The buffer must meet the reported need and also hold one entry per adapter; otherwise the
      // needed size is written back for the next call.
      if (*size < adapter_needed || *size < adapters.size() * sizeof(AdapterAddresses)) {
        *size = adapter_needed;
        return kBufferOverflow;
      }
      for (std::size_t i = 0; i < adapters.size(); ++i) {
        // Entries are built in the caller's buffer and chained by next, while their unicast
        // entries point into this fake's deques, so the answer is valid only while the FakeSystem
        // lives.
        auto* entry = new (buffer + i) AdapterAddresses{};
        entry->next = i + 1 < adapters.size() ? buffer + i + 1 : nullptr;
        entry->ipv4_index = adapters[i].index;
        entry->ipv6_index = adapters[i].index + 100;  // never the one to compare
        UnicastAddress* last = nullptr;
        for (const FakeAddress& address : adapters[i].addresses) {
          auto& unicast = unicasts.emplace_back();
          // Family 0 leaves the unicast entry without a socket address, a case the lookup must
          // skip.
          if (address.family != 0) {
            auto& storage = sockaddrs.emplace_back();
            storage.family = address.family;
            if (address.family == kFamilyInet) {
              std::memcpy(reinterpret_cast<SockAddrIn*>(&storage)->address, address.bytes.data(),
                          4);
            } else {
              std::memcpy(storage.address, address.bytes.data(), 16);
            }
            unicast.address = {reinterpret_cast<const SockAddr*>(&storage), 28};
          }
          // Links each adapter's unicast entries into a list in the order given.
          if (last == nullptr) {
            entry->first_unicast = &unicast;
          } else {
            last->next = &unicast;
          }
          last = &unicast;
        }
      }
      return kNoError;
    };
    // An unknown code returns 0 without touching buffer; otherwise a terminated copy is handed out
    // and its length without the terminator returned.
    fake.format_message = [this](std::uint32_t code, char16_t** buffer) -> std::uint32_t {
      ++formats;
      auto found = messages.find(code);
      if (found == messages.end()) return 0;
      auto* units = new char16_t[found->second.size() + 1]();  // terminated, not counted
      std::copy(found->second.begin(), found->second.end(), units);
      *buffer = units;
      return static_cast<std::uint32_t>(found->second.size());
    };
    fake.local_free = [this](char16_t* buffer) {
      ++frees;
      delete[] buffer;
    };
    // Counts every allocation from 0; in the failure table 0 is the route buffer and 1 the adapter
    // buffer.
    fake.allocate = [this](std::size_t size) -> Buffer {
      if (allocations++ == failing_allocation) return nullptr;
      return allocate_buffer(size);
    };
    return fake;
  }
};

// A loopback adapter 1 comes first, then adapter 7, which holds the only default route.
FakeSystem one_lan_adapter() {
  FakeSystem system;
  system.routes = {route(0, 7)};
  system.adapters = {{1, {v4(127, 0, 0, 1)}}, {7, {v4(192, 168, 1, 20)}}};
  return system;
}

// The layer captures the system by pointer, so the system must outlive the lookup.
LocalAddressResult lookup(FakeSystem& system) {
  auto layer = system.layer();
  return local_ipv4_address(layer);
}

// Records a failure when the result is an address and returns a default error so the comparison
// after it still runs.
LocalAddressError error_of(const LocalAddressResult& result) {
  EXPECT_TRUE(std::holds_alternative<LocalAddressError>(result));
  if (const auto* error = std::get_if<LocalAddressError>(&result)) return *error;
  return {};
}

TEST(LocalAddress, FirstIpv4OfTheAdapterWithTheDefaultRoute) {
  auto system = one_lan_adapter();
  EXPECT_EQ(lookup(system), LocalAddressResult(Ipv4Address{{192, 168, 1, 20}}));
  // One call each: 60 bytes is room for the single row, and 15000 bytes exceeds the 1000 the fake
  // needs.
  EXPECT_EQ(system.route_sizes, (std::vector<std::uint32_t>{60}));
  EXPECT_EQ(system.adapter_sizes, (std::vector<std::uint32_t>{15000}));
}

TEST(LocalAddress, RoutingTableRoundsUseTheReportedSize) {
  auto system = one_lan_adapter();
  // Three rows don't fit in the first 60 bytes, so the fake reports 4 + 3 * 56 and the second call
  // asks for exactly that.
  system.routes = {route(0x0001A8C0, 3, 0x00FFFFFF), route(0x0000000A, 4), route(0, 7)};
  EXPECT_EQ(lookup(system), LocalAddressResult(Ipv4Address{{192, 168, 1, 20}}));
  EXPECT_EQ(system.route_sizes, (std::vector<std::uint32_t>{60, 4 + 3 * 56}));
}

TEST(LocalAddress, AdapterRoundsUseTheReportedSize) {
  auto system = one_lan_adapter();
  // The need of 40000 exceeds the first 15000, so a second call uses the reported size.
  system.adapter_needed = 40000;
  EXPECT_EQ(lookup(system), LocalAddressResult(Ipv4Address{{192, 168, 1, 20}}));
  EXPECT_EQ(system.adapter_sizes, (std::vector<std::uint32_t>{15000, 40000}));
}

TEST(LocalAddress, AdapterOrderWinsOverRouteOrder) {
  auto system = one_lan_adapter();
  // Both routes are default routes; the first adapter in the adapter list whose index has one
  // wins, even though the route to 9 is listed first.
  system.routes = {route(0, 9), route(0, 7)};
  system.adapters = {{7, {v4(10, 0, 0, 7)}}, {9, {v4(10, 0, 0, 9)}}};
  EXPECT_EQ(lookup(system), LocalAddressResult(Ipv4Address{{10, 0, 0, 7}}));
}

TEST(LocalAddress, SkipsEntriesWithoutIpv4AndTakesTheFirstIpv4) {
  FakeAddress v6{kFamilyInet6, {0xfe, 0x80}};
  FakeAddress no_sockaddr{0, {}};
  FakeAddress other_family{17, {1, 2, 3, 4}};
  auto system = one_lan_adapter();
  // An entry without a socket address, one of family 17 and an IPv6 one all come before the first
  // IPv4, which is taken; the second IPv4 is never looked at.
  system.adapters = {{7, {no_sockaddr, other_family, v6, v4(10, 1, 1, 1), v4(10, 2, 2, 2)}}};
  EXPECT_EQ(lookup(system), LocalAddressResult(Ipv4Address{{10, 1, 1, 1}}));

  auto layer = system.layer();
  // Listing keeps IPv6 and IPv4 addresses in order and drops the entry without a socket address
  // and the unknown family: three of the five remain.
  auto listed = list_route_interface_addresses(kFamilyInet, layer);
  ASSERT_TRUE(std::holds_alternative<std::vector<IpAddress>>(listed));
  const auto& addresses = std::get<std::vector<IpAddress>>(listed);
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(addresses[0], IpAddress(Ipv6Address{{0xfe, 0x80}}));
}

TEST(LocalAddress, DefaultRouteIsAnyMaskAndAnyAdapterState) {
  auto system = one_lan_adapter();
  system.routes = {route(0, 7, 0xFFFFFFFF)};  // the mask is never looked at
  EXPECT_EQ(lookup(system), LocalAddressResult(Ipv4Address{{192, 168, 1, 20}}));
}

TEST(LocalAddress, ComparesTheIpv4InterfaceIndexOnly) {
  auto system = one_lan_adapter();
  system.routes = {route(0, 107)};  // the fake's IPv6 index of adapter 7
  EXPECT_EQ(error_of(lookup(system)).kind, Kind::NoAddress);
}

// Each case gives NoAddress with an empty message: no destination-0 route, no adapter with the
// route's index, or an adapter with no IPv4 address at all.
TEST(LocalAddress, NoAddressCases) {
  struct Case {
    const char* label;
    std::vector<ForwardRow> routes;
    std::vector<FakeAdapter> adapters;
  };
  const Case cases[] = {
      {"no default route", {route(0x0001A8C0, 7)}, {{7, {v4(192, 168, 1, 20)}}}},
      {"only loopback", {route(0x0000007F, 1)}, {{1, {v4(127, 0, 0, 1)}}}},
      {"no adapter with that index", {route(0, 5)}, {{7, {v4(192, 168, 1, 20)}}}},
      {"adapter without IPv4", {route(0, 7)}, {{7, {FakeAddress{kFamilyInet6, {}}}}}},
      {"adapter without addresses", {route(0, 7)}, {{7, {}}}},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    system.routes = c.routes;
    system.adapters = c.adapters;
    const auto error = error_of(lookup(system));
    EXPECT_EQ(error, (LocalAddressError{Kind::NoAddress, {}})) << c.label;
  }
}

// Not-supported and no-data answers, and not-associated for adapters, give the default error,
// which the next test shows is of kind NoAddress; other codes give a system error carrying the
// code's text, empty when none is known. A failed allocation is reported with the text for code 8.
// adapter_calls is 0 whenever the adapter call is never made, including when its buffer can't be
// allocated.
TEST(LocalAddress, FailureTable) {
  struct Case {
    const char* label;
    std::optional<std::uint32_t> route_code;
    std::optional<std::uint32_t> adapter_code;
    std::size_t failing_allocation;
    LocalAddressError expected;
    std::size_t adapter_calls;
  };
  const auto system_error = [](const char* text) {
    return LocalAddressError{Kind::SystemError, text};
  };
  const Case cases[] = {
      {"routes not supported", kNotSupported, {}, SIZE_MAX, {}, 0},
      {"routes no data", kNoData, {}, SIZE_MAX, {}, 0},
      {"routes other code", 5, {}, SIZE_MAX, system_error("Access is denied.\r\n"), 0},
      {"routes unknown code", 999, {}, SIZE_MAX, system_error(""), 0},
      {"route buffer allocation", {}, {}, 0, system_error("Not enough memory.\r\n"), 0},
      {"adapters no data", {}, kNoData, SIZE_MAX, {}, 1},
      {"adapters not associated", {}, kAddressNotAssociated, SIZE_MAX, {}, 1},
      {"adapters other code", {}, 87, SIZE_MAX, system_error("The parameter is incorrect."), 1},
      {"adapter buffer allocation", {}, {}, 1, system_error("Not enough memory.\r\n"), 0},
  };
  for (const Case& c : cases) {
    auto system = one_lan_adapter();
    system.route_code = c.route_code;
    system.adapter_code = c.adapter_code;
    system.failing_allocation = c.failing_allocation;
    system.messages = {{5, u"Access is denied.\r\n"},
                       {8, u"Not enough memory.\r\n"},
                       {87, u"The parameter is incorrect."}};
    EXPECT_EQ(error_of(lookup(system)), c.expected) << c.label;
    EXPECT_EQ(system.adapter_sizes.size(), c.adapter_calls) << c.label;
    // Every message that was formatted must be freed once; code 999 has no text, so format returns
    // 0, nothing is allocated and there is one free fewer than formats.
    EXPECT_EQ(system.frees, system.formats - (c.route_code == 999u ? 1 : 0)) << c.label;
  }
}

TEST(LocalAddress, NoAddressNeverAsksForAMessage) {
  auto system = one_lan_adapter();
  system.adapter_code = kAddressNotAssociated;
  system.messages = {{kAddressNotAssociated, u"not associated"}};
  EXPECT_EQ(error_of(lookup(system)).kind, Kind::NoAddress);
  // Not-associated becomes NoAddress without looking up any message text.
  EXPECT_EQ(system.formats, 0);
}

TEST(LocalAddress, MessageTextKeepsLineBreaksAndReplacesUnpairedSurrogates) {
  FakeSystem system;
  // A lone high surrogate and a trailing lone low surrogate each become the replacement character,
  // the valid pair becomes four bytes, and the line break stays.
  system.messages = {{42, std::u16string(u"bad \xD800 pair\r\n") + u"\U0001F600 ok\xDC00"}};
  auto layer = system.layer();
  EXPECT_EQ(error_message_text(42, layer),
            "bad \xEF\xBF\xBD pair\r\n\xF0\x9F\x98\x80 ok\xEF\xBF\xBD");
  // The formatted buffer is freed once; code 43 has no text and gives an empty string.
  EXPECT_EQ(system.frees, 1);
  EXPECT_EQ(error_message_text(43, layer), "");
}

TEST(Utf16ToStringLossy, DecodesPairsAndReplacesLoneSurrogates) {
  struct Case {
    std::u16string units;
    std::string utf8;
  };
  // A low surrogate before a high one is two lone surrogates, so two replacements; a high
  // surrogate followed by 'a' is replaced and the 'a' is kept.
  const Case cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
      {u"\U00010348", "\xF0\x90\x8D\x88"},
      {std::u16string{char16_t(0xD800)}, "\xEF\xBF\xBD"},
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::u16string{char16_t(0xD800), u'a'},
       "\xEF\xBF\xBD"
       "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16_to_string_lossy(c.units), c.utf8);
}

// Whether the kernel's routing table has a default route, and whether it has any route:
// a network namespace with loopback only has neither.
struct Routes {
  bool any = false;
  bool default_route = false;
  std::vector<std::string> names;  // each row's interface, in table order
};
// Skips the header line and takes the first two fields of each row, interface name and destination
// as hex; destination "00000000" marks a default route, and lines that don't parse are skipped.
Routes kernel_routes() {
  Routes routes;
  std::ifstream table("/proc/net/route");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string name, destination;
    if (!(fields >> name >> destination)) continue;
    routes.any = true;
    if (destination == "00000000") routes.default_route = true;
    routes.names.push_back(name);
  }
  return routes;
}

TEST(SystemIpHelper, ThisMachineHasAnAddress) {
  const auto result = local_ipv4_address();
  // Without a default route the real lookup must give NoAddress, and nothing more can be checked.
  if (!kernel_routes().default_route) {
    ASSERT_TRUE(std::holds_alternative<LocalAddressError>(result));
    EXPECT_EQ(std::get<LocalAddressError>(result).kind, Kind::NoAddress);
    GTEST_SKIP() << "no default route on this machine: nothing to find but NoAddress";
  }
  ASSERT_TRUE(std::holds_alternative<Ipv4Address>(result))
      << std::get<LocalAddressError>(result).message;
  // An address found over the default route must not be a loopback one.
  EXPECT_NE(std::get<Ipv4Address>(result).octets[0], 127);
}

TEST(SystemIpHelper, SizeRoundsFollowTheContract) {
  const IpHelper& layer = system_ip_helper();
  std::uint32_t adapter_size = 8;
  // Eight bytes can't hold an adapter entry, so the real layer must report overflow and raise the
  // size.
  auto small = allocate_buffer(adapter_size);
  EXPECT_EQ(
      layer.get_adapters_addresses(kFamilyInet, 0, nullptr,
                                   reinterpret_cast<AdapterAddresses*>(small.get()), &adapter_size),
      kBufferOverflow);
  EXPECT_GT(adapter_size, 8u);
  // The real layer's message text keeps its trailing line break.
  EXPECT_EQ(error_message_text(kNoData, layer), "The pipe is being closed.\r\n");

  std::uint32_t size = 0;
  // With no routes at all the real table call answers no-data instead of a size.
  if (!kernel_routes().any) {
    EXPECT_EQ(layer.get_ip_forward_table(nullptr, &size, false), kNoData);
    GTEST_SKIP() << "no routes on this machine: the table's size rounds can't be seen";
  }
  // A zero size with no buffer must report the size needed: at least the count and one row, and a
  // whole number of rows after the count.
  EXPECT_EQ(layer.get_ip_forward_table(nullptr, &size, false), kInsufficientBuffer);
  EXPECT_GE(size, 60u);
  EXPECT_EQ((size - 4) % sizeof(ForwardRow), 0u);
}

// The layer names interfaces by the system's own indexes, in rows and adapters alike.
TEST(SystemIpHelper, RowsAndAdaptersCarryTheSystemsInterfaceIndexes) {
  const IpHelper& layer = system_ip_helper();
  std::uint32_t adapter_size = 0;
  // Asking with no buffer and size 0 yields the size the second call needs.
  ASSERT_EQ(layer.get_adapters_addresses(kFamilyUnspec, 0, nullptr, nullptr, &adapter_size),
            kBufferOverflow);
  auto adapters = allocate_buffer(adapter_size);
  ASSERT_EQ(layer.get_adapters_addresses(kFamilyUnspec, 0, nullptr,
                                         reinterpret_cast<AdapterAddresses*>(adapters.get()),
                                         &adapter_size),
            kNoError);
  int seen = 0;
  for (auto* adapter = reinterpret_cast<const AdapterAddresses*>(adapters.get());
       adapter != nullptr; adapter = adapter->next, ++seen) {
    // Each adapter's IPv4 index must be the system's own index for its name, and never 0.
    EXPECT_EQ(adapter->ipv4_index, if_nametoindex(adapter->name)) << adapter->name;
    EXPECT_NE(adapter->ipv4_index, 0u) << adapter->name;
  }
  EXPECT_GT(seen, 0);  // loopback at least

  const Routes routes = kernel_routes();
  if (!routes.any) GTEST_SKIP() << "no routes on this machine: no rows to look at";
  std::uint32_t size = 0;
  ASSERT_EQ(layer.get_ip_forward_table(nullptr, &size, false), kInsufficientBuffer);
  auto table = allocate_buffer(size);
  ASSERT_EQ(layer.get_ip_forward_table(reinterpret_cast<ForwardTable*>(table.get()), &size, false),
            kNoError);
  std::uint32_t count = 0;
  // The count and rows are copied out of the byte buffer at the offsets of ForwardTable rather
  // than read through a cast.
  std::memcpy(&count, table.get(), sizeof count);
  ASSERT_EQ(count, routes.names.size());
  for (std::uint32_t i = 0; i < count; ++i) {
    ForwardRow row;
    std::memcpy(&row, table.get() + offsetof(ForwardTable, rows) + i * sizeof(ForwardRow),
                sizeof row);
    // Rows come in the same order as /proc/net/route, so row i's index must match the name of the
    // kernel's row i.
    EXPECT_EQ(row.interface_index, if_nametoindex(routes.names[i].c_str())) << routes.names[i];
  }
}

// What a lookup through `layer` finds: the address's text, or "none".
std::string found_by(const IpHelper& layer) {
  const auto result = local_ipv4_address(layer);
  if (const auto* address = std::get_if<Ipv4Address>(&result)) return address->to_string();
  return std::get<LocalAddressError>(result).kind == Kind::NoAddress ? "none" : "error";
}

// One network ioctl on a socket of its own.
bool network_ioctl(unsigned long request, void* argument) {
  // A fresh datagram socket per call, closed whether or not the ioctl worked; false if either step
  // fails.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool done = fd >= 0 && ::ioctl(fd, request, argument) == 0;
  if (fd >= 0) ::close(fd);
  return done;
}

// The address is set before the flags are read because in ifreq the flags and the address share
// storage, and reading the flags overwrites it; the flags are then written back with up set or
// cleared.
bool set_loopback(const char* address, bool up) {
  ifreq entry{};
  std::strcpy(entry.ifr_name, "lo");
  auto* in = reinterpret_cast<sockaddr_in*>(&entry.ifr_addr);
  in->sin_family = AF_INET;
  if (::inet_pton(AF_INET, address, &in->sin_addr) != 1 || !network_ioctl(SIOCSIFADDR, &entry)) {
    return false;
  }
  if (!network_ioctl(SIOCGIFFLAGS, &entry)) return false;
  entry.ifr_flags = static_cast<short>(up ? entry.ifr_flags | IFF_UP : entry.ifr_flags & ~IFF_UP);
  return network_ioctl(SIOCSIFFLAGS, &entry);
}

// Destination and mask both zero with family set give a default route through lo with no gateway;
// request adds or deletes it.
bool default_route_over_loopback(unsigned long request) {
  rtentry route{};
  reinterpret_cast<sockaddr_in*>(&route.rt_dst)->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&route.rt_genmask)->sin_family = AF_INET;
  route.rt_flags = RTF_UP;
  char device[] = "lo";
  route.rt_dev = device;
  return network_ioctl(request, &route);
}

// In a network namespace of its own, where this test may change routes and addresses: the
// layer that keeps its answers finds what the system's layer finds after every change.
TEST(RememberingIpHelper, FindsWhatTheSystemFindsAfterEachChange) {
  // Runs in a forked child so the namespace change never reaches the test process; the child
  // answers through its exit code and uses _exit so it runs no exit handlers of the parent's copy.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fresh network namespace has only loopback, down and without routes, so the first step
    // expects none; 77 means the namespace can't be made.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    // Built before any change, so whatever it remembers must still follow each later change.
    const IpHelper remembering = remembering_ip_helper();
    const IpHelper& system = system_ip_helper();
    // Each step changes the network, then both layers must agree on the expected answer.
    struct Step {
      const char* expected;
      bool (*change)();
    };
    const Step steps[] = {
        {"none", [] { return true; }},
        {"none", [] { return set_loopback("127.0.0.1", true); }},
        {"127.0.0.1", [] { return default_route_over_loopback(SIOCADDRT); }},
        {"127.0.0.1", [] { return true; }},
        // A new address may take the routes over the old one with it: the route is laid
        // again where it went.
        {"127.0.0.9",
         [] {
           return set_loopback("127.0.0.9", true) &&
                  (default_route_over_loopback(SIOCADDRT) || errno == EEXIST);
         }},
        {"none", [] { return default_route_over_loopback(SIOCDELRT); }},
        {"127.0.0.9", [] { return default_route_over_loopback(SIOCADDRT); }},
        {"none", [] { return set_loopback("127.0.0.9", false); }},
    };
    // Step one reports 10 to 12, step two 20 to 22, and so on.
    int number = 10;
    for (const Step& step : steps) {
      if (!step.change()) ::_exit(77);  // no permission to change the namespace's network
      if (found_by(system) != step.expected) ::_exit(number);
      if (found_by(remembering) != step.expected) ::_exit(number + 1);
      // Asked a second time, so an answer it has remembered is checked too, not just the one it
      // fetched.
      if (found_by(remembering) != step.expected) ::_exit(number + 2);
      number += 10;
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 77 from the child means no permission somewhere, so the test is skipped rather than failed.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for a network namespace";
  // 10 * step + 0: the system's layer, + 1 or + 2: the remembering layer, went wrong there.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
