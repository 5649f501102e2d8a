#include "platform/poll_watcher/poll_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using poll_watcher::EventKind;
using poll_watcher::PollWatcher;
using poll_watcher::WatchChannel;
using poll_watcher::WatchEvent;
using poll_watcher::WatchResult;

constexpr auto kInterval = 20ms;
// Long enough for several polls; used only to show that nothing is reported.
constexpr auto kQuiet = 10 * kInterval;

void set_mtime(const std::filesystem::path& path, long long seconds, long nanoseconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                             {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The kernel stamps a change time from a coarse clock: once that clock has passed the file's
// present change time, the next change of the file's metadata moves it.
void wait_until_the_change_time_can_move(const std::filesystem::path& path) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const auto later = [&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec != info.st_ctim.tv_sec ? now.tv_sec > info.st_ctim.tv_sec
                                             : now.tv_nsec > info.st_ctim.tv_nsec;
  };
  ASSERT_TRUE(test_support::wait_for(later));
}

// Collects what a watcher sends, on a reader thread like the real watcher thread.
class Recorder {
 public:
  explicit Recorder(poll_watcher::WatchReceiver receiver)
      : reader_([this, receiver] {
          while (auto result = receiver.receive()) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(*result));
          }
          std::lock_guard lock(mutex_);
          closed_ = true;
        }) {}
  ~Recorder() { reader_.join(); }

  std::vector<WatchResult> results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::vector<EventKind> kinds() const {
    std::vector<EventKind> kinds;
    for (const auto& r : results()) {
      if (const auto* e = std::get_if<WatchEvent>(&r)) kinds.push_back(e->kind);
    }
    return kinds;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WatchResult> results_;
  bool closed_ = false;
  std::thread reader_;
};

struct Watched {
  test_support::TempDir dir;
  std::filesystem::path file = dir.write("match.dvw", "v1");
  WatchChannel channel = WatchChannel::create();
  std::optional<PollWatcher> watcher = PollWatcher::create(channel.sender, {.interval = kInterval});
  Recorder recorder{channel.receiver};

  ~Watched() { watcher.reset(); }
};

TEST(PollWatcher, StartingStateIsNotReported) {
  Watched w;
  w.watcher->watch(w.file, poll_watcher::RecursiveMode::NonRecursive);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(w.recorder.results().empty());
}

// A second save within the same whole second is a change like any other, and so is a file
// put back with an earlier time or replaced by a copy that keeps its time and size (as `cp -p`
// or a restore does): its change time or its identity moves.
struct WriteCase {
  const char* label;
  timespec written;
  const char* content;  // new bytes, or nothing: only the time is set
  bool renamed_over;    // the new bytes come as another file renamed over the watched one
};

