// Fuzzes the version parser with arbitrary version-file bodies; parsed versions must order
// consistently against the own version and themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto remote = app::parse_version(body);
  if (!remote) return 0;
  static const auto own = *app::parse_version("1.1.0");
  if (app::compare_versions(*remote, *remote) != 0) std::abort();
  if (app::compare_versions(*remote, own) != (0 <=> app::compare_versions(own, *remote))) {
    std::abort();
  }
  return 0;
}
