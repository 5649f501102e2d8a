// A mutex around a value that is poisoned when its holder ends fatally while holding it.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/fatal.h"

namespace runtime {

template <typename T>
class PoisonMutex;

/// Access to the guarded value while the mutex is held. Destroyed during stack unwinding
/// (a fault ending the holder), it leaves the mutex poisoned for good.
template <typename T>
class [[nodiscard]] PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  PoisonGuard(const PoisonGuard&) = delete;
  ~PoisonGuard() { release(); }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }

  /// Unlocks before the guard goes out of scope.
  void release() {
    if (owner_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    owner_->mutex_.unlock();
    owner_ = nullptr;
  }

 private:
  friend class PoisonMutex<T>;
  explicit PoisonGuard(PoisonMutex<T>* owner)
      : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

  PoisonMutex<T>* owner_;
  int exceptions_;
};

/// Not reentrant. A blocking `lock` of a poisoned mutex is fatal for the caller; `try_lock`
/// treats poisoned like busy. The poison is never cleared.
template <typename T>
class PoisonMutex {
 public:
  template <typename... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  /// Waits for the mutex. Fatal (`Fatal` thrown) when it is poisoned.
  PoisonGuard<T> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      fatal("poisoned lock");
    }
    return PoisonGuard<T>(this);
  }

  /// The guard when the mutex is free and sound; nothing when it is busy or poisoned.
  std::optional<PoisonGuard<T>> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return PoisonGuard<T>(this);
  }

  /// Whether a holder has ended fatally. Only for tests and diagnostics: read under the lock.
  bool is_poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  friend class PoisonGuard<T>;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace runtime
