/*
 * Tests runtime::PoisonMutex<int>. A thread that ends through runtime::fatal while holding the
 * lock poisons it; after that, a blocking lock raises runtime::Fatal in whichever thread takes it,
 * and try_lock returns nothing. An ordinary release, an exception caught inside the section, and
 * unwinding that was already under way when the guard was taken all leave the mutex unpoisoned.
 */
#include "platform/runtime/poison_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/runtime.h"
#include "wait_for.h"

namespace {

using runtime::PoisonMutex;

// A thread that ends fatally while holding the lock poisons it; the process goes on.
void poison_from_thread(PoisonMutex<int>& mutex) {
  std::atomic<bool> done = false;
  runtime::spawn_thread([&] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } mark{done};
    auto guard = mutex.lock();
    *guard = 7;
    runtime::fatal("fault while holding the lock");
  });
  // The caller checks the mutex only after this wait, so it sees the finished poisoning.
  ASSERT_TRUE(test_support::wait_for([&] { return done.load(); }));
}

TEST(PoisonMutex, FaultWhileHoldingPoisonsTheLock) {
  PoisonMutex<int> mutex(0);
  poison_from_thread(mutex);
  EXPECT_TRUE(mutex.is_poisoned());
}

TEST(PoisonMutex, BlockingLockOfPoisonedMutexIsFatalForTheTaker) {
  PoisonMutex<int> mutex(0);
  poison_from_thread(mutex);
  std::atomic<int> reached = 0;
  std::atomic<bool> finished = false;
  runtime::spawn_thread([&] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } mark{finished};
    reached = 1;
    // On the poisoned mutex this lock raises Fatal, which ends the thread; the Done marker still
    // sets finished during that unwinding.
    auto guard = mutex.lock();
    reached = 2;  // never reached
  });
  ASSERT_TRUE(test_support::wait_for([&] { return finished.load(); }));
  EXPECT_EQ(reached.load(), 1);
  // The test thread gets the same Fatal, as an exception it can catch.
  EXPECT_THROW((void)mutex.lock(), runtime::Fatal);
}

TEST(PoisonMutex, TryLockSkipsBusyAndPoisoned) {
  PoisonMutex<int> mutex(0);
  {
    auto held = mutex.lock();
    bool other_got_it = true;
    // The attempt comes from a second thread while this one holds the guard, and joining before
    // the read makes the result visible.
    std::thread([&] { other_got_it = mutex.try_lock().has_value(); }).join();
    EXPECT_FALSE(other_got_it) << "busy";
  }
  EXPECT_TRUE(mutex.try_lock().has_value()) << "free";
  poison_from_thread(mutex);
  EXPECT_FALSE(mutex.try_lock().has_value()) << "poisoned";
  // try_lock released the poisoned mutex again: a second try does not deadlock.
  EXPECT_FALSE(mutex.try_lock().has_value());
}

TEST(PoisonMutex, OrdinaryReleaseDoesNotPoison) {
  PoisonMutex<int> mutex(1);
  {
    auto guard = mutex.lock();
    *guard = 2;
    guard.release();
    guard.release();  // twice is harmless
  }
  EXPECT_FALSE(mutex.is_poisoned());
  // The value written before the release is kept.
  EXPECT_EQ(*mutex.lock(), 2);
}

TEST(PoisonMutex, CaughtExceptionInsideTheSectionDoesNotPoison) {
  PoisonMutex<int> mutex(0);
  {
    auto guard = mutex.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonMutex, GuardTakenDuringUnwindingIsNotPoisonedByThatUnwinding) {
  PoisonMutex<int> mutex(0);
  struct LocksInDestructor {
    PoisonMutex<int>& m;
    // This lock is taken and dropped inside a destructor that runs while the throw below unwinds;
    // the guard must not treat that unwinding, which began before it, as a fault.
    ~LocksInDestructor() { *m.lock() = 5; }
  };
  try {
    LocksInDestructor cleanup{mutex};
    throw std::runtime_error("unwinding");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(*mutex.lock(), 5);
}

}  // namespace
