// Replaces pthread_mutex_lock and pthread_mutex_trylock in the executables that link this file;
// each call goes on to the C library's own.
#include "lock_hook.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <utility>

namespace test_support {

#ifdef __SANITIZE_THREAD__

bool lock_hook_available() {
  return false;
}
void before_next_lock(std::thread::id, LockCall, std::function<void()>) {}
void disarm_lock_hook() {}

#else

namespace {

std::atomic<bool> armed{false};
std::atomic<std::thread::id> armed_thread{};
std::atomic<LockCall> armed_call{LockCall::Lock};
// Written before `armed` is set and read only by the one call that disarms it.
std::function<void()> armed_step;

void run_step_if_armed(LockCall call) {
  if (!armed.load() || armed_call.load() != call ||
      armed_thread.load() != std::this_thread::get_id() || !armed.exchange(false)) {
    return;
  }
  auto step = std::move(armed_step);
  step();
}

// No function-local static with a guard: the guard may itself lock a mutex.
template <typename Call>
Call next_symbol(std::atomic<Call>& cached, const char* name) {
  if (cached.load() == nullptr) cached = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
  return cached.load();
}

using MutexCall = int (*)(pthread_mutex_t*);
std::atomic<MutexCall> real_lock{nullptr};
std::atomic<MutexCall> real_trylock{nullptr};

}  // namespace

bool lock_hook_available() {
  return true;
}

void before_next_lock(std::thread::id thread, LockCall which, std::function<void()> step) {
  armed = false;
  armed_step = std::move(step);
  armed_thread = thread;
  armed_call = which;
  armed = true;
}

void disarm_lock_hook() {
  armed = false;
}

#endif

}  // namespace test_support

#ifndef __SANITIZE_THREAD__
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  test_support::run_step_if_armed(test_support::LockCall::Lock);
  return test_support::next_symbol(test_support::real_lock, "pthread_mutex_lock")(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  test_support::run_step_if_armed(test_support::LockCall::TryLock);
  return test_support::next_symbol(test_support::real_trylock, "pthread_mutex_trylock")(mutex);
}
#endif
