/*
 * Senders append under the mutex and wake the receiver; close marks the queue closed, and receive
 * blocks until a result or the close arrives.
 */
#include "platform/poll_watcher/watch_channel.h"

namespace poll_watcher {

WatchChannel WatchChannel::create() {
  auto queue = std::make_shared<WatchQueue>();
  return WatchChannel{WatchSender(queue), WatchReceiver(queue)};
}

void WatchSender::send(WatchResult result) const {
  {
    std::lock_guard lock(queue_->mutex);
    // Results sent after close are dropped.
    if (queue_->closed) return;
    queue_->results.push_back(std::move(result));
  }
  queue_->ready.notify_one();
}

void WatchSender::close() const {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
  }
  queue_->ready.notify_all();
}

std::optional<WatchResult> WatchReceiver::receive() const {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return queue_->closed || !queue_->results.empty(); });
  // After close, queued results are still handed out; nothing only once drained.
  if (queue_->results.empty()) return std::nullopt;
  auto result = std::move(queue_->results.front());
  queue_->results.pop_front();
  return result;
}

}  // namespace poll_watcher
