#include "platform/poll_watcher/poll_watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace poll_watcher {

namespace {

// What one poll sees of the path; the last-write time is kept in whole seconds.
struct Snapshot {
  bool exists = false;
  long long mtime_seconds = 0;
};

std::optional<Snapshot> read_snapshot(const std::filesystem::path& path, int& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = errno;
    return std::nullopt;
  }
  return Snapshot{true, static_cast<long long>(info.st_mtim.tv_sec)};
}

}  // namespace

struct WatcherCore {
  WatchSender sender;
  Settings settings;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  std::thread poller;

  WatcherCore(WatchSender s, Settings st) : sender(std::move(s)), settings(st) {}

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    wake.notify_all();
    sender.close();
  }

  void poll(std::filesystem::path path, Snapshot base) {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, settings.interval, [&] { return stopped; })) {
      lock.unlock();
      int error = 0;
      const Snapshot now = read_snapshot(path, error).value_or(Snapshot{});
      if (!base.exists && now.exists) {
        sender.send(WatchEvent{EventKind::Create, {path}});
      } else if (base.exists && !now.exists) {
        sender.send(WatchEvent{EventKind::Remove, {path}});
      } else if (now.exists && now.mtime_seconds > base.mtime_seconds) {
        sender.send(WatchEvent{EventKind::Modify, {path}});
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
  if (settings.interval <= std::chrono::milliseconds::zero()) return std::nullopt;
  return PollWatcher(std::make_shared<WatcherCore>(std::move(sender), settings));
}

PollWatcher::~PollWatcher() {
  if (!core_) return;
  core_->stop();
  if (core_->poller.joinable()) core_->poller.join();
}

void PollWatcher::watch(const std::filesystem::path& path, RecursiveMode /*mode*/) {
  int error = 0;
  const auto base = read_snapshot(path, error);
  if (!base) {
    core_->sender.send(WatchError{std::system_category().message(error), path});
    return;
  }
  std::lock_guard lock(core_->mutex);
  if (core_->stopped || core_->poller.joinable()) return;
  core_->poller =
      std::thread([core = core_.get(), path, snapshot = *base] { core->poll(path, snapshot); });
}

}  // namespace poll_watcher
