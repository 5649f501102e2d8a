// What the system's layer reads, shared with the layer that keeps it: the routing table's
// rows and the adapters, read and laid out into the callers' buffers.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ip_helper/ip_helper.h"

namespace ip_helper {

struct AdapterFacts {
  std::string name;
  std::uint32_t index = 0;
  std::vector<sockaddr_storage> addresses;  // its IPv4 and IPv6 addresses, in list order
};

/// The rows of /proc/net/route in file order, each row's interface name in `names` and its
/// index left 0; 0, 232 when there are none, 50 without the file, 31 when it can't be read.
std::uint32_t read_routes(std::vector<ForwardRow>& rows, std::vector<std::string>& names);

/// Fills in the rows' interface indexes from their names.
void look_up_indexes(std::vector<ForwardRow>& rows, const std::vector<std::string>& names);

/// `rows` into the caller's table (sorted by destination when `order`), or 122 and the size
/// it needs.
std::uint32_t fill_forward_table(std::vector<ForwardRow> rows, ForwardTable* table,
                                 std::uint32_t* size, bool order);

/// Every adapter with its IPv4 and IPv6 addresses; 0, 232 when there are none, or the code
/// of the failure.
std::uint32_t read_adapters(std::vector<AdapterFacts>& adapters);

/// Whether `family` is one the adapter call takes.
bool known_family(std::uint32_t family);

/// The adapters and their addresses of `family` into the caller's buffer, or 111 and the
/// size it needs.
std::uint32_t fill_adapters(const std::vector<AdapterFacts>& adapters, std::uint32_t family,
                            AdapterAddresses* buffer, std::uint32_t* size);

}  // namespace ip_helper
