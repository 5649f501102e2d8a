// The update check's decision on version-file bodies of the largest size it reads (64 KiB):
// time per body and the peak heap the decision needs, as a multiple of the body's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "app/update_check.h"

namespace {

// Heap bytes in use and their peak, counted by the replaced operator new below.
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

void note_allocation(void* block) {
  const std::size_t now = heap_in_use += malloc_usable_size(block);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

// 64 KiB of one repeated pattern, the worst cases for the number of parts and code points.
std::string body_of(std::int64_t kind) {
  static const char* const patterns[] = {"1.", "ab", "\xE2\x92\xB6.", "1.1.0", "-"};
  std::string body;
  while (body.size() < 64 * 1024) body += patterns[kind];
  body.resize(64 * 1024);
  return body;
}

void BM_IsNewerVersion(benchmark::State& state) {
  const std::string body = body_of(state.range(0));
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use.load();
    heap_peak = before;
    benchmark::DoNotOptimize(app::is_newer_version(body));
    peak = std::max(peak, heap_peak.load() - before);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["peak_heap_per_body_byte"] =
      static_cast<double>(peak) / static_cast<double>(body.size());
}

BENCHMARK(BM_IsNewerVersion)->ArgName("pattern")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

// The replacements pair malloc with free; GCC sees only the new-expression behind them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  note_allocation(block);
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  heap_in_use -= malloc_usable_size(block);
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}

BENCHMARK_MAIN();
