// Hops between back-end threads and the GTK main thread: posting work there and waiting for
// an answer that the main thread gives later.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace gtk_shell {

/// Runs `task` on the main thread's loop, in posting order. Any thread.
void post_to_main(std::function<void()> task);

/// Whether the caller is the thread that runs the GTK loop.
bool on_main_thread();
/// Marks the calling thread as the GTK loop's thread (once, at start).
void mark_main_thread();

/// An answer the main thread gives once; later attempts are ignored, so the dialog's own
/// reply and the window's destruction can race for it harmlessly.
template <typename T>
class PendingAnswer {
 public:
  void give(T value) {
    std::lock_guard lock(mutex_);
    if (given_) return;
    given_ = true;
    promise_.set_value(std::move(value));
  }
  std::future<T> future() { return promise_.get_future(); }

 private:
  std::mutex mutex_;
  bool given_ = false;
  std::promise<T> promise_;
};

}  // namespace gtk_shell
