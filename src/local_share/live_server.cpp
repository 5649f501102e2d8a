// The listener of the local sharing server: bind with retry, the accept loop, the stop
// block and the drain, and the runtime threads that run it all.
#include "local_share/live_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/runtime/fatal.h"
#include "platform/text/media_type.h"

#include "local_share/live_connection.h"
#include "local_share/local_share.h"

namespace local_share {

namespace {

constexpr auto kBindRetryPause = std::chrono::milliseconds(20);
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(50);

void accept_next(const std::shared_ptr<ServerCore>& core) {
  core->acceptor.async_accept(
      core->context.next_io().get_executor(),
      net::bind_executor(core->strand, [core](boost::system::error_code ec, Socket socket) {
        if (core->draining() || !core->acceptor.is_open()) return;
        if (ec) {
          // Out of descriptors and the like: pause rather than spin.
          core->accept_pause.expires_after(kAcceptErrorPause);
          core->accept_pause.async_wait(
              net::bind_executor(core->strand, [core](boost::system::error_code) {
                if (!core->draining()) accept_next(core);
              }));
          return;
        }
        boost::system::error_code ignored;
        // At the cap the connection idle (or stalled) the longest makes room; with none, the
        // new one is turned away, so that no peer can take the process's descriptors. A peer
        // address at its share makes room only among its own, so the rest stay open to others.
        const auto& limits = core->options.limits;
        const auto peer = socket.remote_endpoint(ignored).address();
        auto share = core->share_of(peer);
        const bool room =
            share->load(std::memory_order_relaxed) >= limits.max_connections_per_address
                ? core->evict_oldest_idle(&peer)
                : core->connections->load(std::memory_order_relaxed) < limits.max_connections ||
                      core->evict_oldest_idle();
        if (!room) {
          socket.close(ignored);
          return accept_next(core);
        }
        core->connections->fetch_add(1, std::memory_order_relaxed);
        share->fetch_add(1, std::memory_order_relaxed);
        ConnectionSlots slot{BudgetSlot(core->connections), BudgetSlot(std::move(share))};
        socket.set_option(tcp::no_delay(true), ignored);
        start_connection(core, std::move(socket), std::move(slot));
        accept_next(core);
      }));
}

// Binds the listener, retrying while another server still holds the address.
bool bind_listener(ServerCore& core) {
  boost::system::error_code ec;
  const auto address = net::ip::make_address(core.options.address, ec);
  if (ec) return false;
  const tcp::endpoint endpoint(address, core.options.port);
  const auto give_up = std::chrono::steady_clock::now() + core.options.bind_retry;
  for (;;) {
    core.acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    core.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) core.acceptor.bind(endpoint, ec);
    if (!ec) core.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return true;
    boost::system::error_code ignored;
    core.acceptor.close(ignored);
    if (ec != net::error::address_in_use || std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    std::this_thread::sleep_for(kBindRetryPause);
  }
}

// Runs one of the runtime's contexts until it runs out of work. A fault in a handler ends
// that handler only; the thread goes on with the others.
void run_context(net::io_context& io) {
  for (bool done = false; !done;) {
    runtime::run_guarded([&] {
      io.run();
      done = true;
    });
  }
}

// The caps of an unset limit: shares of the open-file limit as it is now.
LiveServerOptions with_caps(LiveServerOptions options) {
  rlimit limit{};
  std::size_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    files = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                            : static_cast<std::size_t>(limit.rlim_cur);
  }
  auto& limits = options.limits;
  if (limits.max_connections == 0) limits.max_connections = std::max<std::size_t>(8, files / 4);
  if (limits.max_open_files == 0) limits.max_open_files = std::max<std::size_t>(4, files / 8);
  if (limits.max_connections_per_address == 0) {
    limits.max_connections_per_address = std::max<std::size_t>(1, limits.max_connections / 2);
  }
  return options;
}

OpenLimits open_limits(const LiveServerLimits& limits) {
  OpenLimits open;
  open.in_memory_limit = limits.in_memory_limit;
  open.open_file_cap = limits.max_open_files;
  open.copy_bytes_cap = limits.max_copy_bytes;
  return open;
}

}  // namespace

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ServerCore::ServerCore(ShareRuntime::Context& share_context,
                       const std::filesystem::path& served_path,
                       const LiveServerOptions& server_options)
    : context(share_context),
      io(share_context.io()),
      strand(net::make_strand(io)),
      acceptor(strand),
      accept_pause(strand),
      path(served_path),
      served(served_name(served_path)),
      media_type(text::media_type_of(served_extension(served))),
      options(with_caps(server_options)),
      versions(open_limits(options.limits)),
      connections(std::make_shared<std::atomic<std::size_t>>(0)) {}

bool ServerCore::enroll(ConnectionEntry entry) {
  std::lock_guard lock(mutex_);
  if (draining_) return true;
  // Forget connections that have ended, so the list stays as long as the open ones.
  if (entries_.size() >= 64 && entries_.size() % 64 == 0) {
    std::erase_if(entries_, [](const ConnectionEntry& e) { return e.connection.expired(); });
  }
  entries_.push_back(std::move(entry));
  return false;
}

