/*
 * Integration tests of glentfile::check_chosen_file, the pass that reports the local link, checks
 * once whether the chosen file is already in online storage, asks before overwriting and starts
 * the upload worker. Each test builds a PassFixture, which joins a test upload service to a
 * TestShell. The service (env.primary) takes scripted answers and records requests; the shell
 * records emitted events and answers questions. Tests compare the emitted events, the state flags
 * file_changed, online_checked and upload_running, and the counts of "file_exists" and "upload"
 * requests. Threads, held answers and lock hooks place changes from another thread at chosen
 * points of a pass. They check that an overtaken check never leads to an upload and that
 * overlapping passes start one worker.
 */
#include "glentfile/check_pass.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <variant>

#include "local_share/local_address.h"
#include "local_share/local_share.h"
#include "lock_hook.h"
#include "platform/shell/page_events.h"
#include "scripted_answers.h"
#include "test_shell.h"
#include "upload_test_environment.h"
#include "wait_for.h"

namespace {

using test_support::answer;
using test_support::EmittedEvent;
using test_support::ScriptedAnswer;
using Events = std::vector<EmittedEvent>;

// The two local-link events of a pass with a file on a machine with a default route.
Events local_link_events(const std::filesystem::path& path) {
  // std::get throws bad_variant_access when the lookup yields no Ipv4Address, so tests using these
  // events need a machine with a default route.
  const auto address = local_share::local_ipv4_address();
  const auto& found = std::get<local_share::Ipv4Address>(address);
  return {{shell::kLocalIp, local_share::local_link(found, local_share::served_name(path))},
          {shell::kGlentLocalStatus, "ok"}};
}

// `a` is taken by value so the result can be built in it and concat(once, once) needs no copy by
// the caller.
Events concat(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a new choice of key or file changes in the state, as the key selection and the file
// choice make it.
enum class Choice { Key, File };

struct PassFixture {
  // The file exists on disk before the state is made. The state starts without a path, so a pass
  // run before choose() takes the no-file branch.
  PassFixture() {
    path = env.dir.write("final.dvw", "match");
    state = glentfile::make_watched_file(shell.handle());
  }
  // Path, key and change flag are set under one hold of the lock, so a pass never sees a path
  // without its key. An empty key is the file-without-key case.
  void choose(bool with_key = true) {
    auto s = state->lock();
    s->path = path;
    s->api_key = with_key ? "key-1" : "";
    s->file_changed = true;
  }
  void choose_anew(Choice choice) {
    if (choice == Choice::Key) {
      // The key goes through set_watched_api_key and the file through take_chosen_file on the
      // locked state. OvertakenCheck later expects both to leave file_changed set and
      // online_checked clear.
      glentfile::set_watched_api_key(state, "key-2");
      return;
    }
    glentfile::take_chosen_file(*state->lock(), other);
  }
  // Events up to and including the first worker event, once the upload has arrived.
  bool wait_for_upload(std::size_t uploads = 1) {
    // Gives false if wait_for gives up before enough uploads arrive, which is why callers wrap it
    // in ASSERT_TRUE.
    return test_support::wait_for([&] { return uploads_received() >= uploads; });
  }
  std::size_t uploads_received() {
    std::size_t n = 0;
    for (const auto& r : env.primary.requests()) n += r.operation == "upload";
    return n;
  }
  std::size_t checks_received() {
    std::size_t n = 0;
    for (const auto& r : env.primary.requests()) n += r.operation == "file_exists";
    return n;
  }

  test_support::UploadTestEnvironment env;
  test_support::TestShell shell;
  std::filesystem::path path;
  // Initialized from env.dir, which works because env is declared, and so constructed, before this
  // member.
  std::filesystem::path other = env.dir.write("other.vsm", "other bytes");
  glentfile::StateRef state;
};

TEST(CheckPass, BusyLockSendsNothing) {
  PassFixture f;
  f.choose();
  std::promise<void> locked, done;
  // The holder keeps the state lock until `done` is set. Waiting on `locked` makes sure the lock
  // is held before the pass starts.
  std::thread holder([&] {
    auto held = f.state->lock();
    locked.set_value();
    done.get_future().wait();
  });
  locked.get_future().wait();
  glentfile::check_chosen_file(f.state);
  // The lock is released only after check_chosen_file has returned. A pass that waited for the
  // lock instead of giving up would hang here.
  done.set_value();
  holder.join();
  EXPECT_TRUE(f.shell.events().empty());
}

TEST(CheckPass, NoFileSendsTheNoFileEventsOnly) {
  PassFixture f;
  glentfile::check_chosen_file(f.state);
  // Each pass without a file sends the same four events, so two passes give the list twice.
  glentfile::check_chosen_file(f.state);
  const Events once{{shell::kLocalIp, ""},
                    {shell::kGlentLocalStatus, "na"},
                    {shell::kStorageArea, "na"},
                    {shell::kSetLeagueLogo, ""}};
  EXPECT_EQ(f.shell.events(), concat(once, once));
}

TEST(CheckPass, FileWithoutKeyOnlyRefreshesTheLocalLink) {
  PassFixture f;
  f.choose(/*with_key=*/false);
  glentfile::check_chosen_file(f.state);
  // Without a key each pass only refreshes the local link: no request reaches the service, and
  // file_changed stays set for the pass after a key is chosen.
  glentfile::check_chosen_file(f.state);
  EXPECT_EQ(f.shell.events(), concat(local_link_events(f.path), local_link_events(f.path)));
  EXPECT_EQ(f.env.primary.request_count(), 0u);
  EXPECT_TRUE(f.state->lock()->file_changed) << "kept until a key is chosen";
}

TEST(CheckPass, RunningUploadOnlyRefreshesTheLocalLink) {
  PassFixture f;
  f.choose();
  // With upload_running already set, the pass sends the local-link events and no request.
  f.state->lock()->upload_running = true;
  glentfile::check_chosen_file(f.state);
  EXPECT_EQ(f.shell.events(), local_link_events(f.path));
  EXPECT_EQ(f.env.primary.request_count(), 0u);
}

TEST(CheckPass, AbsentFileIsCheckedOnceThenUploaded) {
  PassFixture f;
  f.choose();
  glentfile::check_chosen_file(f.state);
  // No answer is scripted for "file_exists", and the expected events show the check finding the
  // file absent and going on to the upload.
  ASSERT_TRUE(f.wait_for_upload());
  // Status "check_file_exists", then "na", then two "uploading" reports. Only this prefix is
  // compared because the worker goes on emitting events.
  const Events expected =
      concat(local_link_events(f.path), {{shell::kGeneralStatus, "check_file_exists"},
                                         {shell::kGeneralStatus, "na"},
                                         {shell::kGlentFileStatus, "uploading"},
                                         {shell::kGlentFileStatus, "uploading"}});
  const auto events = f.shell.events();
  ASSERT_GE(events.size(), expected.size());
  EXPECT_EQ(Events(events.begin(), events.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_TRUE(f.state->lock()->online_checked);
  EXPECT_EQ(f.checks_received(), 1u);
  EXPECT_TRUE(f.shell.questions().empty());

  // Once the worker is done, a later change goes straight to the upload.
  ASSERT_TRUE(test_support::wait_for([&] { return !f.state->lock()->upload_running; },
                                     std::chrono::seconds(15)));
  glentfile::mark_file_changed(f.state);
  glentfile::check_chosen_file(f.state);
  ASSERT_TRUE(f.wait_for_upload(2));
  // online_checked is still set from the first pass, so the new change goes straight to an upload
  // without a second existence check.
  EXPECT_EQ(f.checks_received(), 1u) << "no second existence check";
}

struct PresentCase {
  const char* label;
  std::string body;
  bool overwrite;
  std::string question_text;
  Events storage_events;
};

// Gives gtest the case's label as the parameter's printed form in test names and failure output.
void PrintTo(const PresentCase& c, std::ostream* out) {
  *out << c.label;
}

class PresentAnswer : public testing::TestWithParam<PresentCase> {};

TEST_P(PresentAnswer, AsksAndActsOnTheAnswer) {
  const PresentCase& c = GetParam();
  PassFixture f;
  f.choose();
  // A 409 with a JSON body reports the file as present. The body's folder and shared fields choose
  // the question's extra line and the storage events.
  f.env.primary.push_answer("file_exists", answer(409, c.body));
  // The one overwrite question is answered with the case's choice.
  f.shell.push_answer(c.overwrite);
  glentfile::check_chosen_file(f.state);

  const auto questions = f.shell.questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].title, "Confirm file overwrite?");
  EXPECT_EQ(questions[0].text, c.question_text);
  EXPECT_EQ(questions[0].yes_button, "Yes, overwrite");
  EXPECT_EQ(questions[0].no_button, "No, do not overwrite");

  const Events head =
      concat(local_link_events(f.path),
             {{shell::kGeneralStatus, "check_file_exists"}, {shell::kGeneralStatus, "na"}});
  // Declining drops the choice: the pass sends an empty file, "na" storage and an empty logo, and
  // resets path, match_id and all three flags without uploading.
  if (!c.overwrite) {
    EXPECT_EQ(f.shell.events(), concat(head, {{shell::kSetGlentFile, ""},
                                              {shell::kStorageArea, "na"},
                                              {shell::kSetLeagueLogo, ""}}));
    auto s = f.state->lock();
    EXPECT_TRUE(s->path.empty());
    EXPECT_TRUE(s->match_id.empty());
    EXPECT_FALSE(s->file_changed);
    EXPECT_FALSE(s->upload_running);
    EXPECT_FALSE(s->online_checked);
    EXPECT_EQ(f.uploads_received(), 0u);
    return;
  }
  ASSERT_TRUE(f.wait_for_upload());
  const auto events = f.shell.events();
  const Events expected =
      concat(concat(head, c.storage_events), {{shell::kGlentFileStatus, "uploading"}});
  ASSERT_GE(events.size(), expected.size());
  EXPECT_EQ(Events(events.begin(), events.begin() + static_cast<long>(expected.size())), expected);
}

const std::string kExists = "A file with the same name a.dvw already exists in the online storage.";

// shared 0 with a folder means the user-specific folder. shared 1 names the shared folder, and
// only "KPL" gets a logo, so "kpl" shows the match is case-sensitive. shared 99 or an empty folder
// add no line and no storage events.
INSTANTIATE_TEST_SUITE_P(
    CheckPass, PresentAnswer,
    testing::Values(
        PresentCase{"declined",
                    R"({"filename":"a.dvw","folder":"","shared":0})",
                    false,
                    kExists + "\nDo you want to overwrite it?",
                    {}},
        PresentCase{"own folder",
                    R"({"filename":"a.dvw","folder":"me","shared":0})",
                    true,
                    kExists + "\nYou are writing to your user-specific folder.\nDo you want to "
                              "overwrite it?",
                    {{shell::kStorageArea, "user-specific folder"}, {shell::kSetLeagueLogo, ""}}},
        PresentCase{"league folder",
                    R"({"filename":"a.dvw","folder":"KPL","shared":1})",
                    true,
                    kExists + "\nYou are writing to the shared folder: KPL.\nDo you want to "
                              "overwrite it?",
                    {{shell::kStorageArea, "shared KPL folder"},
                     {shell::kSetLeagueLogo, "/assets/kpl_logo.png"}}},
        PresentCase{"other shared folder",
                    R"({"filename":"a.dvw","folder":"kpl","shared":1})",
                    true,
                    kExists + "\nYou are writing to the shared folder: kpl.\nDo you want to "
                              "overwrite it?",
                    {{shell::kStorageArea, "shared kpl folder"}, {shell::kSetLeagueLogo, ""}}},
        PresentCase{"unknown sharing",
                    R"({"filename":"a.dvw","folder":"X","shared":99})",
                    true,
                    kExists + "\nDo you want to overwrite it?",
                    {}},
        PresentCase{"empty folder",
                    R"({"filename":"a.dvw","folder":"","shared":1})",
                    true,
                    kExists + "\nDo you want to overwrite it?",
                    {}}));

TEST(CheckPass, FailedCheckStopsUploadsUntilTheNextChange) {
  PassFixture f;
  f.choose();
  // A 403 is reported as "unauthorized". The pass clears file_changed and leaves online_checked
  // false, so later passes send nothing until a new change.
  f.env.primary.push_answer("file_exists", answer(403));
  glentfile::check_chosen_file(f.state);
  {
    auto s = f.state->lock();
    EXPECT_FALSE(s->file_changed);
    EXPECT_FALSE(s->online_checked);
  }
  EXPECT_EQ(f.shell.events(),
            concat(local_link_events(f.path), {{shell::kGeneralStatus, "check_file_exists"},
                                               {shell::kGeneralStatus, "unauthorized"}}));
  glentfile::check_chosen_file(f.state);
  EXPECT_EQ(f.checks_received(), 1u) << "no new check without a change";
  EXPECT_EQ(f.uploads_received(), 0u);

  // Marking a change brings the check back: a second "file_exists" request, and with no answer
  // scripted for it the pass goes on to the upload.
  glentfile::mark_file_changed(f.state);
  glentfile::check_chosen_file(f.state);
  EXPECT_EQ(f.checks_received(), 2u);
  EXPECT_TRUE(f.wait_for_upload());
}

// Another thread changes the flags while the question is open; the final block then acts on
// what it finds: with both clear it only reports whether the file is there, with an upload
// running it ends the pass.
enum class Meanwhile { Cleared, ClearedAndRemoved, UploadRunning };

class FlagsChangedMeanwhile : public testing::TestWithParam<Meanwhile> {};

TEST_P(FlagsChangedMeanwhile, FinalBlockActsOnTheFlagsItFinds) {
  const Meanwhile change = GetParam();
  PassFixture f;
  f.choose();
  f.env.primary.push_answer("file_exists",
                            answer(409, R"({"filename":"a","folder":"","shared":0})"));
  // The handler runs while the question is open. It changes the flags under the lock, may delete
  // the file, and answers yes.
  f.shell.set_question_handler([&](const shell::Question&) {
    auto s = f.state->lock();
    if (change == Meanwhile::UploadRunning) {
      s->upload_running = true;
    } else {
      s->file_changed = false;
    }
    if (change == Meanwhile::ClearedAndRemoved) std::filesystem::remove(f.path);
    return true;
  });
  glentfile::check_chosen_file(f.state);
  const auto events = f.shell.events();
  ASSERT_FALSE(events.empty());
  // Both flags clear gives a final status that tells whether the file is on disk. A running upload
  // ends the pass with general status "na".
  const EmittedEvent last = change == Meanwhile::Cleared
                                ? EmittedEvent{shell::kGlentFileStatus, "ok"}
                            : change == Meanwhile::ClearedAndRemoved
                                ? EmittedEvent{shell::kGlentFileStatus, "file does not exist"}
                                : EmittedEvent{shell::kGeneralStatus, "na"};
  EXPECT_EQ(events.back(), last);
  EXPECT_TRUE(f.state->lock()->online_checked);
  // In every case the check is kept as done, and nothing is uploaded.
  EXPECT_EQ(f.uploads_received(), 0u);
}

// Each case is a process of its own: the configuration points at one test service per run.
INSTANTIATE_TEST_SUITE_P(CheckPass, FlagsChangedMeanwhile,
                         testing::Values(Meanwhile::Cleared, Meanwhile::ClearedAndRemoved,
                                         Meanwhile::UploadRunning));

// A file or key chosen while the check runs, while its question is open, or between the
// pass's first hold and its final block: what the check found and what the user answered
// belong to the old choice. The pass ends without touching the new one, asks nothing for a
// choice that has moved on, and the next pass checks the new choice before anything is
// uploaded.
enum class When { CheckHeld, QuestionOpen, BeforeFinalBlock };

struct OvertakenCase {
  const char* label;
  ScriptedAnswer check;  // the old choice's existence check
  bool question_answer;
  Choice choice;
  When when;
};

void PrintTo(const OvertakenCase& c, std::ostream* out) {
  *out << c.label;
}

class OvertakenCheck : public testing::TestWithParam<OvertakenCase> {};

TEST_P(OvertakenCheck, NewChoiceIsCheckedBeforeItsUpload) {
  const OvertakenCase& c = GetParam();
  PassFixture f;
  f.choose();
  // Each branch puts the new choice in place at a different point of the same pass, before the
  // shared checks that follow the switch.
  switch (c.when) {
    case When::QuestionOpen:
      f.env.primary.push_answer("file_exists", c.check);
      f.shell.set_question_handler([&](const shell::Question&) {
        f.choose_anew(c.choice);
        return c.question_answer;
      });
      glentfile::check_chosen_file(f.state);
      break;
    case When::CheckHeld: {
      // held() keeps the answer back until release_held. wait_until_holding makes sure the request
      // has reached the service, so the new choice is made while the check is in flight.
      f.env.primary.push_answer("file_exists", test_support::held(c.check));
      f.shell.push_answer(c.question_answer);
      std::thread pass([&] { glentfile::check_chosen_file(f.state); });
      ASSERT_TRUE(f.env.primary.wait_until_holding());
      f.choose_anew(c.choice);
      f.env.primary.release_held();
      pass.join();
      break;
    }
    case When::BeforeFinalBlock:
      // With online_checked set, the pass skips the existence check and reaches its final block,
      // which is why this case expects no old check request.
      f.state->lock()->online_checked = true;
      // The last event of the pass's first hold; the final block's try-lock comes next.
      f.shell.set_emission_handler([&](const EmittedEvent& event) {
        if (event.name != shell::kGlentLocalStatus) return;
        // Arms a hook on this thread's next try-lock, so the new choice is made between the pass's
        // first hold and its final block.
        test_support::before_next_lock(std::this_thread::get_id(), test_support::LockCall::TryLock,
                                       [&] { f.choose_anew(c.choice); });
      });
      glentfile::check_chosen_file(f.state);
      // Disarmed and cleared so the later pass in this test runs without the hook or handler.
      test_support::disarm_lock_hook();
      f.shell.set_emission_handler({});
      break;
  }

  // The state must hold the new choice, and the old one only where it did not change.
  const auto expected_path = c.choice == Choice::File ? f.other : f.path;
  const std::string expected_key = c.choice == Choice::Key ? "key-2" : "key-1";
  {
    auto s = f.state->lock();
    EXPECT_FALSE(s->upload_running) << "no worker on the strength of the old check";
    EXPECT_FALSE(s->online_checked);
    EXPECT_TRUE(s->file_changed);
    EXPECT_EQ(s->path, expected_path);
    EXPECT_EQ(s->api_key, expected_key);
  }
  EXPECT_TRUE(f.shell.messages_of(shell::kSetGlentFile).empty());
  EXPECT_EQ(f.shell.questions().size(), c.when == When::QuestionOpen ? 1u : 0u)
      << "no question for a choice that has moved on";

  // The next pass must check the new choice before uploading. After the old check, if there was
  // one, come exactly one "file_exists" and one "upload", both with the new key and file name;
  // CheckHeld therefore gives 1 + 2 = 3 requests.
  glentfile::check_chosen_file(f.state);
  ASSERT_TRUE(f.wait_for_upload());
  const auto requests = f.env.primary.requests();
  const std::size_t old_checks = c.when == When::BeforeFinalBlock ? 0 : 1;
  ASSERT_EQ(requests.size(), old_checks + 2);
  for (std::size_t i = old_checks; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].operation, i == old_checks ? "file_exists" : "upload");
    EXPECT_EQ(requests[i].query_value("key"), expected_key);
    EXPECT_EQ(requests[i].parts.back().file_name, expected_path.filename().string());
  }
}

