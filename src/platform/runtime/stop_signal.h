// One-shot channel carrying one boolean, used to end a running check loop or local server.
#pragma once

#include <functional>
#include <memory>

namespace runtime {

struct StopChannel;

/// The sending end. `send` consumes it; a sender dropped unsent closes the channel.
class StopSender {
 public:
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();

  /// Delivers `value`; completes at once. A receiver that is gone discards it silently.
  void send(bool value) &&;

 private:
  friend struct StopSignal;
  explicit StopSender(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
  void close();
  std::shared_ptr<StopChannel> channel_;
};

enum class StopPoll { Value, Empty, Closed };

/// The receiving end. Any thread may poll or wait on it.
class StopReceiver {
 public:
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) noexcept;
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;
  ~StopReceiver();

  /// Whether a value has arrived, nothing yet, or the sender was dropped unsent.
  StopPoll try_receive() const;

  /// Blocks until a value arrives or the channel closes.
  StopPoll wait() const;

  /// Calls `done` once, on the sending thread, when a value arrives or the channel closes;
  /// at once on this thread when that has already happened. Replaces an earlier callback.
  void on_done(std::function<void(StopPoll)> done) const;

 private:
  friend struct StopSignal;
  explicit StopReceiver(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
  void detach();
  std::shared_ptr<StopChannel> channel_;
};

/// A new channel: its sender and its receiver.
struct StopSignal {
  StopSender sender;
  StopReceiver receiver;

  static StopSignal create();
};

}  // namespace runtime
