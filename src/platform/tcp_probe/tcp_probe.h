// A plain blocking TCP connect to a literal IPv4 address: does the network reach it?
#pragma once

#include <cstdint>
#include <string_view>

namespace tcp_probe {

/// Whether a TCP connection to `ipv4_address`:`port` can be made; it is closed at once and
/// no data is sent. No name lookup and no time-out of its own: an address that never answers
/// takes the system's connect time-out. A text that is no IPv4 address gives false. Any thread.
bool can_connect(std::string_view ipv4_address, std::uint16_t port);

}  // namespace tcp_probe
