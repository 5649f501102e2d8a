// The local sharing server's runtime and lifetime: bind (with retry while an old server
// drains), serve until the stop signal, then drain gracefully.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "platform/runtime/stop_signal.h"

namespace local_share {

/// What a server open to a LAN needs bounded.
struct LiveServerLimits {
  /// A request head, both protocols; also an unfinished HTTP/1.1 chunk line or trailer section.
  std::size_t header_limit = 16 * 1024;
  std::chrono::milliseconds head_deadline{10'000};  // first byte to end of the head (or preface)
  /// A request body, dropped unread, with its chunk framing; more: 413.
  std::uint64_t body_limit = 1024 * 1024;
  std::chrono::milliseconds body_deadline{30'000};  // end of the head to end of the body
  std::chrono::milliseconds idle_timeout{30'000};   // no request under way (PINGs don't count)
  std::chrono::milliseconds write_timeout{30'000};  // a reply, or the socket, without progress
  std::uint32_t http2_max_streams = 100;
  std::uint32_t http2_reset_burst = 200;
  std::uint32_t http2_resets_per_second = 100;
  /// Open connections and files kept open at once; 0: a share of the process's open-file
  /// limit as it is when the server starts (a quarter and an eighth).
  std::size_t max_connections = 0;
  std::size_t max_open_files = 0;
  /// Of the open connections, how many one peer address may hold; 0: half of them.
  std::size_t max_connections_per_address = 0;
  /// At the cap, a connection busy with an exchange that got nowhere this long (no request
  /// bytes read, no answer bytes taken by the peer) may be closed like an idle one.
  std::chrono::milliseconds stalled_after{5'000};
  std::uint64_t in_memory_limit = 4 * 1024 * 1024;  // files up to this size are read whole
  std::size_t max_copy_bytes = 256 * 1024 * 1024;   // of all those copies at once
};

struct LiveServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = config::kLocalPort;      // 0: any free port (tests)
  std::chrono::milliseconds bind_retry{5'000};  // while the port is still taken
  LiveServerLimits limits;
  /// Called once on the binding thread with the port that was bound.
  std::function<void(std::uint16_t port)> on_listening;
};

struct ServerCore;

/// The sharing thread's own multi-threaded runtime (an io_context run by its threads).
class ShareRuntime {
 public:
  /// Nothing when the runtime can't be built. `threads` 0: one per core.
  static std::optional<ShareRuntime> build(unsigned threads = 0);
  ShareRuntime(ShareRuntime&&) noexcept;
  ShareRuntime& operator=(ShareRuntime&&) noexcept;
  ~ShareRuntime();

  struct Context;
  Context& context() const { return *context_; }

 private:
  explicit ShareRuntime(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

/// The bound server together with its stop condition.
class LiveServerFuture {
 public:
  LiveServerFuture(LiveServerFuture&&) noexcept;
  ~LiveServerFuture();
  /// Blocks the calling thread (running the runtime's threads) until the stop value or the
  /// closed channel has arrived and every connection has finished.
  void wait();

 private:
  friend std::optional<LiveServerFuture> live_server_future(ShareRuntime&,
                                                            const std::filesystem::path&,
                                                            runtime::StopReceiver,
                                                            const LiveServerOptions&);
  LiveServerFuture(ShareRuntime& runtime, std::shared_ptr<ServerCore> core);
  ShareRuntime* runtime_;
  std::shared_ptr<ServerCore> core_;
};

/// Binds the server for `path` on `runtime`, retrying for `options.bind_retry` while the
/// address is in use; nothing when it can't be bound. Call on the sharing thread.
std::optional<LiveServerFuture> live_server_future(ShareRuntime& runtime,
                                                   const std::filesystem::path& path,
                                                   runtime::StopReceiver stop,
                                                   const LiveServerOptions& options = {});

/// Serves `path` until `stop` completes, then drains; false when the port couldn't be bound.
bool serve_live_file(ShareRuntime& runtime, const std::filesystem::path& path,
                     runtime::StopReceiver stop, const LiveServerOptions& options = {});

}  // namespace local_share
