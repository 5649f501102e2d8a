// The sender's intervals and time-outs. The program runs with the defaults; tests pass
// shorter ones so that they wait on conditions rather than on the clock.
#pragma once

#include <chrono>

#include "platform/http_client/http_client.h"

namespace glentfile {

struct UploadTimings {
  /// Bounds the upload request, in place of the client's default.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  /// The wait at the end of an attempt before upload_running is cleared.
  std::chrono::milliseconds pause{std::chrono::seconds(3)};
};

struct SenderTimings {
  /// How often the watcher reads the watched path's metadata.
  std::chrono::milliseconds poll_interval{500};
  /// The check loop's sleep before each pass.
  std::chrono::milliseconds check_interval{std::chrono::seconds(1)};
  /// Bounds each existence-check request.
  std::chrono::milliseconds check_timeout{http_client::kDefaultTimeout};
  UploadTimings upload;
};

/// What the program runs with.
inline constexpr SenderTimings kSenderTimings{};

}  // namespace glentfile
