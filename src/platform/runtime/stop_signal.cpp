/*
 * A one-shot channel: the sender's send, close, move assignment or destruction settles a shared
 * state once, and the receiver polls, waits or registers a callback on it. Only the first settle
 * counts; later ones return at once.
 */
#include "platform/runtime/stop_signal.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace runtime {

struct StopChannel {
  std::mutex mutex;
  std::condition_variable changed;
  StopPoll state = StopPoll::Empty;
  bool receiver_alive = true;
  std::function<void(StopPoll)> done;

  // The callback is moved out under the lock but called after it, so it runs once and may poll the
  // receiver without deadlocking.
  void settle(StopPoll outcome) {
    std::function<void(StopPoll)> callback;
    {
      std::lock_guard lock(mutex);
      if (state != StopPoll::Empty) return;
      // With the receiver gone no receiver can wait and no callback remains, so only the state is
      // recorded.
      if (!receiver_alive) {
        state = outcome;
        return;
      }
      state = outcome;
      callback = std::move(done);
      done = nullptr;
    }
    changed.notify_all();
    if (callback) callback(outcome);
  }
};

StopSignal StopSignal::create() {
  auto channel = std::make_shared<StopChannel>();
  return StopSignal{StopSender(channel), StopReceiver(channel)};
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StopSender::~StopSender() {
  close();
}

void StopSender::close() {
  // Taking channel_ out leaves the sender empty, so a later destructor or close does nothing.
  if (auto channel = std::exchange(channel_, nullptr)) channel->settle(StopPoll::Closed);
}

void StopSender::send(bool /*value*/) && {
  // Receivers stop on any value, so the value itself is not kept.
  if (auto channel = std::exchange(channel_, nullptr)) channel->settle(StopPoll::Value);
}

StopReceiver& StopReceiver::operator=(StopReceiver&& other) noexcept {
  if (this != &other) {
    detach();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StopReceiver::~StopReceiver() {
  detach();
}

void StopReceiver::detach() {
  auto channel = std::exchange(channel_, nullptr);
  if (!channel) return;
  std::lock_guard lock(channel->mutex);
  channel->receiver_alive = false;
  // Dropping the callback keeps a later settle from calling into a receiver that is gone.
  channel->done = nullptr;
}

StopPoll StopReceiver::try_receive() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->state;
}

StopPoll StopReceiver::wait() const {
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] { return channel_->state != StopPoll::Empty; });
  return channel_->state;
}

void StopReceiver::on_done(std::function<void(StopPoll)> done) const {
  StopPoll already;
  {
    std::lock_guard lock(channel_->mutex);
    already = channel_->state;
    if (already == StopPoll::Empty) {
      channel_->done = std::move(done);
      return;
    }
  }
  done(already);
}

}  // namespace runtime
