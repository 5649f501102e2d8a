// The sender end to end without the page: file choice and key selection as the page
// listeners make them, the real watcher, check loop, upload worker and local server, against
// the test upload service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "app/app_handle.h"
#include "app/key_context.h"
#include "app/watched_file_cell.h"
#include "glentfile/check_pass.h"
#include "glentfile/file_choice.h"
#include "glentfile/sender_timings.h"
#include "glentfile/watched_file.h"
#include "keys/key_operations.h"
#include "lock_hook.h"
#include "platform/runtime/stop_signal.h"
#include "platform/shell/page_events.h"
#include "scripted_answers.h"
#include "test_shell.h"
#include "upload_test_environment.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using test_support::answer;
using test_support::EmittedEvent;

// Upper bound for waits that cover network round trips and several check passes.
constexpr auto kPatience = 20s;
// Short intervals and pause, so that tests wait on conditions rather than on the clock.
constexpr glentfile::SenderTimings kQuick{
    .poll_interval = 20ms, .check_interval = 50ms, .upload = {.pause = 20ms}};

// The key-store pass phrase must be in the environment before the configuration is read.
struct PassPhrase {
  // The third argument, 1, overwrites any pass phrase already set in the environment.
  PassPhrase() { ::setenv("GLENTFILE_PASS_PHRASE", "sender test pass phrase", 1); }
};

struct Sender {
  Sender() {
    // Points the app-wide handle at this shell, so the app's listeners and workers emit to it.
    app::APP_HANDLE().fill(shell.handle());
    file = env.dir.write("final.dvw", "version 1");
  }

