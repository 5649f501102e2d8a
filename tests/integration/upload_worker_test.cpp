/*
 * Drives the upload worker against two scripted servers and a shell that records events and
 * questions. For each scenario it checks the events the worker emits, the questions it asks, the
 * requests it sends and the watched-file fields it leaves. WorkerFixture builds the state a check
 * pass leaves behind. Many tests hold the server's answer so they can change the state while the
 * request is in flight, then release it. Two tables cover answer outcomes, one with a change
 * marked mid-request and one with a new key or file chosen mid-request; single tests cover request
 * shape, server rotation, the overwrite hand-over, locking, the closing pause and secret leakage.
 */
#include "glentfile/upload_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "glentfile/existence_check.h"
#include "glentfile/upload_protocol.h"
#include "platform/shell/page_events.h"
#include "scripted_answers.h"
#include "test_shell.h"
#include "upload_test_environment.h"
#include "wait_for.h"

namespace {

using test_support::answer;
using test_support::cut;
using test_support::dropped;
using test_support::EmittedEvent;
using test_support::padded_json;
using test_support::ProbeTarget;
using test_support::ScriptedAnswer;
using namespace std::chrono_literals;

// Only the pause before the running flag is cleared is shortened; the timeout keeps its default.
// The pause test further down shows the default pause is about three seconds, so 20 ms keeps each
// run short.
const glentfile::UploadTimings kShortPause{.pause = std::chrono::milliseconds(20)};
// The file status sent for a 422 answer whose processing_error is absent or empty, or whose body
// cannot be read as JSON or is over-long.
const std::string kProcessingFailed =
    "Upload OK but processing failed (unknown reason, but might be an invalid glent file)";

// A watched file with a key and a match identifier, as the check pass leaves it.
struct WorkerFixture {
  // The probe decides what the connectivity check reports, and Connected is the default. All
  // fields are set under one lock, which is released when the constructor ends. file_changed is
  // set so the worker has a change to send.
  explicit WorkerFixture(ProbeTarget probe = ProbeTarget::Connected) : env(probe) {
    path = env.dir.write("match.dvw", "match bytes");
    state = glentfile::make_watched_file(shell.handle());
    auto s = state->lock();
    s->path = path;
    s->api_key = "key-1";
    s->match_id = "m-0";
    s->file_changed = true;
  }

  // Takes the state lock for each read, so polling from the test thread is synchronized with the
  // worker thread.
  bool upload_running() { return state->lock()->upload_running; }
  // wait_for returns false when it gives up, and callers ASSERT on it so a stuck worker fails the
  // test instead of hanging it.
  bool wait_until_idle() {
    return test_support::wait_for([&] { return !upload_running(); });
  }

