// A polling file-system watcher: one path, non-recursive, metadata compared every interval.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/poll_watcher/watch_channel.h"

namespace poll_watcher {

struct Settings {
  std::chrono::milliseconds interval{500};
  bool compare_contents = false;  // only metadata is ever compared
};

enum class RecursiveMode { NonRecursive, Recursive };

struct WatcherCore;

/// Receives each result on the poll thread.
using ResultHandler = std::function<void(WatchResult)>;

/// Ends a watcher from another thread: its poll thread stops and its channel closes.
class WatcherStop {
 public:
  explicit WatcherStop(std::shared_ptr<WatcherCore> core) : core_(std::move(core)) {}
  void stop() const;

 private:
  std::shared_ptr<WatcherCore> core_;
};

/// Reports a creation, a removal, or, since the previous poll, a later last-write time (in full
/// precision), another size, another file at the path (device and inode) or a moved change
/// time. The state found when watching begins is the base and is not reported; a path that
/// cannot be read then gives one error result and is not watched. Watching a stopped watcher
/// starts and reports nothing.
class PollWatcher {
 public:
  /// A watcher sending into `sender`; nothing when the settings are unusable.
  static std::optional<PollWatcher> create(WatchSender sender, Settings settings);
  /// A watcher handing its results to `handler`; ending it closes nothing.
  static std::optional<PollWatcher> create(ResultHandler handler, Settings settings);

  PollWatcher(PollWatcher&&) noexcept = default;
  PollWatcher& operator=(PollWatcher&&) noexcept = default;
  ~PollWatcher();

  /// Starts watching `path` (only the non-recursive mode has a meaning for one file).
  void watch(const std::filesystem::path& path, RecursiveMode mode);

  WatcherStop stop_handle() const { return WatcherStop(core_); }

 private:
  explicit PollWatcher(std::shared_ptr<WatcherCore> core) : core_(std::move(core)) {}
  static std::optional<PollWatcher> create_core(ResultHandler handler, std::function<void()> close,
                                                Settings settings);
  std::shared_ptr<WatcherCore> core_;
};

}  // namespace poll_watcher
