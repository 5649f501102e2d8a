// The real sender against the test upload service: time from a save of the watched file to
// its upload request at the service, then CPU time and memory over an idle minute.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "app/key_context.h"
#include "app/watched_file_cell.h"
#include "glentfile/file_choice.h"
#include "glentfile/watched_file.h"
#include "keys/key_operations.h"
#include "test_shell.h"
#include "upload_test_environment.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bound for every wait below; a wait that runs past it ends the run with status 1.
constexpr auto kPatience = 20s;

struct Options {
  int saves = 30;
  int idle_seconds = 60;
};

// SAVES and IDLE_SECONDS override the defaults; zero, negative or non-numeric text becomes 1,
// because atoi gives 0 and max(1, 0) is 1.
Options options_from_environment() {
  Options options;
  if (const char* saves = std::getenv("SAVES")) options.saves = std::max(1, std::atoi(saves));
  if (const char* idle = std::getenv("IDLE_SECONDS")) {
    options.idle_seconds = std::max(1, std::atoi(idle));
  }
  return options;
}

// The key-store pass phrase must be in the environment before the configuration is read.
struct PassPhrase {
  PassPhrase() { ::setenv("GLENTFILE_PASS_PHRASE", "sender bench pass phrase", 1); }
};

// Member order matters: pass_phrase sets the environment variable before env and shell are built,
// and the watched file starts as "version 0".
struct Sender {
  PassPhrase pass_phrase;
  test_support::UploadTestEnvironment env;
  test_support::TestShell shell{env.dir.path() / "config"};
  std::filesystem::path file = env.dir.write("final.dvw", "version 0");

  // APP_HANDLE fills only once per process, so only the first Sender's shell is used.
  Sender() { app::APP_HANDLE().fill(shell.handle()); }

  // Uploads are listed with the primary service's first, then the secondary's, not by arrival
  // time.
  std::vector<test_support::RecordedRequest> uploads() const {
    std::vector<test_support::RecordedRequest> found;
    for (const auto* service : {&env.primary, &env.secondary}) {
      for (auto& r : service->requests()) {
        if (r.operation == "upload") found.push_back(std::move(r));
      }
    }
    return found;
  }
  // Reads upload_running under the watched file state's lock.
  bool upload_idle() const {
    const glentfile::StateRef state = *app::WATCHED_FILE().lock();
    return !state->lock()->upload_running;
  }
};

struct CpuAndMemory {
  double cpu_seconds = 0;
  long rss_kib = 0;
};

// Returns the number after "field:" in /proc/self/status, in the file's kB units; "VmRSS:   12345
// kB" gives 12345, as atol skips the spaces and stops at the next one. Returns -1 when the field
// is absent.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// User plus system CPU seconds of the whole process, with the resident size; a failing getrusage
// exits the process.
CpuAndMemory sample() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) {
    std::perror("getrusage");
    std::exit(1);
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), status_kib("VmRSS")};
}

// Takes the values by copy so sorting leaves the caller's order alone.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  // Nearest rank.
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  // With 30 values, 0.95 gives rank ceil(28.5) = 29, the 29th smallest; 0.5 gives rank 15. The
  // clamp maps fraction 0 to the smallest value.
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

int run(const Options& options) {
  Sender s;
  const auto before_sender = sample();
  // Both tasks go to the runtime's serial queue in this order, so the key is selected before the
  // file is chosen.
  s.shell.runtime().post_serial([] {
    keys::add_api_key(app::key_context(), {"Bench", "bench-key"});
    keys::select_api_key(app::key_context(), "Bench");
  });
  s.shell.runtime().post_serial([path = s.file] {
    auto holder = app::WATCHED_FILE().lock();
    glentfile::set_watched_file(*holder, path, glentfile::kSenderTimings);
  });
  // The choice itself uploads once; the saves come after it.
  if (!test_support::wait_for([&] { return s.uploads().size() >= 1; }, kPatience)) {
    std::fprintf(stderr, "the first upload did not arrive\n");
    return 1;
  }

  // Each save waits for the previous upload's 3-second pause to end, then a random 1-2 s
  // more, so saves land at random phases of the 500 ms poll and the 1 s check loop.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> gap_ms(1000, 2000);
  std::vector<double> latencies;
  for (int i = 1; i <= options.saves; ++i) {
    if (!test_support::wait_for([&] { return s.upload_idle(); }, kPatience)) {
      std::fprintf(stderr, "the upload worker did not become idle\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
    // Counted before the write, so the new request is the one at index count_before.
    const auto count_before = s.uploads().size();
    const auto saved = Clock::now();
    s.env.dir.write("final.dvw", "version " + std::to_string(i));
    if (!test_support::wait_for([&] { return s.uploads().size() > count_before; }, kPatience)) {
      std::fprintf(stderr, "save %d was not uploaded\n", i);
      return 1;
    }
    // Latency runs from the moment before the write to the service's receive time of that request.
    const auto arrived = s.uploads().at(count_before).received;
    latencies.push_back(std::chrono::duration<double>(arrived - saved).count());
    std::printf("save %2d: %.3f s\n", i, latencies.back());
    std::fflush(stdout);
  }

  // Waiting for idle first keeps the last save's upload out of the idle measurement.
  if (!test_support::wait_for([&] { return s.upload_idle(); }, kPatience)) return 1;
  const auto uploads_before_idle = s.uploads().size();
  const auto idle_start = sample();
  const auto idle_started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
  const auto idle_end = sample();
  const double idle_wall = std::chrono::duration<double>(Clock::now() - idle_started).count();
  const double idle_cpu = idle_end.cpu_seconds - idle_start.cpu_seconds;

  std::printf(
      "\nsave to upload request, %zu saves: median %.3f s, p95 %.3f s, min %.3f s, "
      "max %.3f s\n",
      latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.95),
      *std::min_element(latencies.begin(), latencies.end()),
      *std::max_element(latencies.begin(), latencies.end()));
  // CPU as a share of one core: 0.6 s of CPU over 60 s of wall time prints 1 %.
  std::printf(
      "idle %.1f s with the file watched: CPU %.3f s = %.3f %% of one core; "
      "uploads meanwhile: %zu\n",
      idle_wall, idle_cpu, 100.0 * idle_cpu / idle_wall, s.uploads().size() - uploads_before_idle);
  std::printf(
      "resident memory of the process (sender, test shell and test services): "
      "%ld KiB before the choice, %ld KiB at the idle start, %ld KiB at its end, "
      "peak %ld KiB\n",
      before_sender.rss_kib, idle_start.rss_kib, idle_end.rss_kib, status_kib("VmHWM"));
  return 0;
}

}  // namespace

int main() {
  const int status = run(options_from_environment());
  // Detached sender threads still run: end without static destructors.
  std::fflush(stdout);
  // _Exit does not flush stdio buffers, which is why stdout is flushed first.
  std::_Exit(status);
}
