// Inside the local sharing server: the shared core of one server and the entry points of its
// HTTP/1.1 and HTTP/2 connections. Only the server's own files include it.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_share/live_deadline.h"
#include "local_share/live_file.h"
#include "local_share/live_reply.h"
#include "local_share/live_server.h"

namespace local_share {

namespace net = boost::asio;
using tcp = net::ip::tcp;

/// A connection's socket, bound to the single-threaded context it lives on: its handlers
/// never run concurrently, so it needs no strand and no type-erased executor.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

// One io_context per thread, each run by its own thread: a connection lives on one of them,
// so its completions never hop between threads. The first one also runs the acceptor.
struct ShareRuntime::Context {
  explicit Context(unsigned thread_count) : threads(thread_count) {
    for (unsigned i = 0; i < thread_count; ++i) ios.push_back(std::make_unique<net::io_context>(1));
  }
  // Handlers left in a connection's context may hold the server, whose strand and acceptor
  // belong to the first context: that one goes last.
  ~Context() {
    while (!ios.empty()) ios.pop_back();
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  net::io_context& io() { return *ios.front(); }
  /// The context for the next accepted connection, round robin. On the acceptor's strand.
  net::io_context& next_io() { return *ios[next++ % ios.size()]; }

  unsigned threads;
  std::vector<std::unique_ptr<net::io_context>> ios;
  std::size_t next = 0;
};

/// What the server knows of a connection when it looks for one to close at the cap: idle
/// (waiting for or reading a request head, or an HTTP/2 connection without streams) since
/// when, or busy and when it last got anywhere (request bytes read, answer bytes taken by the
/// peer). One word, so the server's choice and the connection's next step can't cross.
class IdleMark {
 public:
  using Clock = std::chrono::steady_clock;
  IdleMark() : state_(busy_at(Clock::now())) {}

  /// Idle from `since` on.
  void idle(Clock::time_point since) {
    std::int64_t seen = state_.load(std::memory_order_relaxed);
    while (seen != kEvicted && !state_.compare_exchange_weak(seen, idle_at(since))) {
    }
  }
  /// Busy, its last progress no earlier than `progress`; the mark it had (to restore), or
  /// nothing when the server has already chosen this connection to close.
  std::optional<std::int64_t> hold(Clock::time_point progress) {
    std::int64_t seen = state_.load(std::memory_order_relaxed);
    while (seen != kEvicted &&
           !state_.compare_exchange_weak(
               seen, busy(seen) ? std::max(seen, busy_at(progress)) : busy_at(progress))) {
    }
    if (seen == kEvicted) return std::nullopt;
    return seen;
  }
  /// While busy: it got somewhere at `at`.
  void progress(Clock::time_point at) {
    const std::int64_t next = busy_at(at);
    std::int64_t seen = state_.load(std::memory_order_relaxed);
    while (seen != kEvicted && busy(seen) && seen < next &&
           !state_.compare_exchange_weak(seen, next)) {
    }
  }
  /// Back to the idle mark `hold` returned; a busy one stays as it is now.
  void restore(std::int64_t seen) {
    if (busy(seen)) return;
    std::int64_t now = state_.load(std::memory_order_relaxed);
    while (now != kEvicted && busy(now) && !state_.compare_exchange_weak(now, seen)) {
    }
  }

  struct Evictable {
    std::int64_t since;  // idle or stalled since, in clock ticks
    std::int64_t seen;   // the mark to close it by
  };
  /// Whether the server may close it at `now` to make room: idle, or busy without progress
  /// for `stalled_after`.
  std::optional<Evictable> evictable(Clock::time_point now, Clock::duration stalled_after) const {
    const std::int64_t seen = state_.load(std::memory_order_relaxed);
    if (seen == kEvicted) return std::nullopt;
    const std::int64_t since = seen >> 1;
    if (busy(seen) && since > (now - stalled_after).time_since_epoch().count()) return std::nullopt;
    return Evictable{since, seen};
  }
  /// Marks it for closing when its mark is still `seen`.
  bool evict(std::int64_t seen) { return state_.compare_exchange_strong(seen, kEvicted); }

 private:
  // A time in clock ticks, shifted left one bit; the low bit set while busy.
  static constexpr std::int64_t kEvicted = -1;
  static std::int64_t ticks(Clock::time_point at) {
    return std::max<std::int64_t>(1, at.time_since_epoch().count());
  }
  static std::int64_t idle_at(Clock::time_point at) { return ticks(at) << 1; }
  static std::int64_t busy_at(Clock::time_point at) { return (ticks(at) << 1) | 1; }
  static bool busy(std::int64_t mark) { return mark != kEvicted && (mark & 1) != 0; }
  std::atomic<std::int64_t> state_;
};

/// What the server asks of an open connection.
enum class Ask { Drain, Evict };

/// One open connection as the server sees it: whether it is still there, where from, whether
/// it may be closed to make room, and how to ask it to finish the exchange under way (or to
/// close now) on its own thread.
struct ConnectionEntry {
  std::weak_ptr<void> connection;
  net::ip::address peer;
  std::shared_ptr<IdleMark> mark;
  std::function<void(Ask)> ask;
};

/// A connection's places among the server's open connections: one in the cap of all, one in
/// the share of its peer's address.
struct ConnectionSlots {
  BudgetSlot all;
  BudgetSlot peer;
};

struct ServerCore {
  ServerCore(ShareRuntime::Context& share_context, const std::filesystem::path& served_path,
             const LiveServerOptions& server_options);

