// Inside the local sharing server: the shared core of one server and the entry points of its
// HTTP/1.1 and HTTP/2 connections. Only the server's own files include it.
#pragma once

#include <boost/asio.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glentfile/live_file.h"
#include "glentfile/live_reply.h"
#include "glentfile/live_server.h"

namespace glentfile {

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

/// One open connection as the server sees it: whether it is still there, and how to ask it
/// to finish the exchange under way and close.
struct Drainer {
  std::weak_ptr<void> connection;
  std::function<void()> drain;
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
  LiveServerOptions options;
  std::optional<runtime::StopReceiver> stop;
  /// Keeps the other contexts running until the drain begins. On `strand`.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;

  /// Registers a new connection; true when the server is already draining.
  bool enroll(Drainer drainer);
  /// Stops accepting and asks every connection to finish. On `strand`.
  void begin_drain();
  bool draining() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Drainer> drainers_;  // under mutex_
  bool draining_ = false;          // under mutex_
};

/// The reply to `request` and the file it is sent from (opened anew on the route).
struct Answer {
  LiveReply reply;
  std::shared_ptr<OpenedFile> file;
};
Answer answer_request(const ServerCore& core, const LiveRequest& request);

/// Serves a freshly accepted connection: HTTP/1.1, or HTTP/2 once its first bytes are the
/// HTTP/2 preface.
void start_connection(std::shared_ptr<ServerCore> core, Socket socket);

/// Serves an HTTP/2 connection whose first bytes (`received`) were already read.
void start_http2_connection(std::shared_ptr<ServerCore> core, Socket socket,
                            std::string received);

}  // namespace glentfile
