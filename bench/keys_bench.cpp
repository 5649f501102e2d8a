// Add, delete and select with 1, 5 and 20 stored keys, derivations serial (1 thread) or
// parallel (the default bound).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/app_handle.h"
#include "app/key_context.h"
#include "keys/key_operations.h"
#include "keys/key_store.h"
#include "settings_files.h"
#include "temp_dir.h"
#include "test_shell.h"

namespace {

// One settings folder and shell for the whole run (APP_HANDLE is set once per process).
struct BenchEnvironment {
  // Calls isolate_configuration on the temporary folder with a fixed pass phrase before filling
  // APP_HANDLE, so every key operation in the run uses that folder; the fill happens once because
  // environment() builds one instance.
  BenchEnvironment() {
    test_support::isolate_configuration(dir.path(), "bench pass phrase");
    app::APP_HANDLE().fill(shell.handle());
  }
  // Declared before shell, so it is constructed first and shell's initializer can use dir.path().
  test_support::TempDir dir;
  test_support::TestShell shell{dir.path()};
};

BenchEnvironment& environment() {
  // Built on first use, shared by all benchmarks, and never deleted.
  static BenchEnvironment* const instance = new BenchEnvironment;
  return *instance;
}

keys::KeyContext context_of(const benchmark::State& state) {
  auto context = app::key_context();
  // The second argument picks the thread count: 0 gives one derivation thread, 1 gives
  // default_derivation_threads(); Args {20, 0} runs 20 keys serially.
  context.store.derivation_threads = state.range(1) == 0 ? 1 : keys::default_derivation_threads();
  return context;
}

// Names are "key 0" to "key N-1", each with a 32-character value of one letter cycling a to z, so
// i = 27 gives 'b' repeated 32 times.
void store_keys(std::int64_t count) {
  std::vector<keys::ApiKey> list;
  for (std::int64_t i = 0; i < count; ++i) {
    list.push_back({"key " + std::to_string(i), std::string(32, static_cast<char>('a' + i % 26))});
  }
  keys::save_api_keys(std::move(list), app::key_store());
}

void BM_AddApiKey(benchmark::State& state) {
  auto& env = environment();
  for (auto _ : state) {
    // Rewriting the store and clearing events stay outside the timing, so each add or delete
    // starts from exactly `count` keys.
    state.PauseTiming();
    store_keys(state.range(0));
    env.shell.clear_events();
    state.ResumeTiming();
    keys::add_api_key(context_of(state), {"added", "value"});
  }
}

void BM_DeleteApiKey(benchmark::State& state) {
  auto& env = environment();
  for (auto _ : state) {
    state.PauseTiming();
    store_keys(state.range(0));
    env.shell.clear_events();
    state.ResumeTiming();
    // "key 0" exists for every count, since counts start at 1.
    keys::delete_api_key(context_of(state), "key 0");
  }
}

void BM_SelectApiKey(benchmark::State& state) {
  auto& env = environment();
  // Stored once; every iteration selects the same key from the same list.
  store_keys(state.range(0));
  for (auto _ : state) {
    keys::select_api_key(context_of(state), "key 0");
    state.PauseTiming();
    env.shell.clear_events();
    state.ResumeTiming();
  }
}

void key_counts(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"keys", "parallel"});
  for (std::int64_t count : {1, 5, 20}) {
    for (std::int64_t parallel : {0, 1}) bench->Args({count, parallel});
  }
  // Wall time rather than CPU time, since with parallel derivation the work runs on threads other
  // than the benchmark's.
  bench->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_AddApiKey)->Apply(key_counts);
BENCHMARK(BM_DeleteApiKey)->Apply(key_counts);
BENCHMARK(BM_SelectApiKey)->Apply(key_counts);

}  // namespace

BENCHMARK_MAIN();