  // As the select_file listener does it, on the runtime's serial executor.
  void choose(const std::filesystem::path& path,
              const glentfile::SenderTimings& timings = glentfile::kSenderTimings) {
    // Posting is asynchronous: `choose` returns before the choice takes effect, which is why tests
    // wait on the state before relying on it.
    shell.runtime().post_serial([path, timings] {
      auto holder = app::WATCHED_FILE().lock();
      glentfile::set_watched_file(*holder, path, timings);
    });
  }
  // As the key listeners do it: the page adds a key, then shows and selects it.
  void add_and_select_key(const std::string& name, const std::string& value) {
    // Add and select run in one serial task, so no other serial task can run between them.
    shell.runtime().post_serial([=] {
      keys::add_api_key(app::key_context(), {name, value});
      keys::select_api_key(app::key_context(), name);
    });
  }
  // A save in a later whole second than any before, as the watcher sees it.
  void save(const std::string& content, const std::filesystem::path& path = {}) {
    const auto target = path.empty() ? file : path;
    env.dir.write(target.filename().string(), content);
    // Each save moves the file time one whole second past the previous one; access time and
    // modification time are both set, starting from a fixed count in `clock_seconds`.
    ++clock_seconds;
    const timespec times[2] = {{clock_seconds, 0}, {clock_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  }

  // Primary requests come before secondary ones, so indexes follow that grouping rather than
  // arrival time.
  std::vector<test_support::RecordedRequest> requests(const std::string& operation) const {
    std::vector<test_support::RecordedRequest> found;
    for (const auto& r : env.primary.requests()) {
      if (r.operation == operation) found.push_back(r);
    }
    for (const auto& r : env.secondary.requests()) {
      if (r.operation == operation) found.push_back(r);
    }
    return found;
  }
  std::size_t count(const std::string& operation) const { return requests(operation).size(); }
  bool wait_for_count(const std::string& operation, std::size_t n) const {
    return test_support::wait_for([&] { return count(operation) >= n; }, kPatience);
  }
  std::string uploaded_bytes(std::size_t index) const {
    const auto uploads = requests("upload");
    for (const auto& part : uploads.at(index).parts) {
      if (part.name == "file") return part.bytes;
    }
    // A sentinel that makes a comparison with the expected content fail with a readable value.
    return "<no file part>";
  }
  bool saw(std::string_view event, const std::string& message) const {
    const auto messages = shell.messages_of(event);
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  // Locks the app's cell only long enough to copy out the shared state.
  glentfile::StateRef state() const { return *app::WATCHED_FILE().lock(); }
  bool upload_idle() const { return !state()->lock()->upload_running; }
  bool wait_for_idle() const {
    return test_support::wait_for([&] { return upload_idle(); }, kPatience);
  }

  // Members are built in declaration order: the pass phrase is set first, the environment's
  // directory comes next, and then the shell whose config lives in that directory.
  PassPhrase pass_phrase;
  test_support::UploadTestEnvironment env;
  test_support::TestShell shell{env.dir.path() / "config"};
  std::filesystem::path file;
  time_t clock_seconds = 1'800'000'000;
};

TEST(Sender, MainRoadChecksOnceAndUploadsEverySave) {
  Sender s;
  s.add_and_select_key("Mine", "key-1");
  s.choose(s.file);
  // With no pushed answers the test service uses its default replies; the first upload's reply
  // supplies the match identifier "m-1" that the second upload sends.
  ASSERT_TRUE(s.wait_for_count("upload", 1));
  EXPECT_EQ(s.count("file_exists"), 1u);
  EXPECT_EQ(s.uploaded_bytes(0), "version 1");
  EXPECT_EQ(s.requests("upload")[0].query_value("key"), "key-1");
  ASSERT_TRUE(test_support::wait_for([&] { return s.saw(shell::kGlentFileStatus, "ok"); }));
  EXPECT_FALSE(s.shell.messages_of(shell::kSetLiveDataUrl).empty());
  // An empty `kSetGlentFile` is what a declined overwrite emits to clear the choice, so its
  // absence means the choice stood.
  EXPECT_FALSE(s.saw(shell::kSetGlentFile, ""));

  // Waiting until the first upload is done keeps the next save from being folded into it.
  ASSERT_TRUE(s.wait_for_idle());
  s.save("version 2");
  ASSERT_TRUE(s.wait_for_count("upload", 2));
  EXPECT_EQ(s.uploaded_bytes(1), "version 2");
  EXPECT_EQ(s.requests("upload")[1].query_value("match_id"), "m-1")
      << "the identifier of the previous answer";
  EXPECT_EQ(s.count("file_exists"), 1u) << "later saves need no new check";
}

TEST(Sender, WithoutKeyOnlySharesLocally) {
  Sender s;
  s.choose(s.file);
  ASSERT_TRUE(test_support::wait_for([&] { return s.saw(shell::kGlentLocalStatus, "ok"); }));
  s.save("version 2");
  // Passes go on refreshing the local link; nothing goes to the service.
  const auto before = s.shell.messages_of(shell::kLocalIp).size();
  ASSERT_TRUE(test_support::wait_for(
      [&] { return s.shell.messages_of(shell::kLocalIp).size() >= before + 2; }, kPatience));
  EXPECT_EQ(s.env.primary.request_count() + s.env.secondary.request_count(), 0u);
}

TEST(Sender, DeclinedOverwriteUploadsNothing) {
  Sender s;
  // A 409 means the file already exists on the service; the pushed answer `false` has the page
  // decline the overwrite.
  s.env.primary.push_answer("file_exists",
                            answer(409, R"({"filename":"final.dvw","folder":"","shared":0})"));
  s.shell.push_answer(false);
  s.add_and_select_key("Mine", "key-1");
  s.choose(s.file);
  ASSERT_TRUE(test_support::wait_for([&] { return s.saw(shell::kSetGlentFile, ""); }, kPatience));
  EXPECT_EQ(s.shell.questions().size(), 1u);
  s.save("version 2");
  ASSERT_TRUE(test_support::wait_for(
      [&] { return s.shell.messages_of(shell::kGlentLocalStatus).size() >= 4; }, kPatience));
  EXPECT_EQ(s.count("upload"), 0u);
  EXPECT_TRUE(s.state()->lock()->path.empty());
}

TEST(Sender, ConfirmedOverwriteUploads) {
  Sender s;
  s.env.primary.push_answer("file_exists",
                            answer(409, R"({"filename":"final.dvw","folder":"KPL","shared":1})"));
  s.shell.push_answer(true);
  s.add_and_select_key("Mine", "key-1");
  s.choose(s.file);
  ASSERT_TRUE(s.wait_for_count("upload", 1));
  EXPECT_TRUE(s.saw(shell::kStorageArea, "shared KPL folder"));
  EXPECT_TRUE(s.saw(shell::kSetLeagueLogo, "/assets/kpl_logo.png"));
}

TEST(Sender, FailedCheckWaitsForTheNextSave) {
  Sender s;
  // A 406 check answer marks the file invalid; the next save makes the change that brings a fresh
  // check.
  s.env.primary.push_answer("file_exists", answer(406));
  s.add_and_select_key("Mine", "key-1");
  s.choose(s.file);
  ASSERT_TRUE(test_support::wait_for([&] { return s.saw(shell::kGeneralStatus, "file_invalid"); },
                                     kPatience));
  EXPECT_EQ(s.count("upload"), 0u);
  s.save("version 2");
  ASSERT_TRUE(s.wait_for_count("upload", 1));
  EXPECT_EQ(s.count("file_exists"), 2u) << "the change brings a new check";
  EXPECT_EQ(s.uploaded_bytes(0), "version 2");
}

TEST(Sender, SaveDuringAnUploadIsSentAfterIt) {
  Sender s;
  // The held answer keeps the first upload in flight until `release_held`, which gives the save a
  // window that is known to fall inside the upload.
  s.env.primary.push_answer(
      "upload", test_support::held(answer(200, R"({"url":"u","match_id":"m-1","message":"x"})")));
  s.add_and_select_key("Mine", "key-1");
  s.choose(s.file);
  ASSERT_TRUE(s.env.primary.wait_until_holding(kPatience));
  s.save("version 2");
  // The watcher marks the change while the request is in flight.
  ASSERT_TRUE(test_support::wait_for([&] { return s.state()->lock()->file_changed; }));
  s.env.primary.release_held();
  ASSERT_TRUE(s.wait_for_count("upload", 2));
  EXPECT_EQ(s.uploaded_bytes(1), "version 2");
}

TEST(Sender, NewChoiceDuringAnUploadWaitsForIt) {
  Sender s;
  const auto other = s.env.dir.write("other.vsm", "other file");
  s.env.primary.push_answer(
      "upload", test_support::held(answer(200, R"({"url":"u","match_id":"m-1","message":"x"})")));
  s.add_and_select_key("Mine", "key-1");
  s.choose(s.file);
  ASSERT_TRUE(s.env.primary.wait_until_holding(kPatience));
  // The new choice takes effect at once, but the running upload is left to finish and the next
  // upload waits for it.
  s.choose(other);
  ASSERT_TRUE(test_support::wait_for([&] { return s.state()->lock()->path == other; }));
  EXPECT_TRUE(s.state()->lock()->upload_running) << "the running upload is left to finish";
  // Long enough for several default check passes, so a second upload would show up here if one
  // were allowed.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s.count("upload"), 1u) << "no second upload while the first runs";
  s.env.primary.release_held();
  ASSERT_TRUE(s.wait_for_count("upload", 2));
  EXPECT_EQ(s.uploaded_bytes(1), "other file");
  EXPECT_EQ(s.requests("upload")[1].parts.back().file_name, "other.vsm");
}

TEST(Sender, SameFileChosenAgainIsCheckedAndSentAgain) {
  Sender s;
  s.add_and_select_key("Mine", "key-1");
  s.choose(s.file);
  ASSERT_TRUE(s.wait_for_count("upload", 1));
  ASSERT_TRUE(s.wait_for_idle());
  // Choosing the same path again counts as a new choice: it brings a fresh check and a fresh
  // upload.
  s.choose(s.file);
  ASSERT_TRUE(s.wait_for_count("upload", 2));
  EXPECT_EQ(s.count("file_exists"), 2u);
}

TEST(Sender, DeletedAndRecreatedFileIsSentAgain) {
  Sender s;
  s.add_and_select_key("Mine", "key-1");
  s.choose(s.file);
  ASSERT_TRUE(s.wait_for_count("upload", 1));
  ASSERT_TRUE(s.wait_for_idle());
  std::filesystem::remove(s.file);
  // The removal is a change: the next attempt cannot open the file and says why.
  ASSERT_TRUE(test_support::wait_for(
      [&] {
        for (const auto& m : s.shell.messages_of(shell::kGeneralStatus)) {
          if (m.find("No such file or directory") != std::string::npos) return true;
        }
        return false;
      },
      kPatience));
  s.save("recreated");
  ASSERT_TRUE(s.wait_for_count("upload", 2));
  EXPECT_EQ(s.uploaded_bytes(1), "recreated");
}

TEST(Sender, SeveralSavesBetweenTwoPassesGiveOneUpload) {
  Sender s;
  s.add_and_select_key("Mine", "key-1");
  s.choose(s.file);
  ASSERT_TRUE(s.wait_for_count("upload", 1));
  ASSERT_TRUE(s.wait_for_idle());
  // Hold the check pass off by holding the state lock while the watcher sees three saves.
  {
    // Holding the state lock keeps the check pass from running while the watcher sees three saves;
    // once the lock is released, one pass uploads only the latest content.
    auto held = s.state()->lock();
    s.save("save a");
    std::this_thread::sleep_for(600ms);
    s.save("save b");
    std::this_thread::sleep_for(600ms);
    s.save("save c");
    std::this_thread::sleep_for(600ms);
  }
  ASSERT_TRUE(s.wait_for_count("upload", 2));
  ASSERT_TRUE(s.wait_for_idle());
  // Time for further passes, to show that the three saves do not bring a third upload.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(s.count("upload"), 2u);
  EXPECT_EQ(s.uploaded_bytes(1), "save c");
}

TEST(Sender, NewChoiceUploadsWithoutTheOldMatchId) {
  Sender s;
  const auto other = s.env.dir.write("other.vsm", "other file");
  s.add_and_select_key("Mine", "key-1");
  s.choose(s.file, kQuick);
  ASSERT_TRUE(s.wait_for_count("upload", 1));
  ASSERT_TRUE(s.wait_for_idle());
  ASSERT_EQ(s.state()->lock()->match_id, "m-1");
  s.choose(other, kQuick);
  ASSERT_TRUE(s.wait_for_count("upload", 2));
  EXPECT_EQ(s.requests("upload")[1].parts.back().file_name, "other.vsm");
  // A new choice clears the match identifier, so the upload for another file sends an empty one.
  EXPECT_EQ(s.requests("upload")[1].query_value("match_id"), "");
}

TEST(Sender, OnlyTheLatestChoiceIsWatched) {
  Sender s;
  const auto other = s.env.dir.write("other.vsm", "other file");
  s.choose(s.file, kQuick);
  s.choose(other, kQuick);
  ASSERT_TRUE(test_support::wait_for([&] { return s.state()->lock()->path == other; }));
  // Without a key nothing clears the flag but this.
  s.state()->lock()->file_changed = false;
  s.save("saved after the new choice");
  EXPECT_FALSE(test_support::wait_for([&] { return s.state()->lock()->file_changed; },
                                      20 * kQuick.poll_interval))
      << "the previous file's watcher still runs";
  s.save("other, saved", other);
  EXPECT_TRUE(test_support::wait_for([&] { return s.state()->lock()->file_changed; }));
}

TEST(Sender, NewChoiceStopsThePreviousCheckLoop) {
  Sender s;
  auto previous = runtime::StopSignal::create();
  s.state()->lock()->check_stop.emplace(std::move(previous.sender));
  s.choose(s.file, kQuick);
  EXPECT_TRUE(test_support::wait_for(
      [&] { return previous.receiver.try_receive() == runtime::StopPoll::Value; }));
}

TEST(Sender, SecondSaveWithinTheSameSecondIsUploaded) {
  Sender s;
  s.add_and_select_key("Mine", "key-1");
  s.choose(s.file, kQuick);
  ASSERT_TRUE(s.wait_for_count("upload", 1));
  ASSERT_TRUE(s.wait_for_idle());
  // Unlike `save`, this does not advance the second, so two writes differ only in nanoseconds, 100
  // ms apart from 600 ms, and the watcher must compare below the second to see the second write.
  const auto write_at = [&](const std::string& content, long nanoseconds) {
    s.env.dir.write("final.dvw", content);
    const timespec times[2] = {{s.clock_seconds, nanoseconds}, {s.clock_seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, s.file.c_str(), times, 0), 0);
  };
  ++s.clock_seconds;
  write_at("first save", 100'000'000);
  ASSERT_TRUE(s.wait_for_count("upload", 2));
  ASSERT_TRUE(s.wait_for_idle());
  write_at("second save", 600'000'000);
  ASSERT_TRUE(s.wait_for_count("upload", 3));
  EXPECT_EQ(s.uploaded_bytes(2), "second save");
}

// A key selection is one step: a check pass that runs as soon as the selection lets go of
// the state (here inside its "storage_area" emission) already finds the new key to be checked,
// with a save pending from before.
TEST(Sender, KeySelectionAndItsRecheckAreOneStep) {
  Sender s;
  const auto state = s.state();
  {
    auto w = state->lock();
    w->path = s.file;
    w->api_key = "key-1";
    w->online_checked = true;
    w->file_changed = true;
  }
  std::atomic<bool> passed{false};
  s.shell.set_emission_handler([&](const EmittedEvent& event) {
    // `exchange` makes the handler run the pass only on the first matching emission, even if "na"
    // is emitted again.
    if (event == EmittedEvent{shell::kStorageArea, "na"} && !passed.exchange(true)) {
      glentfile::check_chosen_file(state, kQuick);
    }
  });
  s.add_and_select_key("Second", "key-2");
  ASSERT_TRUE(s.wait_for_count("upload", 1));
  const auto requests = s.env.primary.requests();
  EXPECT_EQ(requests.front().operation, "file_exists") << "the new key is checked first";
  EXPECT_EQ(requests.front().query_value("key"), "key-2");
  EXPECT_EQ(requests.back().operation, "upload");
}

// A pass of the old check loop that begins after the loop's stop test, but takes the state
// lock only once a new file is chosen, belongs to the stopped loop: it does nothing, and only
// the new loop checks the new file.
TEST(Sender, OldLoopsLastPassLeavesTheNewChoiceToTheNewLoop) {
  Sender s;
  const auto other = s.env.dir.write("other.vsm", "other file");
  const auto state = s.state();
  auto old_signal = runtime::StopSignal::create();
  {
    auto w = state->lock();
    w->path = s.file;
    w->api_key = "key-1";
    w->online_checked = true;
    w->check_stop.emplace(std::move(old_signal.sender));
  }
  // Two held check answers: if the old loop's pass ran a check it would block here, which the test
  // detects before releasing them.
  s.env.primary.push_answer("file_exists", test_support::held(answer(200)));
  s.env.primary.push_answer("file_exists", test_support::held(answer(200)));

  std::atomic<bool> ended{false};
  std::promise<std::thread::id> loop_thread;
  std::thread old_loop([&, receiver = std::move(old_signal.receiver)]() mutable {
    loop_thread.set_value(std::this_thread::get_id());
    glentfile::run_check_loop(state, std::move(receiver), kQuick);
    ended = true;
  });
  // Nothing changed and no upload runs: the old passes' only try-lock is their first one.
  // The next of them, past its stop test, first waits for the new choice.
  test_support::before_next_lock(loop_thread.get_future().get(), test_support::LockCall::TryLock,
                                 [&] {
                                   s.choose(other, kQuick);
                                   std::promise<void> chosen;
                                   // The serial executor runs tasks in order, so this task
                                   // finishing proves the earlier `choose` task has already run.
                                   s.shell.runtime().post_serial([&] { chosen.set_value(); });
                                   chosen.get_future().wait();
                                 });
  // Checked before the held answers are released: an old loop that had started a check would still
  // be blocked and would not have ended yet.
  const bool old_loop_ended = test_support::wait_for([&] { return ended.load(); }, kPatience);
  s.env.primary.release_held();
  old_loop.join();
  EXPECT_TRUE(old_loop_ended) << "the old loop's pass ran the new choice's check";
  ASSERT_TRUE(s.wait_for_count("upload", 1));
  // Only the new loop's check ran, so there is exactly one check, and the upload is for the newly
  // chosen file.
  EXPECT_EQ(s.count("file_exists"), 1u);
  EXPECT_EQ(s.requests("upload")[0].parts.back().file_name, "other.vsm");
}

TEST(Sender, CheckLoopEndsAtItsStopSignal) {
  Sender s;
  auto state = glentfile::make_watched_file(s.shell.handle());
  auto signal = runtime::StopSignal::create();
  std::atomic<bool> ended{false};
  std::thread loop([&, receiver = std::move(signal.receiver)]() mutable {
    glentfile::run_check_loop(state, std::move(receiver), kQuick);
    ended = true;
  });
  // Two passes without a file: four events each.
  ASSERT_TRUE(test_support::wait_for([&] { return s.shell.events().size() >= 8; }));
  std::move(signal.sender).send(true);
  const bool stopped = test_support::wait_for([&] { return ended.load(); });
  // If the loop did not stop, detaching keeps the join from hanging the test; the expectation
  // below reports the failure.
  stopped ? loop.join() : loop.detach();
  EXPECT_TRUE(stopped);
}

}  // namespace
