// The unbounded queue that carries a poll watcher's results to the thread that reads them.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace poll_watcher {

enum class EventKind { Create, Remove, Modify };

struct WatchEvent {
  EventKind kind;
  std::vector<std::filesystem::path> paths;
};

struct WatchError {
  std::string message;
  std::filesystem::path path;
};

using WatchResult = std::variant<WatchEvent, WatchError>;

struct WatchQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<WatchResult> results;
  bool closed = false;
};

/// The sending end; never blocks. `close` (or the last copy's destruction is not enough:
/// the owner closes explicitly) ends the receiver's loop once the queue is drained.
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<WatchQueue> queue) : queue_(std::move(queue)) {}
  void send(WatchResult result) const;
  void close() const;

 private:
  std::shared_ptr<WatchQueue> queue_;
};

/// The receiving end, read by one thread.
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<WatchQueue> queue) : queue_(std::move(queue)) {}
  /// Waits for the next result; nothing once the channel is closed and drained.
  std::optional<WatchResult> receive() const;

 private:
  std::shared_ptr<WatchQueue> queue_;
};

struct WatchChannel {
  WatchSender sender;
  WatchReceiver receiver;
  static WatchChannel create();
};

}  // namespace poll_watcher
