#include "platform/poll_watcher/poll_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// A second save within the same whole second is a change like any other; an earlier time
// with the same size is not.
struct WriteCase {
  const char* label;
  timespec written;
  const char* content;  // new bytes of another size, or nothing: only the time is set
  bool reported;
};

TEST(PollWatcher, ReportsEveryWriteTheMetadataShows) {
  const WriteCase cases[] = {
      {"later in the same second", {1'700'000'000, 900'000'000}, nullptr, true},
      {"a later second", {1'700'000'001, 0}, nullptr, true},
      {"same time, other size", {1'700'000'000, 100}, "v1 and more", true},
      {"earlier, same size", {1'600'000'000, 0}, nullptr, false},
  };
  for (const auto& c : cases) {
    Watched w;
    set_mtime(w.file, 1'700'000'000, 100);
    w.watcher->watch(w.file, poll_watcher::RecursiveMode::NonRecursive);
    if (c.content != nullptr) w.dir.write("match.dvw", c.content);
    set_mtime(w.file, c.written.tv_sec, c.written.tv_nsec);
    if (c.reported) {
      ASSERT_TRUE(test_support::wait_for([&] { return !w.recorder.kinds().empty(); })) << c.label;
      EXPECT_EQ(w.recorder.kinds(), std::vector<EventKind>{EventKind::Modify}) << c.label;
    } else {
      std::this_thread::sleep_for(kQuiet);
      EXPECT_TRUE(w.recorder.kinds().empty()) << c.label;
    }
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