// A 409 body with an empty folder and shared 0, so the overwrite question has no folder line.
const std::string kStoredElsewhere = R"({"filename":"final.dvw","folder":"","shared":0})";

// Each case names the old check's answer, then the choice that overtook it; the When value says
// where in the pass it did.
INSTANTIATE_TEST_SUITE_P(
    CheckPass, OvertakenCheck,
    testing::Values(
        OvertakenCase{"AbsentThenKey", answer(200), false, Choice::Key, When::CheckHeld},
        OvertakenCase{"AbsentThenFile", answer(200), false, Choice::File, When::CheckHeld},
        OvertakenCase{"RefusedThenFile", answer(403), false, Choice::File, When::CheckHeld},
        OvertakenCase{"PresentThenKey", answer(409, kStoredElsewhere), true, Choice::Key,
                      When::CheckHeld},
        OvertakenCase{"PresentThenFile", answer(409, kStoredElsewhere), false, Choice::File,
                      When::CheckHeld},
        OvertakenCase{"ConfirmedThenKey", answer(409, kStoredElsewhere), true, Choice::Key,
                      When::QuestionOpen},
        OvertakenCase{"DeclinedThenFile", answer(409, kStoredElsewhere), false, Choice::File,
                      When::QuestionOpen},
        OvertakenCase{"CheckedThenKey", answer(200), false, Choice::Key, When::BeforeFinalBlock},
        OvertakenCase{"CheckedThenFile", answer(200), false, Choice::File,
                      When::BeforeFinalBlock}));

