// The one time-out timer of a sharing connection. Moving the deadline is a clock read and a
// store: the timer wakes at the time it was armed for, and sleeps on when the deadline moved
// later meanwhile. Only a deadline earlier than the armed one re-arms it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace local_share {

class LazyDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                                  boost::asio::io_context::executor_type>;

  explicit LazyDeadline(boost::asio::io_context::executor_type executor) : timer_(executor) {}

  /// What a passed deadline does; `owner` keeps this object alive while a wake-up runs.
  void on_expire(std::weak_ptr<void> owner, std::function<void()> expire) {
    owner_ = std::move(owner);
    expire_ = std::move(expire);
  }

  /// The deadline is now `after` from now, replacing any earlier or later one.
  void expire_after(Clock::duration after) { expire_at(Clock::now() + after); }

  void expire_at(Clock::time_point due) {
    due_ = due;
    if (!armed_ || armed_for_ > due_) arm();
  }

  /// No deadline until the next `expire_after`.
  void clear() { due_ = Clock::time_point::max(); }

  /// No deadline, and the timer's wait ends now.
  void cancel() {
    clear();
    armed_ = false;
    ++generation_;
    timer_.cancel();
  }

 private:
  void arm() {
    armed_ = true;
    armed_for_ = due_;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(due_);
    timer_.async_wait([this, owner = owner_, generation](boost::system::error_code ec) {
      const auto alive = owner.lock();
      // A wait replaced by a newer one, or a connection that is gone, is done with.
      if (!alive || ec || generation != generation_) return;
      armed_ = false;
      if (due_ == Clock::time_point::max()) return;
      if (Clock::now() < due_) return arm();
      clear();
      if (expire_) expire_();
    });
  }

  Timer timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> expire_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point armed_for_{};
  std::uint64_t generation_ = 0;
  bool armed_ = false;
};

}  // namespace local_share
