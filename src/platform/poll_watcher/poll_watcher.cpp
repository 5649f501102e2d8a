#include "platform/poll_watcher/poll_watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/runtime/fatal.h"

namespace poll_watcher {

namespace {

// What one poll sees of the path: the last-write time in full precision and the size, so
// that a second save within the same second is seen too; and the file's identity and change
// time, so that a file replaced by another (a copy that keeps its time and size, renamed over
// it) or put back with an earlier time is seen as well.
struct Snapshot {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};
  timespec written{};
  long long size = 0;

  bool changed_since(const Snapshot& base) const {
    const bool later = written.tv_sec != base.written.tv_sec
                           ? written.tv_sec > base.written.tv_sec
                           : written.tv_nsec > base.written.tv_nsec;
    const bool replaced = device != base.device || inode != base.inode;
    const bool change_time_moved =
        changed.tv_sec != base.changed.tv_sec || changed.tv_nsec != base.changed.tv_nsec;
    return later || size != base.size || replaced || change_time_moved;
  }
};

std::optional<Snapshot> read_snapshot(const std::filesystem::path& path, int& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = errno;
    return std::nullopt;
  }
  return Snapshot{.exists = true,
                  .device = info.st_dev,
                  .inode = info.st_ino,
                  .changed = info.st_ctim,
                  .written = info.st_mtim,
                  .size = static_cast<long long>(info.st_size)};
}

}  // namespace

struct WatcherCore {
  ResultHandler deliver;
  std::function<void()> close;
  Settings settings;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  std::thread poller;

  WatcherCore(ResultHandler d, std::function<void()> c, Settings st)
      : deliver(std::move(d)), close(std::move(c)), settings(st) {}

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    wake.notify_all();
    close();
  }

  void poll(std::filesystem::path path, Snapshot base) {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, settings.interval, [&] { return stopped; })) {
      lock.unlock();
      int error = 0;
      const Snapshot now = read_snapshot(path, error).value_or(Snapshot{});
      if (!base.exists && now.exists) {
        deliver(WatchEvent{EventKind::Create, {path}});
      } else if (base.exists && !now.exists) {
        deliver(WatchEvent{EventKind::Remove, {path}});
      } else if (now.exists && now.changed_since(base)) {
        deliver(WatchEvent{EventKind::Modify, {path}});
      }
      base = now;
      lock.lock();
    }
  }
};

void WatcherStop::stop() const {
  core_->stop();
}

std::optional<PollWatcher> PollWatcher::create(WatchSender sender, Settings settings) {
  auto deliver = [sender](WatchResult result) { sender.send(std::move(result)); };
  return create_core(
      std::move(deliver), [sender] { sender.close(); }, settings);
}

std::optional<PollWatcher> PollWatcher::create(ResultHandler handler, Settings settings) {
  return create_core(
      std::move(handler), [] {}, settings);
}

std::optional<PollWatcher> PollWatcher::create_core(ResultHandler handler,
                                                    std::function<void()> close,
                                                    Settings settings) {
  if (settings.interval <= std::chrono::milliseconds::zero() || !handler) return std::nullopt;
  return PollWatcher(std::make_shared<WatcherCore>(std::move(handler), std::move(close), settings));
}

PollWatcher::~PollWatcher() {
  if (!core_) return;
  core_->stop();
  if (core_->poller.joinable()) core_->poller.join();
}

void PollWatcher::watch(const std::filesystem::path& path, RecursiveMode /*mode*/) {
  // Ended before it began (the next file choice came first): nothing to read or report.
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped) return;
  }
  int error = 0;
  const auto base = read_snapshot(path, error);
  if (!base) {
    core_->deliver(WatchError{std::system_category().message(error), path});
    return;
  }
  std::lock_guard lock(core_->mutex);
  if (core_->stopped || core_->poller.joinable()) return;
  // Joined by the watcher, so not a detached thread; a fault still ends only this thread.
  core_->poller = std::thread([core = core_.get(), path, snapshot = *base] {
    runtime::run_guarded([&] { core->poll(path, snapshot); });
  });
}

}  // namespace poll_watcher
