// The listener of the local sharing server: bind with retry, the accept loop, the stop
// block and the drain, and the runtime threads that run it all.
#include "glentfile/live_server.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "glentfile/live_connection.h"
#include "glentfile/local_share.h"

namespace glentfile {

namespace {

// After an address-in-use failure, binding is retried every 20 ms.
constexpr auto kBindRetryPause = std::chrono::milliseconds(20);
// A failed accept waits 50 ms before the next try.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(50);

void accept_next(const std::shared_ptr<ServerCore>& core) {
  // Each accepted socket is created on the next context in round robin order, while the handler
  // itself runs on the acceptor's strand.
  core->acceptor.async_accept(
      core->context.next_io().get_executor(),
      net::bind_executor(core->strand, [core](boost::system::error_code ec, Socket socket) {
        // Once draining starts or the acceptor is closed, the loop stops and an accepted socket is
        // simply dropped.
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
        // Nagle's delay is turned off so small heads and frames go out at once. A failure here is
        // ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        start_connection(core, std::move(socket));
        accept_next(core);
      }));
}

// Binds the listener, retrying while another server still holds the address.
bool bind_listener(ServerCore& core) {
  boost::system::error_code ec;
  // An address that does not parse fails at once, without retrying.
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
    // Only address-in-use is retried, and only until `bind_retry` has passed. With a retry of one
    // second that is about 50 attempts.
    if (ec != net::error::address_in_use || std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    std::this_thread::sleep_for(kBindRetryPause);
  }
}

}  // namespace

// The acceptor and the pause timer live on the strand over the first context.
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
      media_type(media_type_of(served_extension(served))),
      options(server_options) {}

bool ServerCore::enroll(Drainer drainer) {
  std::lock_guard lock(mutex_);
  if (draining_) return true;
  // Forget connections that have ended, so the list stays as long as the open ones.
  if (drainers_.size() >= 64 && drainers_.size() % 64 == 0) {
    std::erase_if(drainers_, [](const Drainer& d) { return d.connection.expired(); });
  }
  drainers_.push_back(std::move(drainer));
  return false;
}

bool ServerCore::draining() const {
  std::lock_guard lock(mutex_);
  return draining_;
}

void ServerCore::begin_drain() {
  std::vector<Drainer> drainers;
  {
    std::lock_guard lock(mutex_);
    if (draining_) return;
    draining_ = true;
    // The list is taken out under the lock and the drain callbacks run outside it, so enroll() on
    // other threads is never blocked by them.
    drainers.swap(drainers_);
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  // Dropping the guards lets the other contexts' run() return once their connections are gone.
  keep_running.clear();
  for (const Drainer& drainer : drainers) {
    if (!drainer.connection.expired()) drainer.drain();
  }
}

Answer answer_request(const ServerCore& core, const LiveRequest& request) {
  Answer answer;
  // decide_reply calls the opener only when it needs the file. The file is kept only if the reply
  // is sent from it.
  answer.reply = decide_reply(request, core.served, core.media_type, [&] {
    answer.file = std::make_shared<OpenedFile>(open_live_file(core.path));
    return answer.file->facts;
  });
  if (!answer.reply.from_file) answer.file.reset();
  return answer;
}

std::optional<ShareRuntime> ShareRuntime::build(unsigned threads) {
  // A count of 0 means one thread per hardware thread, and at least one, since
  // hardware_concurrency may report 0.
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
  // Any outcome of the stop channel starts the drain. The callback only posts, and finds no core
  // once wait() has finished.
  core_->stop->on_done([hook](runtime::StopPoll) {
    std::lock_guard lock(hook->mutex);
    if (auto core = hook->core.lock()) {
      net::post(core->strand, [core] { core->begin_drain(); });
    }
  });
  std::vector<std::thread> helpers;
  std::size_t running = 1;
  // Context 0 is run by the calling thread, and each further context gets a helper thread plus a
  // work guard, so its run() does not return while idle.
  for (; running < context.ios.size(); ++running) {
    net::io_context& io = *context.ios[running];
    core_->keep_running.push_back(net::make_work_guard(io));
    try {
      helpers.emplace_back([&io] { io.run(); });
    } catch (const std::system_error&) {
      core_->keep_running.pop_back();
      break;  // fewer threads serve as well
    }
  }
  // Dropping contexts whose thread failed to start keeps next_io() from placing connections where
  // nothing runs them.
  context.ios.resize(running);  // connections go only to contexts that are run
  net::post(core_->strand, [core = core_] { accept_next(core); });
  core_.reset();  // from here the connections and handlers keep the core alive
  // This returns when the first context has no work left, meaning the acceptor is closed and its
  // connections are gone.
  context.io().run();
  for (auto& helper : helpers) helper.join();
  // Emptying the hook under its lock means a stop that arrives later posts nothing to a runtime
  // that may be gone.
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
    // Asking for port 0 reports the port actually bound. If the endpoint cannot be read, the
    // requested port is reported instead.
    options.on_listening(ec ? options.port : bound.port());
  }
  return LiveServerFuture(runtime, std::move(core));
}

bool serve_live_file(ShareRuntime& runtime, const std::filesystem::path& path,
                     runtime::StopReceiver stop, const LiveServerOptions& options) {
  // A server that cannot bind returns false at once. Otherwise this blocks until the drain has
  // finished.
  auto server = live_server_future(runtime, path, std::move(stop), options);
  if (!server) return false;
  server->wait();
  return true;
}

}  // namespace glentfile
