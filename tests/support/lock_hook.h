// A step run on one thread just before its next mutex lock: what a test uses to land a change
// in the gap between two holds of a lock, where no emission or answer can be held.
#pragma once

#include <functional>
#include <thread>

namespace test_support {

enum class LockCall { Lock, TryLock };

/// The next `which` call (pthread_mutex_lock or pthread_mutex_trylock) made on `thread` first
/// runs `step` on that thread, once. Only executables that link lock_hook.cpp have the hook.
void before_next_lock(std::thread::id thread, LockCall which, std::function<void()> step);

/// Disarms a step that has not run.
void disarm_lock_hook();

}  // namespace test_support