  ShareRuntime::Context& context;
  net::io_context& io;
  net::strand<net::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  net::steady_timer accept_pause;
  std::filesystem::path path;
  std::string served;
  std::string media_type;
  LiveServerOptions options;  // limits with the caps worked out
  FileVersions versions;
  std::shared_ptr<std::atomic<std::size_t>> connections;  // open, counted by their slots
  std::optional<runtime::StopReceiver> stop;
  /// Keeps the other contexts running until the drain begins. On `strand`.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;

  /// Registers a new connection; true when the server is already draining.
  bool enroll(ConnectionEntry entry);
  /// Asks the connection idle (or stalled) the longest to close, of those from `peer` when
  /// given; false when none may be closed.
  bool evict_oldest_idle(const net::ip::address* peer = nullptr);
  /// The count of open connections from `peer`. On `strand`.
  std::shared_ptr<std::atomic<std::size_t>> share_of(const net::ip::address& peer);
  /// Stops accepting and asks every connection to finish. On `strand`.
  void begin_drain();
  bool draining() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ConnectionEntry> entries_;                                          // under mutex_
  bool draining_ = false;                                                         // under mutex_
  std::map<net::ip::address, std::shared_ptr<std::atomic<std::size_t>>> shares_;  // on strand
  std::size_t shares_swept_at_ = 64;  // the number of shares_ that starts the next sweep
};

/// The reply to `request` and the version of the file it is sent from.
struct Answer {
  LiveReply reply;
  std::shared_ptr<const OpenedFile> file;
};
Answer answer_request(ServerCore& core, const LiveRequest& request);

/// Seconds since the epoch, for Date.
std::int64_t seconds_now();

/// What the HTTP/1.1 and the HTTP/2 connection are made of, and what they do alike: enrol with
/// the server, wait until the socket takes more, close. `Self` is the connection; it has
/// `on_ask(Ask)` for the server's asks and `close()`, and makes this class its friend.
template <typename Self>
class LiveConnection : public std::enable_shared_from_this<Self> {
 protected:
  LiveConnection(std::shared_ptr<ServerCore> core, Socket socket, ConnectionSlots slot)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        slot_(std::move(slot)),
        deadline_(socket_.get_executor()) {}

  /// Idle from now on and known to the server, whose asks are posted to this connection's
  /// thread while it lives; a server that is already draining asks it to drain at once.
  void enroll_and_drain() {
    const std::weak_ptr<Self> weak = this->weak_from_this();
    mark_->idle(LazyDeadline::Clock::now());
    boost::system::error_code ignored;
    const bool draining =
        core_->enroll({weak, socket_.remote_endpoint(ignored).address(), mark_,
                       [weak, executor = socket_.get_executor()](Ask ask) {
                         if (auto self = weak.lock()) {
                           net::post(executor, [self, ask] { self->on_ask(ask); });
                         }
                       }});
    if (draining) static_cast<Self&>(*this).on_ask(Ask::Drain);
  }

  /// Runs `go(connection)` once the socket takes more, or closes the connection when the wait
  /// fails. Each wait gets the write time-out of its own, so a slow download that keeps moving
  /// is never cut while a reader that stopped is.
  template <typename Go>
  void when_writable(Go go) {
    deadline_.expire_after(core_->options.limits.write_timeout);
    socket_.async_wait(Socket::wait_write, [self = this->shared_from_this(),
                                            go = std::move(go)](boost::system::error_code ec) {
      if (ec) return self->close();
      self->mark_->progress(LazyDeadline::Clock::now());  // the peer took bytes
      go(*self);
    });
  }

  /// No more deadline; our side of the connection ends, then the socket.
  void close_socket() {
    boost::system::error_code ignored;
    deadline_.cancel();
    socket_.shutdown(Socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  std::shared_ptr<ServerCore> core_;
  Socket socket_;
  ConnectionSlots slot_;  // of this connection among the server's
  std::shared_ptr<IdleMark> mark_ = std::make_shared<IdleMark>();
  LazyDeadline deadline_;
};

/// Serves a freshly accepted connection: HTTP/1.1, or HTTP/2 once its first bytes are the
/// HTTP/2 preface.
void start_connection(std::shared_ptr<ServerCore> core, Socket socket, ConnectionSlots slot);

/// Serves an HTTP/2 connection whose first bytes (`received`) were already read.
void start_http2_connection(std::shared_ptr<ServerCore> core, Socket socket, ConnectionSlots slot,
                            std::string received);

}  // namespace local_share
