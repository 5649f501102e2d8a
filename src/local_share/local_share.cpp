// The served name and the local link.
#include "local_share/local_share.h"

#include "platform/text/utf8.h"

namespace local_share {

std::string served_name(const std::filesystem::path& path) {
  // Bytes that are no UTF-8 become U+FFFD, so the name is always text and never fails.
  const std::string name = text::file_name_lossy(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "live.dvw";
  return "live." + name.substr(dot + 1);
}

std::string local_link(const Ipv4Address& address, std::string_view served) {
  return "http://" + address.to_string() + ":" + std::to_string(config::kLocalPort) + "/" +
         std::string(served);
}

}  // namespace local_share
