// One check pass at rest: a file chosen, no key, nothing changed. The pass runs every
// second for as long as the program is open.
#include <benchmark/benchmark.h>

#include <memory>

#include "glentfile/check_pass.h"
#include "glentfile/sender_timings.h"
#include "glentfile/watched_file.h"
#include "platform/ip_helper/ip_helper.h"
#include "platform/shell/message_payload.h"
#include "temp_dir.h"

namespace {

void BM_CheckPassAtRest(benchmark::State& state) {
  test_support::TempDir dir;
  auto handle = std::make_shared<shell::Shell>();
  std::size_t sent = 0;
  // What the window does first with each event: its payload as JSON text.
  handle->emit_all = [&sent](std::string_view, const shell::MessagePayload& payload) {
    sent += shell::message_payload_to_json_text(payload).size();
  };
  const auto watched = glentfile::make_watched_file(handle);
  replace_watched_path(*watched->lock(), dir.path() / "match.dvw");
  const auto& timings = glentfile::kSenderTimings;
  const auto network = ip_helper::remembering_ip_helper();
  for (auto _ : state) glentfile::check_chosen_file(watched, timings, network);
  benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_CheckPassAtRest);

}  // namespace

BENCHMARK_MAIN();
