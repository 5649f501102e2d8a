/*
 * Runs the glentfile live server for one test on its own thread: the constructor moves the stop
 * receiver into a thread that builds a ShareRuntime with 2 and serves `path`, stores the port
 * through on_listening and waits for it; stop sends once, and the destructor stops and joins.
 */
#include "live_test_server.h"

#include <gtest/gtest.h>

#include "wait_for.h"

namespace test_support {

RunningServer::RunningServer(const std::filesystem::path& path,
                             glentfile::LiveServerLimits limits) {
  auto signal = runtime::StopSignal::create();
  sender_.emplace(std::move(signal.sender));
  glentfile::LiveServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.limits = limits;
  options.on_listening = [this](std::uint16_t port) { port_ = port; };
  thread_ = std::thread([this, path, options, receiver = std::move(signal.receiver)]() mutable {
    auto share_runtime = glentfile::ShareRuntime::build(2);
    if (share_runtime) serve_live_file(*share_runtime, path, std::move(receiver), options);
    // Also set when the runtime could not be built.
    ended_ = true;
  });
  EXPECT_TRUE(wait_for([&] { return port_ != 0; }));
}

RunningServer::~RunningServer() {
  stop();
  thread_.join();
}

std::string RunningServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void RunningServer::stop() {
  if (sender_) std::move(*sender_).send(true);
  sender_.reset();
}

}  // namespace test_support