bool ServerCore::evict_oldest_idle(const net::ip::address* peer) {
  std::lock_guard lock(mutex_);
  const auto now = IdleMark::Clock::now();
  for (;;) {
    const ConnectionEntry* oldest = nullptr;
    IdleMark::Evictable oldest_mark{};
    for (const ConnectionEntry& entry : entries_) {
      if (peer != nullptr && entry.peer != *peer) continue;
      const auto mark = entry.mark->evictable(now, options.limits.stalled_after);
      if (!mark || entry.connection.expired()) continue;
      if (oldest == nullptr || mark->since < oldest_mark.since) {
        oldest = &entry;
        oldest_mark = *mark;
      }
    }
    if (oldest == nullptr) return false;
    // Lost the race against a request that has just begun, or one that got somewhere: look
    // again.
    if (oldest->mark->evict(oldest_mark.seen)) {
      oldest->ask(Ask::Evict);
      return true;
    }
  }
}

std::shared_ptr<std::atomic<std::size_t>> ServerCore::share_of(const net::ip::address& peer) {
  // Forget the addresses without connections once there are many.
  if (shares_.size() >= shares_swept_at_) {
    std::erase_if(shares_, [](const auto& share) {
      return share.second->load(std::memory_order_relaxed) == 0;
    });
    shares_swept_at_ = std::max<std::size_t>(64, 2 * shares_.size());
  }
  auto& share = shares_[peer];
  if (!share) share = std::make_shared<std::atomic<std::size_t>>(0);
  return share;
}

bool ServerCore::draining() const {
  std::lock_guard lock(mutex_);
  return draining_;
}

void ServerCore::begin_drain() {
  std::vector<ConnectionEntry> entries;
  {
    std::lock_guard lock(mutex_);
    if (draining_) return;
    draining_ = true;
    entries.swap(entries_);
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  keep_running.clear();
  for (const ConnectionEntry& entry : entries) {
    if (!entry.connection.expired()) entry.ask(Ask::Drain);
  }
}

Answer answer_request(ServerCore& core, const LiveRequest& request) {
  Answer answer;
  answer.reply = decide_reply(request, core.served, core.media_type, seconds_now(), [&] {
    answer.file = core.versions.current(core.path);
    return answer.file->facts;
  });
  if (!std::holds_alternative<FileSlice>(answer.reply.body)) answer.file.reset();
  return answer;
}

std::optional<ShareRuntime> ShareRuntime::build(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    return ShareRuntime(std::make_unique<Context>(threads));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ShareRuntime::ShareRuntime(std::unique_ptr<Context> context) : context_(std::move(context)) {}
ShareRuntime::ShareRuntime(ShareRuntime&&) noexcept = default;
ShareRuntime& ShareRuntime::operator=(ShareRuntime&&) noexcept = default;
ShareRuntime::~ShareRuntime() = default;

LiveServerFuture::LiveServerFuture(ShareRuntime& runtime, std::shared_ptr<ServerCore> core)
    : runtime_(&runtime), core_(std::move(core)) {}
LiveServerFuture::LiveServerFuture(LiveServerFuture&&) noexcept = default;
LiveServerFuture::~LiveServerFuture() = default;

void LiveServerFuture::wait() {
  auto& context = runtime_->context();
  // The stop block: any outcome of the channel starts the drain on the acceptor's strand.
  // It runs on the sender's thread, so it only posts, and only while this runtime lives.
  struct StopHook {
    std::mutex mutex;
    std::weak_ptr<ServerCore> core;  // under mutex; emptied before the runtime can go away
  };
  auto hook = std::make_shared<StopHook>();
  hook->core = core_;
  core_->stop->on_done([hook](runtime::StopPoll) {
    std::lock_guard lock(hook->mutex);
    if (auto core = hook->core.lock()) {
      net::post(core->strand, [core] { core->begin_drain(); });
    }
  });
  std::vector<std::thread> helpers;
  std::size_t running = 1;
  for (; running < context.ios.size(); ++running) {
    net::io_context& io = *context.ios[running];
    core_->keep_running.push_back(net::make_work_guard(io));
    try {
      helpers.emplace_back([&io] { run_context(io); });
    } catch (const std::system_error&) {
      core_->keep_running.pop_back();
      break;  // fewer threads serve as well
    }
  }
  context.ios.resize(running);  // connections go only to contexts that are run
  net::post(core_->strand, [core = core_] { accept_next(core); });
  core_.reset();  // from here the connections and handlers keep the core alive
  run_context(context.io());
  for (auto& helper : helpers) helper.join();
  std::lock_guard lock(hook->mutex);
  hook->core.reset();
}

std::optional<LiveServerFuture> live_server_future(ShareRuntime& runtime,
                                                   const std::filesystem::path& path,
                                                   runtime::StopReceiver stop,
                                                   const LiveServerOptions& options) {
  auto core = std::make_shared<ServerCore>(runtime.context(), path, options);
  if (!bind_listener(*core)) return std::nullopt;
  core->stop.emplace(std::move(stop));
  if (options.on_listening) {
    boost::system::error_code ec;
    const auto bound = core->acceptor.local_endpoint(ec);
    options.on_listening(ec ? options.port : bound.port());
  }
  return LiveServerFuture(runtime, std::move(core));
}

bool serve_live_file(ShareRuntime& runtime, const std::filesystem::path& path,
                     runtime::StopReceiver stop, const LiveServerOptions& options) {
  auto server = live_server_future(runtime, path, std::move(stop), options);
  if (!server) return false;
  server->wait();
  return true;
}

}  // namespace local_share
