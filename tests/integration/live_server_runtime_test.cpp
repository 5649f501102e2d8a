// The sharing runtime's threads: a fault in a handler on any of them ends that handler, not
// the process, and the server goes on serving on every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_fetch.h"
#include "local_share/live_connection.h"
#include "platform/runtime/fatal.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace {

using namespace local_share;

TEST(ShareRuntimeFaults, AFaultInAHandlerEndsOnlyThatHandler) {
  test_support::TempDir dir;
  const auto path = dir.write("match.dvw", "match bytes");
  auto share_runtime = ShareRuntime::build(3);
  ASSERT_TRUE(share_runtime);
  // One fault waits on the sharing thread's own context and one on each helper's.
  for (const auto& io : share_runtime->context().ios) {
    net::post(*io, [] { runtime::fatal("injected"); });
  }

  auto signal = runtime::StopSignal::create();
  std::atomic<std::uint16_t> port = 0;
  std::atomic<bool> ended = false;
  LiveServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.on_listening = [&](std::uint16_t bound) { port = bound; };
  std::thread sharing([&, receiver = std::move(signal.receiver)]() mutable {
    serve_live_file(*share_runtime, path, std::move(receiver), options);
    ended = true;
  });
  ASSERT_TRUE(test_support::wait_for([&] { return port != 0; }));
  // Connections go round the three contexts: each one still serves.
  for (int i = 0; i < 6; ++i) {
    const auto got = test_support::fetch("http://127.0.0.1:" + std::to_string(port) + "/live.dvw",
                                         {.http2 = i % 2 == 1});
    EXPECT_EQ(got.body, "match bytes") << i << " " << got.error;
  }
  std::move(signal.sender).send(true);
  EXPECT_TRUE(test_support::wait_for([&] { return ended.load(); }));
  sharing.join();
}

}  // namespace
