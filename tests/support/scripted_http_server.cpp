/*
 * Runs a loopback HTTP server whose accepting and serving both happen on one io_context thread:
 * the constructor binds an ephemeral port, arms the first asynchronous accept and starts that
 * thread, and each accepted connection is then served synchronously to its end before the next
 * accept is armed. Every request records its target and copies the current reply under the shared
 * mutex, so the test thread may call set_reply and targets at any time. The destructor posts the
 * acceptor's close onto that thread and joins it.
 */
#include "scripted_http_server.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <mutex>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct ScriptedHttpServerState {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  ScriptedReply reply;
  std::vector<std::string> targets;
  std::uint16_t port = 0;
};

namespace {

// Returns on a read or write error (a client closing included), on hang_up, or after a request
// without keep-alive.
void serve(ScriptedHttpServerState& state, tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  while (true) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    ScriptedReply reply;
    {
      std::lock_guard lock(state.mutex);
      state.targets.emplace_back(request.target());
      reply = state.reply;
    }
    // A hang_up request still has its target recorded.
    if (reply.hang_up) return;
    http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                               request.version()};
    if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
    if (!reply.location.empty()) response.set(http::field::location, reply.location);
    response.body() = reply.body;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) return;
  }
}

// Accepts on the server's own thread; each connection is served there to its end.
void accept_next(const std::shared_ptr<ScriptedHttpServerState>& state) {
  state->acceptor.async_accept([state](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    serve(*state, std::move(socket));
    // Re-armed only after serve returns, so a second client waits until the first connection ends;
    // a failed accept after the close is not re-armed, which lets io.run finish.
    accept_next(state);
  });
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer() : state_(std::make_shared<ScriptedHttpServerState>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  accept_next(state_);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  // Closed on the server's thread, so no accept runs while the acceptor goes.
  asio::post(state_->io, [state = state_] {
    beast::error_code ec;
    state->acceptor.close(ec);
  });
  // A connection that a client keeps open occupies the only io thread, so this join waits until
  // that client closes.
  if (state_->thread.joinable()) state_->thread.join();
}

void ScriptedHttpServer::set_reply(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->reply = std::move(reply);
}

std::uint16_t ScriptedHttpServer::port() const {
  return state_->port;
}

std::string ScriptedHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> ScriptedHttpServer::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

}  // namespace test_support
