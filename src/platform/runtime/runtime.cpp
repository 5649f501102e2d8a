/*
 * Runs tasks on an asio io_context: workers spin io.run, serial tasks share one strand, and
 * blocking tasks and plain threads get detached threads of their own. A thread-local weak pointer
 * names each thread's runtime for the free spawn_blocking, and every body runs under run_guarded
 * so a throw ends only that body.
 */
#include "platform/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime/fatal.h"

namespace runtime {

namespace asio = boost::asio;

struct RuntimeCore : std::enable_shared_from_this<RuntimeCore> {
  asio::io_context io;
  // Keeps io.run from returning while no task is queued; reset in the destructor.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::strand<asio::io_context::executor_type> serial{io.get_executor()};
  std::vector<std::thread> workers;
};

namespace {

// The runtime the calling thread belongs to. A blocking task owns a reference to its
// runtime for as long as it runs; workers only observe theirs.
thread_local std::weak_ptr<RuntimeCore> current_runtime;

void start_blocking(const std::shared_ptr<RuntimeCore>& core, std::function<void()> task) {
  try {
    // The copied shared pointer keeps the core alive while the task runs, so current_runtime stays
    // valid on this thread.
    std::thread([core, task = std::move(task)] {
      current_runtime = core;
      run_guarded(task);
    }).detach();
  } catch (const std::system_error&) {
    fatal("cannot start a blocking task");
  }
}

}  // namespace

Runtime::Runtime(std::size_t worker_threads) : core_(std::make_shared<RuntimeCore>()) {
  for (std::size_t i = 0; i < worker_threads; ++i) {
    core_->workers.emplace_back([core = core_.get(), weak = std::weak_ptr(core_)] {
      current_runtime = weak;
      run_guarded([core] { core->io.run(); });
    });
  }
}

Runtime::~Runtime() {
  core_->work.reset();
  core_->io.stop();
  for (auto& worker : core_->workers) {
    // A runtime destroyed from its own worker cannot join itself, so that worker is detached.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

void Runtime::post_serial(std::function<void()> task) {
  asio::post(core_->serial, [task = std::move(task)] { run_guarded(task); });
}

void Runtime::spawn_blocking(std::function<void()> task) {
  start_blocking(core_, std::move(task));
}

void spawn_blocking(std::function<void()> task) {
  auto core = current_runtime.lock();
  if (!core) fatal("not on a runtime thread");
  start_blocking(core, std::move(task));
}

bool on_runtime_thread() {
  return !current_runtime.expired();
}

void spawn_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] { run_guarded(body); }).detach();
  } catch (const std::system_error&) {
    fatal("cannot start a thread");
  }
}

}  // namespace runtime
