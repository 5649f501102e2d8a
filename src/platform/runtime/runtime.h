// The asynchronous runtime the shell runs page listeners on: worker threads, a serial
// executor for listeners, a blocking pool, and plain detached threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace runtime {

struct RuntimeCore;

/// Worker threads plus a blocking pool. Threads of either kind are "threads of this
/// runtime": `spawn_blocking` called on them starts a task here. The workers stop when the
/// last `Runtime` handle and the last blocking task are gone.
class Runtime {
 public:
  explicit Runtime(std::size_t worker_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Queues `task` behind every task posted before it: tasks run on worker threads one at a
  /// time, in posting order. Any thread may call it. A fault ends only that task.
  void post_serial(std::function<void()> task);

  /// Starts `task` on a new blocking-pool thread of this runtime, not awaited.
  void spawn_blocking(std::function<void()> task);

 private:
  std::shared_ptr<RuntimeCore> core_;
};

/// Starts `task` on the blocking pool of the runtime that the calling thread belongs to.
/// Fatal when the caller is none of a runtime's threads, or the thread cannot start.
void spawn_blocking(std::function<void()> task);

/// Runs a blocking call from a runtime thread, returning its result on this thread.
template <typename F>
auto block_in_place(F&& call) {
  // Blocking-pool threads may block freely; the call simply runs here.
  return std::forward<F>(call)();
}

/// Whether the calling thread belongs to some runtime.
bool on_runtime_thread();

/// Starts a plain detached thread whose body is guarded by `run_guarded`. Fatal when the
/// thread cannot be started.
void spawn_thread(std::function<void()> body);

}  // namespace runtime
