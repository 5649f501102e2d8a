#include "live_server_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "wait_for.h"

namespace test_support {

namespace net = boost::asio;

RunningServer::RunningServer(const std::filesystem::path& path,
                             local_share::LiveServerLimits limits) {
  auto signal = runtime::StopSignal::create();
  sender_.emplace(std::move(signal.sender));
  local_share::LiveServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.limits = limits;
  // Runs on the server thread; port_ is atomic because the test thread reads it.
  options.on_listening = [this](std::uint16_t port) { port_ = port; };
  thread_ = std::thread([this, path, options, receiver = std::move(signal.receiver)]() mutable {
    auto share_runtime = local_share::ShareRuntime::build(2);
    if (share_runtime)
      local_share::serve_live_file(*share_runtime, path, std::move(receiver), options);
    // Also set when the runtime could not be built, in which case port_ stays 0.
    ended_ = true;
  });
  // A port that never appears fails the test without throwing; url() would then use port 0.
  EXPECT_TRUE(wait_for([&] { return port_ != 0; }));
}

RunningServer::~RunningServer() {
  stop();
  thread_.join();
}

void RunningServer::stop() {
  // send consumes the sender; the reset makes later calls, the destructor's among them, send
  // nothing.
  if (sender_) std::move(*sender_).send(true);
  sender_.reset();
}

std::string RunningServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

local_share::UniqueFd connected_socket(std::uint16_t port, const char* source) {
  local_share::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, source, &local.sin_addr), 1) << source;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
  return fd;
}

RawClient::RawClient(std::uint16_t port, int receive_buffer) : socket(io) {
  socket.open(net::ip::tcp::v4());
  // The buffer size is set before connect, so it applies from the handshake on.
  if (receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
  socket.connect({net::ip::make_address("127.0.0.1"), port});
}

void RawClient::send(std::string_view bytes) {
  net::write(socket, net::buffer(bytes.data(), bytes.size()));
}

// Any error, the end of stream included, stops the loop, after the bytes of that last read are
// kept.
std::string RawClient::read_to_end() {
  std::string all;
  boost::system::error_code ec;
  char chunk[4096];
  for (;;) {
    const std::size_t n = socket.read_some(net::buffer(chunk), ec);
    all.append(chunk, n);
    if (ec) return all;
  }
}

// net::read blocks until the buffer is full or an error comes; the string is cut to what arrived.
std::string RawClient::read_exactly(std::size_t bytes) {
  std::string all(bytes, '\0');
  boost::system::error_code ec;
  const std::size_t n = net::read(socket, net::buffer(all), ec);
  all.resize(n);
  return all;
}

}  // namespace test_support