// Two passes that overlap (an old and a new check loop just after a file choice) never both
// start a worker. Pass A, once its final block has sent "uploading", lets pass B run at its
// next blocking lock: the gap between a final block that lets go of the state lock and a later
// hold that would claim the upload. With the claim made under the final block's own hold
// there is no such lock, or B finds the upload already claimed.
TEST(CheckPass, OverlappingPassesStartOneWorker) {
  PassFixture f;
  f.choose();
  f.state->lock()->online_checked = true;
  // A zero upload pause keeps the worker quick.
  const glentfile::SenderTimings quick{.upload = {.pause = std::chrono::milliseconds(0)}};
  std::promise<void> gap, done;
  auto gap_reached = gap.get_future();
  const auto gap_done = done.get_future().share();
  std::atomic<bool> a_finished{false};
  std::atomic<int> started_by_passes{0};
  // Atomic because the emission handler may run in either pass thread and reads pass A's id, which
  // A stores at its start.
  std::atomic<std::thread::id> pass_a{};
  const auto pass_b = std::this_thread::get_id();
  f.shell.set_emission_handler([&](const EmittedEvent& event) {
    // Only the "uploading" report counts as a pass starting a worker.
    if (event != EmittedEvent{shell::kGlentFileStatus, "uploading"}) return;
    const auto self = std::this_thread::get_id();
    if (self == pass_a.load()) {
      // In pass A only: at A's next blocking lock after "uploading", A signals the gap and waits
      // until pass B has finished.
      test_support::before_next_lock(self, test_support::LockCall::Lock, [&gap, gap_done] {
        gap.set_value();
        gap_done.wait();
      });
    }
    // Counts "uploading" reports sent from the two pass threads; reports from other threads, such
    // as the worker's, are not counted.
    if (self == pass_a.load() || self == pass_b) ++started_by_passes;
  });
  std::thread a([&] {
    pass_a = std::this_thread::get_id();
    glentfile::check_chosen_file(f.state, quick);
    a_finished = true;
  });
  // Pass B runs in A's gap, or once A is done.
  ASSERT_TRUE(test_support::wait_for([&] {
    return a_finished.load() ||
           gap_reached.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  // Disarmed before B runs so B's own locks are not held up. B runs on this test thread.
  test_support::disarm_lock_hook();
  glentfile::check_chosen_file(f.state, quick);
  // Lets A continue past its gap now that B is done.
  done.set_value();
  a.join();

  // Exactly one of the two passes may report "uploading".
  EXPECT_EQ(started_by_passes.load(), 1) << "one worker";
  ASSERT_TRUE(f.wait_for_upload());
}

// A network namespace of its own has no default route: the pass shows no local network.
TEST(CheckPass, NoLocalAddressShowsNoLocalNetwork) {
  // The child process alone enters the new network namespace, so the parent and the other tests
  // keep the real network.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 77 tells the parent that the namespace could not be made, and the test is skipped.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    test_support::TestShell shell;
    auto state = glentfile::make_watched_file(shell.handle());
    // A path but no key: the pass only does its local-link part, and the file need not exist.
    state->lock()->path = "/tmp/x.vsm";
    glentfile::check_chosen_file(state);
    // Without a local address, the pass sends an empty link and "No local network", and nothing
    // more.
    const Events expected{{shell::kLocalIp, ""}, {shell::kGlentLocalStatus, "No local network"}};
    ::_exit(shell.events() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 77 means unshare was refused, so there is nothing to test; any other code is the child's
  // verdict, 0 for a match.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
