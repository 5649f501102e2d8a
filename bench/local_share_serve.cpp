// Runs the sharing server alone for the benchmark script: serves one file on
// 127.0.0.1:<port> with <threads> threads until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "local_share/live_server.h"
#include "platform/runtime/process.h"

int main(int argc, char** argv) {
  // Exactly three arguments are required; anything else prints usage and exits with 2.
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FILE PORT THREADS\n", argv[0]);
    return 2;
  }
  runtime::ignore_broken_pipes();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so the waiter and the server threads inherit the mask and
  // the signals stay pending for sigwait instead of ending the process.
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return 1;

  auto signal = runtime::StopSignal::create();
  std::thread waiter([&stop_signals, sender = std::move(signal.sender)]() mutable {
    int received = 0;
    sigwait(&stop_signals, &received);
    std::move(sender).send(true);
  });
  waiter.detach();

  // atoi yields 0 for text that is not a number; a runtime that cannot be built ends with status
  // 1.
  auto share_runtime = local_share::ShareRuntime::build(static_cast<unsigned>(std::atoi(argv[3])));
  if (!share_runtime) return 1;
  local_share::LiveServerOptions options;
  options.address = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  // Prints the bound port and flushes at once, since stdout may be a pipe read by the script.
  options.on_listening = [](std::uint16_t port) {
    std::printf("listening %u\n", port);
    std::fflush(stdout);
  };
  return local_share::serve_live_file(*share_runtime, argv[1], std::move(signal.receiver), options)
             ? 0
             : 1;
}