TEST(PollWatcher, ReportsEveryWriteTheMetadataShows) {
  constexpr timespec kBase{1'700'000'000, 100};
  const WriteCase cases[] = {
      {"later in the same second", {1'700'000'000, 900'000'000}, nullptr, false},
      {"a later second", {1'700'000'001, 0}, nullptr, false},
      {"same time, other size", kBase, "v1 and more", false},
      {"earlier, same size", {1'600'000'000, 0}, nullptr, false},
      {"same time and size, rewritten", kBase, "v2", false},
      {"renamed over, same time and size", kBase, "v2", true},
      {"renamed over, earlier, same size", {1'600'000'000, 0}, "v2", true},
  };
  for (const auto& c : cases) {
    Watched w;
    set_mtime(w.file, kBase.tv_sec, kBase.tv_nsec);
    w.watcher->watch(w.file, poll_watcher::RecursiveMode::NonRecursive);
    wait_until_the_change_time_can_move(w.file);
    if (c.renamed_over) {
      const auto copy = w.dir.write("copy.dvw", c.content);
      set_mtime(copy, c.written.tv_sec, c.written.tv_nsec);
      std::filesystem::rename(copy, w.file);
    } else {
      if (c.content != nullptr) w.dir.write("match.dvw", c.content);
      set_mtime(w.file, c.written.tv_sec, c.written.tv_nsec);
    }
    EXPECT_TRUE(test_support::wait_for([&] { return !w.recorder.kinds().empty(); })) << c.label;
    EXPECT_EQ(w.recorder.kinds(), std::vector<EventKind>{EventKind::Modify}) << c.label;
  }
}

// A fault on the poll thread ends that thread only; the process and the watcher's owner go on.
TEST(PollWatcher, FaultInTheHandlerEndsOnlyThePollThread) {
  test_support::TempDir dir;
  const auto file = dir.write("match.dvw", "v1");
  std::atomic<int> calls{0};
  auto watcher = PollWatcher::create(
      [&](WatchResult) {
        ++calls;
        throw std::runtime_error("handler fault");
      },
      {.interval = kInterval});
  ASSERT_TRUE(watcher.has_value());
  watcher->watch(file, poll_watcher::RecursiveMode::NonRecursive);
  std::filesystem::remove(file);
  ASSERT_TRUE(test_support::wait_for([&] { return calls.load() == 1; }));
  dir.write("match.dvw", "v2");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(calls.load(), 1) << "the poll thread has ended";
  watcher.reset();  // joins the ended thread
}

TEST(PollWatcher, ReportsRemovalThenCreation) {
  Watched w;
  w.watcher->watch(w.file, poll_watcher::RecursiveMode::NonRecursive);
  std::filesystem::remove(w.file);
  ASSERT_TRUE(test_support::wait_for([&] { return w.recorder.kinds().size() == 1; }));
  w.dir.write("match.dvw", "v2");
  ASSERT_TRUE(test_support::wait_for([&] { return w.recorder.kinds().size() == 2; }));
  EXPECT_EQ(w.recorder.kinds(), (std::vector<EventKind>{EventKind::Remove, EventKind::Create}));
  const auto results = w.recorder.results();
  EXPECT_EQ(std::get<WatchEvent>(results[1]).paths, std::vector{w.file});
}

TEST(PollWatcher, UnreadablePathGivesOneErrorAndNothingMore) {
  Watched w;
  const auto missing = w.dir.path() / "missing.vsm";
  w.watcher->watch(missing, poll_watcher::RecursiveMode::NonRecursive);
  ASSERT_TRUE(test_support::wait_for([&] { return w.recorder.results().size() == 1; }));
  w.dir.write("missing.vsm", "now here");
  std::this_thread::sleep_for(kQuiet);
  const auto results = w.recorder.results();
  ASSERT_EQ(results.size(), 1u);
  const auto& error = std::get<poll_watcher::WatchError>(results[0]);
  EXPECT_EQ(error.path, missing);
  EXPECT_FALSE(error.message.empty());
}

TEST(PollWatcher, StoppingClosesTheChannelAndEndsReporting) {
  Watched w;
  w.watcher->watch(w.file, poll_watcher::RecursiveMode::NonRecursive);
  w.watcher->stop_handle().stop();
  EXPECT_TRUE(test_support::wait_for([&] { return w.recorder.closed(); }));
  std::filesystem::remove(w.file);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(w.recorder.results().empty());
}

// The next file choice may end a watcher before its thread has begun to watch: that watch
// starts nothing and delivers nothing, not even the error of an unreadable path.
TEST(PollWatcher, WatchAfterStopStartsNothing) {
  test_support::TempDir dir;
  const auto file = dir.write("match.dvw", "v1");
  std::atomic<int> calls{0};
  auto watcher = PollWatcher::create([&](WatchResult) { ++calls; }, {.interval = kInterval});
  ASSERT_TRUE(watcher.has_value());
  watcher->stop_handle().stop();
  watcher->watch(dir.path() / "missing.vsm", poll_watcher::RecursiveMode::NonRecursive);
  watcher->watch(file, poll_watcher::RecursiveMode::NonRecursive);
  std::filesystem::remove(file);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(calls.load(), 0);
}

TEST(PollWatcher, DestroyingTheWatcherClosesTheChannel) {
  Watched w;
  w.watcher->watch(w.file, poll_watcher::RecursiveMode::NonRecursive);
  w.watcher.reset();
  EXPECT_TRUE(test_support::wait_for([&] { return w.recorder.closed(); }));
}

TEST(PollWatcher, RefusesAnUnusableInterval) {
  auto channel = WatchChannel::create();
  EXPECT_FALSE(PollWatcher::create(channel.sender, {.interval = 0ms}).has_value());
}

}  // namespace
