// Lowers this test process's soft open-file limit, so that limits can be reached with a few
// hundred descriptors.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>

namespace test_support {

/// Sets the soft limit to `soft` and returns the limit now in force; nothing when the hard
/// limit is below `soft` (the caller skips) or a call fails (the test fails too).
inline std::optional<rlimit> lower_open_file_limit(rlim_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ADD_FAILURE() << "getrlimit failed";
    return std::nullopt;
  }
  if (limit.rlim_max < soft) return std::nullopt;
  limit.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ADD_FAILURE() << "setrlimit failed";
    return std::nullopt;
  }
  return limit;
}

}  // namespace test_support
