// Replaces pthread_mutex_lock and pthread_mutex_trylock in the executables that link this file;
// each call goes on to the C library's own, or under ThreadSanitizer to its interceptor, so
// that it still sees every lock.
#include "lock_hook.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <utility>

#ifdef __SANITIZE_THREAD__
extern "C" int __interceptor_pthread_mutex_lock(pthread_mutex_t* mutex);
extern "C" int __interceptor_pthread_mutex_trylock(pthread_mutex_t* mutex);
#endif

namespace test_support {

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

using MutexCall = int (*)(pthread_mutex_t*);

#ifdef __SANITIZE_THREAD__
MutexCall real_lock() {
  return &__interceptor_pthread_mutex_lock;
}
MutexCall real_trylock() {
  return &__interceptor_pthread_mutex_trylock;
}
#else
// No function-local static with a guard: the guard may itself lock a mutex.
MutexCall next_symbol(std::atomic<MutexCall>& cached, const char* name) {
  if (cached.load() == nullptr) cached = reinterpret_cast<MutexCall>(::dlsym(RTLD_NEXT, name));
  return cached.load();
}
std::atomic<MutexCall> next_lock{nullptr};
std::atomic<MutexCall> next_trylock{nullptr};
MutexCall real_lock() {
  return next_symbol(next_lock, "pthread_mutex_lock");
}
MutexCall real_trylock() {
  return next_symbol(next_trylock, "pthread_mutex_trylock");
}
#endif

}  // namespace

int locked(pthread_mutex_t* mutex) {
  run_step_if_armed(LockCall::Lock);
  return real_lock()(mutex);
}

int try_locked(pthread_mutex_t* mutex) {
  run_step_if_armed(LockCall::TryLock);
  return real_trylock()(mutex);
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

}  // namespace test_support

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  return test_support::locked(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  return test_support::try_locked(mutex);
}