  // The constructor body uses env and shell, which works because members are built in declaration
  // order before the body runs.
  test_support::UploadTestEnvironment env;
  test_support::TestShell shell;
  std::filesystem::path path;
  glentfile::StateRef state;
};

// Only Cleared changes the assertion: Set and Left both expect file_changed true. The rows label
// failures that keep the change for a retry as Set, and outcomes that do not touch the flag as
// Left.
enum class Mark { Set, Cleared, Left };

struct OutcomeCase {
  const char* label;
  ScriptedAnswer answer;
  bool overwrite;                    // the answer to the question, when one is asked
  std::vector<EmittedEvent> events;  // after the worker's "uploading"
  Mark file_changed;
  std::string match_id;
  // Index into UPLOAD_SERVERS expected after the run: failures move on to 1, success and handled
  // answers stay on 0.
  std::uint64_t final_server;
  // Only 409 rows set this, because a conflict is the one answer that asks the user.
  bool question = false;
};

// GoogleTest calls this to name the parameter in its output, so a failing row shows its label
// instead of a byte dump.
void PrintTo(const OutcomeCase& c, std::ostream* out) {
  *out << c.label;
}

class OutcomeTable : public testing::TestWithParam<OutcomeCase> {};

// Each row runs with a change marked while the request is in flight, which tells a flag the
// outcome leaves alone from one it clears.
TEST_P(OutcomeTable, SendsItsEventsAndSetsItsFields) {
  const OutcomeCase& c = GetParam();
  WorkerFixture f;
  // Holding the answer makes the worker block inside the request until release_held.
  f.env.primary.push_answer("upload", test_support::held(c.answer));
  // Queues the answer to the overwrite question; it stays unused in rows where nothing is asked.
  f.shell.push_answer(c.overwrite);

  glentfile::start_upload_worker(f.state, kShortPause);
  // Confirms the request reached the server before marking, so the marking lands mid-request and
  // not before the worker clears the flag.
  ASSERT_TRUE(f.env.primary.wait_until_holding());
  glentfile::mark_file_changed(f.state);
  f.env.primary.release_held();
  ASSERT_TRUE(f.wait_until_idle());

  // The worker emits "uploading" before any outcome events.
  std::vector<EmittedEvent> expected{{shell::kGlentFileStatus, "uploading"}};
  expected.insert(expected.end(), c.events.begin(), c.events.end());
  EXPECT_EQ(f.shell.events(), expected);
  EXPECT_EQ(f.shell.questions().size(), c.question ? 1u : 0u);
  // Summed over both servers, so neither a retry nor a hand-over upload may happen within one
  // worker run.
  EXPECT_EQ(f.env.primary.request_count() + f.env.secondary.request_count(), 1u)
      << "exactly one request per worker";
  auto s = f.state->lock();
  // Because a change was marked mid-request, the flag is true unless the outcome clears it.
  // Cleared rows, a 403 or a declined overwrite, also wipe that later marking.
  EXPECT_EQ(s->file_changed, c.file_changed != Mark::Cleared);
  EXPECT_EQ(s->match_id, c.match_id);
  EXPECT_EQ(s->server_index, c.final_server);
  // server_url must follow server_index, so rotation updates both fields together.
  EXPECT_EQ(s->server_url, glentfile::UPLOAD_SERVERS()[c.final_server]);
}

EmittedEvent general(std::string message) {
  return {shell::kGeneralStatus, std::move(message)};
}
EmittedEvent file_status(std::string message) {
  return {shell::kGlentFileStatus, std::move(message)};
}
EmittedEvent live_url(std::string message) {
  return {shell::kSetLiveDataUrl, std::move(message)};
}

// Answers that carry an HTTP status send "na" before "failed". A dropped connection, as in the
// NoAnswer row, sends only "failed".
std::vector<EmittedEvent> failed_status() {
  return {general("na"), file_status("failed")};
}

// Example: Stored returns 200 with url, match_id "m-9" and message "hi", which emits na, ok, the
// live url and "ok:hi", stores m-9 and stays on server 0. A non-text match_id, a non-JSON body, a
// cut body or one over kMaxAnswerBody stores "" and sends an empty live url. Processing failures
// with such bodies send "ERROR" instead. A 403 clears the flag and a 406 leaves it. Every other
// listed status rotates to server 1. A 409 without a usable identifier fails even when the user
// agrees.
INSTANTIATE_TEST_SUITE_P(
    UploadWorker, OutcomeTable,
    testing::Values(
        OutcomeCase{"NoAnswer", dropped(), false, {file_status("failed")}, Mark::Set, "m-0", 1},
        OutcomeCase{
            "Stored",
            answer(200, R"({"url":"https://live/1","match_id":"m-9","message":"hi"})"),
            false,
            {general("na"), file_status("ok"), live_url("https://live/1"), file_status("ok:hi")},
            Mark::Left,
            "m-9",
            0},
        OutcomeCase{"StoredEmptyMessage",
                    answer(201, R"({"url":"u","message":""})"),
                    false,
                    {general("na"), file_status("ok"), live_url("u"), file_status("ok:")},
                    Mark::Left,
                    "",
                    0},
        OutcomeCase{"StoredNumericMatchId",
                    answer(200, R"({"url":"u","match_id":5})"),
                    false,
                    {general("na"), file_status("ok"), live_url("u")},
                    Mark::Left,
                    "",
                    0},
        OutcomeCase{"StoredNotJson",
                    answer(200, "stored!"),
                    false,
                    {general("na"), file_status("ok"), live_url("")},
                    Mark::Left,
                    "",
                    0},
        OutcomeCase{"StoredUnreadable",
                    cut(200),
                    false,
                    {general("na"), file_status("ok"), live_url("")},
                    Mark::Left,
                    "",
                    0},
        OutcomeCase{"StoredOverLong",
                    answer(200, padded_json(R"("url":"u","match_id":"m-9")",
                                            glentfile::kMaxAnswerBody + 1)),
                    false,
                    {general("na"), file_status("ok"), live_url("")},
                    Mark::Left,
                    "",
                    0},
        OutcomeCase{"StoredUrlNoText",
                    answer(200, R"({"url":3,"match_id":"m-4"})"),
                    false,
                    {general("na"), file_status("ok"), live_url("")},
                    Mark::Left,
                    "m-4",
                    0},
        OutcomeCase{
            "Forbidden", answer(403), false, {general("unauthorized")}, Mark::Cleared, "m-0", 1},
        OutcomeCase{
            "NotParsable", answer(406), false, {general("file_invalid")}, Mark::Left, "m-0", 1},
        OutcomeCase{"ServerError", answer(500), false, failed_status(), Mark::Set, "m-0", 1},
        OutcomeCase{"ServerError599", answer(599), false, failed_status(), Mark::Set, "m-0", 1},
        OutcomeCase{"Unauthorized", answer(401), false, failed_status(), Mark::Set, "m-0", 1},
        OutcomeCase{"NotFound", answer(404), false, failed_status(), Mark::Set, "m-0", 1},
        OutcomeCase{"TooMany", answer(429), false, failed_status(), Mark::Set, "m-0", 1},
        OutcomeCase{"Redirection", answer(304), false, failed_status(), Mark::Set, "m-0", 1},
        OutcomeCase{"ProcessingFailed",
                    answer(422, R"({"url":"u","match_id":"m-3","processing_error":"bad"})"),
                    false,
                    {general("na"), live_url("u"), file_status("bad")},
                    Mark::Left,
                    "m-3",
                    0},
        OutcomeCase{"ProcessingFailedEmptyReason",
                    answer(422, R"({"url":"u","processing_error":""})"),
                    false,
                    {general("na"), live_url("u"), file_status(kProcessingFailed)},
                    Mark::Left,
                    "",
                    0},
        OutcomeCase{"ProcessingFailedNoReason",
                    answer(422, R"({"url":"u","match_id":"m-3"})"),
                    false,
                    {general("na"), live_url("u"), file_status(kProcessingFailed)},
                    Mark::Left,
                    "m-3",
                    0},
        OutcomeCase{"ProcessingFailedNotJson",
                    answer(422, "oops"),
                    false,
                    {general("na"), live_url("ERROR"), file_status(kProcessingFailed)},
                    Mark::Left,
                    "",
                    0},
        OutcomeCase{"ProcessingFailedOverLong",
                    answer(422, padded_json(R"("url":"u","match_id":"m-3")",
                                            glentfile::kMaxAnswerBody + 1)),
                    false,
                    {general("na"), live_url("ERROR"), file_status(kProcessingFailed)},
                    Mark::Left,
                    "",
                    0},
        OutcomeCase{"OverwriteYesWithoutMatchId",
                    answer(409, R"({"match_id":7})"),
                    true,
                    {general("na"), file_status("failed")},
                    Mark::Set,
                    "m-0",
                    1,
                    true},
        OutcomeCase{"OverwriteYesUnreadable",
                    cut(409, R"({"match_id":"m-5"})"),
                    true,
                    {general("na"), file_status("failed")},
                    Mark::Set,
                    "m-0",
                    1,
                    true},
        OutcomeCase{"OverwriteYesOverLong",
                    answer(409, padded_json(R"("match_id":"m-5")", glentfile::kMaxAnswerBody + 1)),
                    true,
                    {general("na"), file_status("failed")},
                    Mark::Set,
                    "m-0",
                    1,
                    true},
        OutcomeCase{"OverwriteNo",
                    answer(409, R"({"match_id":"m-5"})"),
                    false,
                    {general("na"), {shell::kSetGlentFile, ""}},
                    Mark::Cleared,
                    "",
                    0,
                    true}));

// A file or key chosen while the request runs: the answer belongs to the file and key it was
// sent for. Its texts go out, but nothing of the new choice changes (no identifier stored, no
// flag moved, no path emptied, no hand-over), nothing is asked, and the next upload is the new
// choice's own.
enum class Choice { Key, File };

// There are no flag or identifier fields here, because the expected state follows from the choice
// alone.
struct OvertakenCase {
  const char* label;
  ScriptedAnswer answer;
  bool overwrite;  // what a question, were one asked, would be answered
  Choice choice;
  std::vector<EmittedEvent> events;  // after the worker's "uploading"
  // Rotation after a failure still happens when the answer is overtaken, as the ForbiddenThen and
  // ServerError rows expect 1.
  std::uint64_t final_server;
};

void PrintTo(const OvertakenCase& c, std::ostream* out) {
  *out << c.label;
}

class OvertakenUpload : public testing::TestWithParam<OvertakenCase> {};

TEST_P(OvertakenUpload, AnswerChangesNothingOfTheNewChoice) {
  const OvertakenCase& c = GetParam();
  WorkerFixture f;
  // A second file, written before the upload starts, that becomes the new choice mid-request.
  const auto other = f.env.dir.write("other.vsm", "other bytes");
  f.env.primary.push_answer("upload", test_support::held(c.answer));
  f.shell.push_answer(c.overwrite);
  glentfile::start_upload_worker(f.state, kShortPause);
  ASSERT_TRUE(f.env.primary.wait_until_holding());
  if (c.choice == Choice::Key) {
    glentfile::set_watched_api_key(f.state, "key-2");
  } else {
    // take_chosen_file works on the locked state directly. The later checks show it leaves
    // match_id empty and file_changed set.
    glentfile::take_chosen_file(*f.state->lock(), other);
  }
  f.env.primary.release_held();
  ASSERT_TRUE(f.wait_until_idle());

  std::vector<EmittedEvent> expected{file_status("uploading")};
  expected.insert(expected.end(), c.events.begin(), c.events.end());
  EXPECT_EQ(f.shell.events(), expected);
  EXPECT_TRUE(f.shell.questions().empty()) << "nothing asked for a file no longer chosen";
  // A file choice keeps the new path with an empty identifier. A key choice keeps the old path and
  // "m-0", so the identifier in the answer, such as m-9, is not stored.
  const auto expected_path = c.choice == Choice::File ? other : f.path;
  const std::string expected_match_id = c.choice == Choice::File ? "" : "m-0";
  {
    auto s = f.state->lock();
    EXPECT_EQ(s->path, expected_path);
    EXPECT_EQ(s->match_id, expected_match_id);
    // Flags cleared by a 403 or a declined overwrite stay set here, because the answer belongs to
    // the earlier choice.
    EXPECT_TRUE(s->file_changed) << "the new choice is still to be sent";
    EXPECT_EQ(s->server_index, c.final_server);
  }
  ASSERT_EQ(f.env.primary.request_count() + f.env.secondary.request_count(), 1u)
      << "no hand-over upload";

  // The new choice's first upload carries its own file, key and identifier.
  f.env.primary.set_default_answer("upload", answer(200, R"({"url":"u"})"));
  // Both servers get a default answer because final_server may leave the next upload on either
  // one.
  f.env.secondary.set_default_answer("upload", answer(200, R"({"url":"u"})"));
  glentfile::start_upload_worker(f.state, kShortPause);
  ASSERT_TRUE(f.wait_until_idle());
  auto requests = f.env.primary.requests();
  const auto secondary = f.env.secondary.requests();
  requests.insert(requests.end(), secondary.begin(), secondary.end());
  ASSERT_EQ(requests.size(), 2u);
  // Secondary requests are appended after primary ones, so back() is the new upload both when it
  // goes to the secondary and when the primary holds both requests.
  const auto& next = requests.back();
  EXPECT_EQ(next.query_value("match_id"), expected_match_id);
  EXPECT_EQ(next.query_value("key"), c.choice == Choice::Key ? "key-2" : "key-1");
  // parts.back() is the file part; its name shows which file was sent.
  EXPECT_EQ(next.parts.back().file_name, expected_path.filename().string());
}

// A 409 answer here emits only "na", with no question and no status, whichever way the question
// would be answered. Failure rows still end on server 1.
INSTANTIATE_TEST_SUITE_P(
    UploadWorker, OvertakenUpload,
    testing::Values(
        OvertakenCase{
            "StoredThenFile",
            answer(200, R"({"url":"https://live/1","match_id":"m-9","message":"hi"})"),
            false,
            Choice::File,
            {general("na"), file_status("ok"), live_url("https://live/1"), file_status("ok:hi")},
            0},
        OvertakenCase{"StoredThenKey",
                      answer(200, R"({"url":"u","match_id":"m-9"})"),
                      false,
                      Choice::Key,
                      {general("na"), file_status("ok"), live_url("u")},
                      0},
        OvertakenCase{"ProcessingFailedThenFile",
                      answer(422, R"({"url":"u","match_id":"m-3","processing_error":"bad"})"),
                      false,
                      Choice::File,
                      {general("na"), live_url("u"), file_status("bad")},
                      0},
        OvertakenCase{"OverwriteThenFile",
                      answer(409, R"({"match_id":"m-5"})"),
                      true,
                      Choice::File,
                      {general("na")},
                      0},
        OvertakenCase{"OverwriteThenKey",
                      answer(409, R"({"match_id":"m-5"})"),
                      true,
                      Choice::Key,
                      {general("na")},
                      0},
        OvertakenCase{"OverwriteDeclinedThenFile",
                      answer(409, R"({"match_id":"m-5"})"),
                      false,
                      Choice::File,
                      {general("na")},
                      0},
        OvertakenCase{
            "ForbiddenThenFile", answer(403), false, Choice::File, {general("unauthorized")}, 1},
        OvertakenCase{
            "ForbiddenThenKey", answer(403), false, Choice::Key, {general("unauthorized")}, 1},
        OvertakenCase{"ServerErrorThenFile", answer(500), false, Choice::File, failed_status(), 1},
        OvertakenCase{
            "NoAnswerThenKey", dropped(), false, Choice::Key, {file_status("failed")}, 1}));

TEST(UploadWorker, PostsTheFileToUploadWithTheMatchId) {
  WorkerFixture f;
  glentfile::start_upload_worker(f.state, kShortPause);
  ASSERT_TRUE(f.env.primary.wait_for_requests(1));
  const auto request = f.env.primary.requests().at(0);
  // The key, an empty folder and the stored identifier all travel in the query string.
  EXPECT_EQ(request.target, "/uplive/upload?key=key-1&folder=&match_id=m-0");
  EXPECT_TRUE(request.authorized);
  ASSERT_EQ(request.parts.size(), 2u);
  // The first part's bytes are compared as given; the second part carries the watched file under
  // its own name.
  EXPECT_EQ(request.parts[0].bytes, "1.1.0");
  EXPECT_EQ(request.parts[1].file_name, "match.dvw");
  EXPECT_EQ(request.parts[1].bytes, "match bytes");
  ASSERT_TRUE(f.wait_until_idle());
  // No change was marked during this request, so the flag stays as the worker cleared it before
  // sending.
  EXPECT_FALSE(f.state->lock()->file_changed) << "cleared before the request";
}

// start_upload_worker checks the key itself: no running flag is set and no "uploading" is sent,
// only the general message.
TEST(UploadWorker, WithoutAKeyStartsNothing) {
  WorkerFixture f;
  f.state->lock()->api_key.clear();
  glentfile::start_upload_worker(f.state, kShortPause);
  EXPECT_FALSE(f.upload_running());
  EXPECT_EQ(f.shell.events(),
            (std::vector<EmittedEvent>{general("API key needed for internet sharing")}));
}

TEST(UploadWorker, EmptyKeyAtTheUrlIsNoAnswerWithoutTraffic) {
  WorkerFixture f;
  {
    auto s = f.state->lock();
    s->api_key.clear();
    // Sets the running flag by hand, as starting a worker would, so the check below shows this
    // pass clears it.
    s->upload_running = true;
  }
  // Runs the pass directly on the test thread, skipping the start's key check, so it returns only
  // when the pass is done.
  glentfile::upload_watched_file(f.state, kShortPause);
  EXPECT_EQ(f.shell.events(),
            (std::vector<EmittedEvent>{file_status("uploading"), file_status("failed")}));
  EXPECT_EQ(f.env.primary.request_count() + f.env.secondary.request_count(), 0u);
  auto s = f.state->lock();
  EXPECT_FALSE(s->upload_running);
  EXPECT_TRUE(s->file_changed);
  // An empty key counts as a lost answer: the change is kept and the server moves on, yet nothing
  // reaches either server.
  EXPECT_EQ(s->server_index, 1u);
}

// A file that cannot be opened is not a server failure. The system error text goes out as a
// general status, nothing is sent, and the server index stays 0.
TEST(UploadWorker, FileThatCannotBeOpenedIsReportedAndRetriedLater) {
  WorkerFixture f;
  f.state->lock()->path = f.env.dir.path() / "gone.dvw";
  glentfile::start_upload_worker(f.state, kShortPause);
  ASSERT_TRUE(f.wait_until_idle());
  EXPECT_EQ(f.shell.events(), (std::vector<EmittedEvent>{file_status("uploading"),
                                                         general("No such file or directory ")}));
  EXPECT_EQ(f.env.primary.request_count(), 0u);
  auto s = f.state->lock();
  EXPECT_TRUE(s->file_changed) << "left set for the next pass";
  EXPECT_EQ(s->server_index, 0u);
}

TEST(UploadWorker, FailureOfflineReportsInternetFailed) {
  // With the probe reporting no connection, the worker adds "internet_failed" after the usual
  // failure events.
  WorkerFixture f(ProbeTarget::NotConnected);
  f.env.primary.push_answer("upload", answer(503));
  glentfile::start_upload_worker(f.state, kShortPause);
  ASSERT_TRUE(f.wait_until_idle());
  EXPECT_EQ(f.shell.events(),
            (std::vector<EmittedEvent>{file_status("uploading"), general("na"),
                                       file_status("failed"), general("internet_failed")}));
}

// The first run fails on the primary and moves to the secondary. The second run loses its answer
// there and moves back, so rotation wraps around the two servers.
TEST(UploadWorker, TwoFailuresEndOnTheFirstServer) {
  WorkerFixture f;
  f.env.primary.push_answer("upload", answer(500));
  f.env.secondary.push_answer("upload", dropped());
  for (int attempt = 0; attempt < 2; ++attempt) {
    glentfile::start_upload_worker(f.state, kShortPause);
    ASSERT_TRUE(f.wait_until_idle());
  }
  EXPECT_EQ(f.env.primary.request_count(), 1u);
  EXPECT_EQ(f.env.secondary.request_count(), 1u);
  EXPECT_EQ(f.state->lock()->server_url, glentfile::UPLOAD_SERVERS()[0]);
}

TEST(UploadWorker, OverwriteYesHandsOverWithTheNewMatchId) {
  WorkerFixture f;
  f.env.primary.push_answer("upload", answer(409, R"({"match_id":"m-7"})"));
  // The hand-over upload is held so the watcher thread can poll the running flag until it starts.
  f.env.primary.push_answer("upload", test_support::held(answer(200, R"({"url":"u"})")));
  f.shell.push_answer(true);

  glentfile::start_upload_worker(f.state, kShortPause);
  std::atomic<bool> stop{false}, saw_clear{false};
  // Spins until the second request is held; any moment the flag reads false between the first
  // worker and the hand-over sets saw_clear.
  std::thread watch([&] {
    while (!stop) {
      if (!f.upload_running()) saw_clear = true;
    }
  });
  const bool held = f.env.primary.wait_until_holding();
  stop = true;
  watch.join();
  ASSERT_TRUE(held);
  EXPECT_FALSE(saw_clear) << "upload_running stays set across the hand-over";
  f.env.primary.release_held();
  ASSERT_TRUE(f.wait_until_idle());

  const auto requests = f.env.primary.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The hand-over sends the identifier from the 409 answer, not the stored "m-0".
  EXPECT_EQ(requests[1].query_value("match_id"), "m-7");
  const auto question = f.shell.questions().at(0);
  EXPECT_EQ(question.title, "Confirm file overwrite?");
  EXPECT_EQ(question.text,
            "The match identifier has changed, which will change the file name used to save it. "
            "A file with the same new name already exists in the online storage. Do you want to "
            "overwrite it?");
  EXPECT_EQ(question.yes_button, "Yes, overwrite");
  EXPECT_EQ(question.no_button, "No, do not overwrite");
  // Each of the two uploads sends its own "uploading". The hand-over's 200 answer carries no
  // message, so no "ok:" status follows.
  EXPECT_EQ(f.shell.events(), (std::vector<EmittedEvent>{file_status("uploading"), general("na"),
                                                         file_status("uploading"), general("na"),
                                                         file_status("ok"), live_url("u")}));
}

// A key emptied while the request ran is a new choice: the 409 asks nothing and hands over to
// no worker, and the running flag must not stay set with nothing left to clear it.
TEST(UploadWorker, KeyEmptiedDuringTheRequestStartsNoHandOver) {
  WorkerFixture f;
  f.env.primary.push_answer("upload", test_support::held(answer(409, R"({"match_id":"m-7"})")));
  f.shell.push_answer(true);
  glentfile::start_upload_worker(f.state, kShortPause);
  ASSERT_TRUE(f.env.primary.wait_until_holding());
  // An empty key counts as a new choice, so the held 409 answer is overtaken.
  glentfile::set_watched_api_key(f.state, "");
  f.env.primary.release_held();
  ASSERT_TRUE(f.wait_until_idle());
  EXPECT_EQ(f.shell.events(), (std::vector<EmittedEvent>{file_status("uploading"), general("na")}));
  EXPECT_TRUE(f.shell.questions().empty());
  EXPECT_EQ(f.env.primary.request_count() + f.env.secondary.request_count(), 1u);
  // The identifier in the 409 answer is not stored for the new choice.
  EXPECT_EQ(f.state->lock()->match_id, "m-0");
}

// The upload's own time-out, not the client's default, ends a request that gets no answer.
TEST(UploadWorker, RequestWithoutAnAnswerEndsAtTheUploadTimeOut) {
  WorkerFixture f;
  f.env.primary.push_answer("upload", test_support::held(answer(200)));
  glentfile::start_upload_worker(
      f.state, {.timeout = std::chrono::milliseconds(300), .pause = std::chrono::milliseconds(20)});
  ASSERT_TRUE(f.wait_until_idle());
  // Releases the held answer only after the worker gave up, so the server side can finish.
  f.env.primary.release_held();
  EXPECT_EQ(f.shell.events(),
            (std::vector<EmittedEvent>{file_status("uploading"), file_status("failed")}));
  auto s = f.state->lock();
  EXPECT_TRUE(s->file_changed);
  // A timeout is handled like a lost answer: the change is kept and the server moves to index 1.
  EXPECT_EQ(s->server_index, 1u);
}

// The question is asked with the state lock held: the watcher's marking waits until the
// worker has finished with the state, so it lands after the worker cleared the flag.
TEST(UploadWorker, MarkingWaitsWhileTheQuestionIsOpen) {
  WorkerFixture f;
  f.env.primary.push_answer("upload", answer(409, R"({"match_id":"m-7"})"));
  std::atomic<bool> marker_started{false}, marked{false};
  std::thread marker;
  bool lock_was_busy = false, marked_while_open = true;
  // The handler runs while the worker holds the state lock. It starts a marker that blocks in
  // mark_file_changed, then checks the lock and the marker's progress before declining.
  f.shell.set_question_handler([&](const shell::Question&) {
    marker = std::thread([&] {
      marker_started = true;
      glentfile::mark_file_changed(f.state);
      marked = true;
    });
    // Waits only until the marker thread has begun, not until its marking is done, which must wait
    // for the lock.
    test_support::wait_for([&] { return marker_started.load(); });
    lock_was_busy = !f.state->try_lock().has_value();
    marked_while_open = marked;
    // Declining the overwrite makes the worker empty the path and clear the flag, as in the
    // OverwriteNo row.
    return false;
  });
  glentfile::start_upload_worker(f.state, kShortPause);
  // marked becomes true only after the worker releases the lock, so this also waits for the worker
  // to finish with the state.
  ASSERT_TRUE(test_support::wait_for([&] { return marked.load(); }));
  marker.join();
  EXPECT_TRUE(lock_was_busy);
  EXPECT_FALSE(marked_while_open);
  auto s = f.state->lock();
  // Had the marking landed while the question was open, the decline would have cleared it again.
  EXPECT_TRUE(s->file_changed) << "the marking came after the worker cleared the flag";
  EXPECT_TRUE(s->path.empty());
  EXPECT_FALSE(s->upload_running);
}

// The worker drops the state lock for the request, so try_lock succeeds while the answer is held
// and sees the running flag set.
TEST(UploadWorker, StateLockIsFreeWhileTheRequestRuns) {
  WorkerFixture f;
  f.env.primary.push_answer("upload", test_support::held(answer(200)));
  glentfile::start_upload_worker(f.state, kShortPause);
  ASSERT_TRUE(f.env.primary.wait_until_holding());
  {
    auto s = f.state->try_lock();
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE((*s)->upload_running);
  }
  f.env.primary.release_held();
  ASSERT_TRUE(f.wait_until_idle());
}

TEST(UploadWorker, PausesThreeSecondsBeforeClearingTheRunningFlag) {
  WorkerFixture f;
  // Default timings, so the real pause applies. No answer is pushed, so the environment's default
  // upload answer is used.
  glentfile::start_upload_worker(f.state);
  ASSERT_TRUE(f.shell.wait_for_events([](const std::vector<EmittedEvent>& events) {
    // The "ok:stored" status from that default answer marks the point the answer was handled;
    // timing starts here.
    return !events.empty() && events.back() == EmittedEvent{shell::kGlentFileStatus, "ok:stored"};
  }));
  const auto handled = std::chrono::steady_clock::now();
  ASSERT_TRUE(test_support::wait_for([&] { return !f.upload_running(); }, 10s));
  // Allows 100 ms below three seconds for the time between the status event and this clock
  // reading.
  EXPECT_GE(std::chrono::steady_clock::now() - handled, 2900ms);
}

TEST(UploadWorker, SecretsAppearOnlyInTheRequest) {
  WorkerFixture f(ProbeTarget::NotConnected);
  // A random key makes any match in the captured output a real leak rather than a coincidence.
  const std::string key = "key-" + test_support::random_text(24);
  f.state->lock()->api_key = key;
  f.env.primary.push_answer("file_exists", answer(403));
  f.env.primary.push_answer("upload", answer(500));
  // Scripts three requests: the existence check gets a 403, the first upload a 500 on the primary,
  // and the second a 409 on the secondary, which triggers the overwrite question.
  f.env.secondary.push_answer("upload", answer(409, R"({"match_id":"m-8"})"));
  // Captures standard output and error through GoogleTest's internal API, so log lines can be
  // searched for both secrets.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  glentfile::check_file_exists_online(f.state);
  glentfile::start_upload_worker(f.state, kShortPause);
  ASSERT_TRUE(f.wait_until_idle());
  glentfile::start_upload_worker(f.state, kShortPause);
  ASSERT_TRUE(f.wait_until_idle());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  for (const std::string& secret : {f.env.password, key}) {
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
    for (const auto& event : f.shell.events()) {
      EXPECT_EQ(event.message.find(secret), std::string::npos) << event.name;
    }
    for (const auto& question : f.shell.questions()) {
      EXPECT_EQ(question.text.find(secret), std::string::npos);
    }
  }
  auto requests = f.env.primary.requests();
  const auto secondary = f.env.secondary.requests();
  requests.insert(requests.end(), secondary.begin(), secondary.end());
  // The existence check and the two uploads, one on each server.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_TRUE(request.authorized);
    // The key is expected in the query string only; the body and every header must not carry it or
    // the password.
    EXPECT_EQ(request.query_value("key"), key);
    EXPECT_EQ(request.body.find(f.env.password), std::string::npos);
    EXPECT_EQ(request.body.find(key), std::string::npos);
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find(f.env.password), std::string::npos) << name;
      EXPECT_EQ(value.find(key), std::string::npos) << name;
    }
  }
}

}  // namespace
