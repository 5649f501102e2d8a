/*
 * Tests runtime::Runtime and its free helpers. Serial tasks never overlap and finish in posting
 * order, even with four workers. A fatal error or exception in one task leaves later tasks
 * running. spawn_blocking works only from a runtime thread, which includes a blocking task, and
 * raises runtime::Fatal elsewhere. A fatal detached thread leaves the process running, and
 * block_in_place returns its callable's value.
 */
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/fatal.h"
#include "wait_for.h"

namespace {

TEST(Runtime, SerialTasksRunOneAtATimeInPostingOrder) {
  runtime::Runtime rt(4);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running = 0;
  std::atomic<int> overlaps = 0;
  for (int i = 0; i < 50; ++i) {
    rt.post_serial([&, i] {
      // running counts the tasks in progress; any value above 1 on entry means two serial tasks
      // overlapped.
      if (++running > 1) ++overlaps;
      // The sleep makes each task long enough for an overlap on one of the four workers to show.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --running;
    });
  }
  ASSERT_TRUE(test_support::wait_for([&] {
    std::lock_guard lock(mutex);
    return order.size() == 50;
  }));
  EXPECT_EQ(overlaps.load(), 0);
  // An exact match of index and position proves that tasks ran in the order they were posted.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(Runtime, FaultInATaskEndsOnlyThatTask) {
  runtime::Runtime rt(2);
  std::atomic<bool> later_ran = false;
  // A fatal error and an ordinary exception are both posted before the third task; that it still
  // runs shows the serial queue survives both.
  rt.post_serial([] { runtime::fatal("task fault"); });
  rt.post_serial([] { throw std::runtime_error("any exception"); });
  rt.post_serial([&] { later_ran = true; });
  EXPECT_TRUE(test_support::wait_for([&] { return later_ran.load(); }));
}

TEST(Runtime, BlockingTaskStartsFromARuntimeThread) {
  runtime::Runtime rt(2);
  std::atomic<bool> nested = false;
  std::atomic<bool> on_runtime = false;
  rt.post_serial([&] {
    runtime::spawn_blocking([&] {
      // This is read inside the blocking task, so it reports the thread that the blocking task
      // runs on.
      on_runtime = runtime::on_runtime_thread();
      // A blocking task is itself a thread of the runtime.
      runtime::spawn_blocking([&] { nested = true; });
    });
  });
  EXPECT_TRUE(test_support::wait_for([&] { return nested.load(); }));
  EXPECT_TRUE(on_runtime.load());
}

TEST(Runtime, BlockingTaskFailsOffTheRuntime) {
  EXPECT_FALSE(runtime::on_runtime_thread());
  // The test thread is not a runtime thread, so the call raises Fatal as an exception here.
  EXPECT_THROW(runtime::spawn_blocking([] {}), runtime::Fatal);
  std::atomic<bool> threw = false;
  // A fresh std::thread is not one either; Fatal is caught inside it so that it does not leave the
  // thread.
  std::thread([&] {
    try {
      runtime::spawn_blocking([] {});
    } catch (const runtime::Fatal&) {
      threw = true;
    }
  }).join();
  EXPECT_TRUE(threw.load());
}

TEST(Runtime, DetachedThreadFaultLeavesTheProcessRunning) {
  std::atomic<bool> after = false;
  runtime::spawn_thread([] { runtime::fatal("thread fault"); });
  // This second thread sets after only if the first thread's fault left the process running and
  // able to start more threads.
  runtime::spawn_thread([&] { after = true; });
  EXPECT_TRUE(test_support::wait_for([&] { return after.load(); }));
}

TEST(Runtime, BlockInPlaceReturnsTheResult) {
  EXPECT_EQ(runtime::block_in_place([] { return 42; }), 42);
}

}  // namespace
