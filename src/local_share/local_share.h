// The local link of the served file (HTTP on port 7474) and what the sharing thread runs with.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "local_share/live_server.h"
#include "local_share/local_address.h"

namespace local_share {

/// "live." and the watched file's extension, or "live.dvw" when it has none.
std::string served_name(const std::filesystem::path& path);

/// "http://<address>:7474/<served name>".
std::string local_link(const Ipv4Address& address, std::string_view served);

/// What the sharing thread asks of its surroundings; tests replace parts of it.
struct LocalShareSetup {
  std::function<LocalAddressResult()> local_address = [] { return local_ipv4_address(); };
  unsigned threads = 0;  // of the sharing runtime; 0: one per core
  LiveServerOptions server;
};

}  // namespace local_share
