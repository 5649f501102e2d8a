// Serving the watched file on the local network (HTTP on port 7474) and the local link.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "glentfile/local_address.h"
#include "glentfile/watched_file.h"

namespace glentfile {

/// "live." and the watched file's extension, or "live.dvw" when it has none.
std::string served_name(const std::filesystem::path& path);

/// "http://<address>:7474/<served name>".
std::string local_link(const Ipv4Address& address, std::string_view served);

/// The sharing thread's body: stops the previous server, announces the link, then serves
/// the watched path until the next file choice stops it.
void run_local_share(StateRef state);

}  // namespace glentfile
