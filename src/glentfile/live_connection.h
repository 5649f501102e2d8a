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

struct ShareRuntime::Context {
  explicit Context(unsigned thread_count)
      : threads(thread_count), io(static_cast<int>(thread_count)) {}
  unsigned threads;
  net::io_context io;
};

/// One open connection as the server sees it: whether it is still there, and how to ask it
/// to finish the exchange under way and close.
struct Drainer {
  std::weak_ptr<void> connection;
  std::function<void()> drain;
};

struct ServerCore {
  ServerCore(net::io_context& context, const std::filesystem::path& served_path,
             const LiveServerOptions& server_options);

  net::io_context& io;
  net::strand<net::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  net::steady_timer accept_pause;
  std::filesystem::path path;
  std::string served;
  std::string media_type;
  LiveServerOptions options;
  std::optional<runtime::StopReceiver> stop;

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
void start_connection(std::shared_ptr<ServerCore> core, tcp::socket socket);

/// Serves an HTTP/2 connection whose first bytes (`received`) were already read.
void start_http2_connection(std::shared_ptr<ServerCore> core, tcp::socket socket,
                            std::string received);

}  // namespace glentfile
