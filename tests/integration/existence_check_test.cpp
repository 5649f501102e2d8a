/*
 * Drives check_file_exists_online against two scripted HTTPS servers and checks its answer, the
 * status events it emits and the server rotation it leaves in the watched state. CheckFixture
 * builds a fresh environment, writes a match file and fills a watched state with its path and a
 * key. The parameterized AnswerTable maps scripted answers for the primary and secondary servers
 * to an outcome, a closing message and a final server index. The single tests cover checks that
 * send nothing, the request the check sends, and threads that change the state while a request is
 * held open.
 */
#include "glentfile/existence_check.h"

#include <gtest/gtest.h>

#include <thread>

#include "glentfile/upload_protocol.h"
#include "platform/shell/page_events.h"
#include "scripted_answers.h"
#include "test_shell.h"
#include "upload_test_environment.h"
#include "wait_for.h"

namespace {

using glentfile::FileExistsOutcome;
using test_support::answer;
using test_support::cut;
using test_support::dropped;
using test_support::EmittedEvent;
using test_support::padded_json;
using test_support::ProbeTarget;
using test_support::ScriptedAnswer;

// A watched file with a key, on the primary server of a fresh environment.
struct CheckFixture {
  /// `before_config` may still change the environment: nothing has read it yet.
  explicit CheckFixture(
      ProbeTarget probe = ProbeTarget::Connected,
      const std::function<void(test_support::UploadTestEnvironment&)>& before_config = {})
      : env(probe) {
    // Runs before the file is written and the state is made, so a change here, such as an
    // environment variable, is in place before the check reads it.
    if (before_config) before_config(env);
    path = env.dir.write("match.dvw", "match bytes");
    // The state starts with server_index 0, which every table row and rotation count below builds
    // on.
    state = glentfile::make_watched_file(shell.handle());
    auto s = state->lock();
    s->path = path;
    s->api_key = "key-1";
  }

  test_support::UploadTestEnvironment env;
  test_support::TestShell shell;
  std::filesystem::path path;
  glentfile::StateRef state;
};

// Every check that gets past the path test emits "check_file_exists" first and one closing message
// second, both as general-status events; this helper builds that expected pair.
std::vector<EmittedEvent> status_events(std::initializer_list<std::string> messages) {
  std::vector<EmittedEvent> events;
  for (const auto& message : messages) events.push_back({shell::kGeneralStatus, message});
  return events;
}

struct AnswerCase {
  const char* label;
  // A second answer is only consumed when the first attempt fails and the check rotates to the
  // secondary server.
  std::vector<ScriptedAnswer> answers;  // first to the primary, second to the secondary
  ProbeTarget probe;
  FileExistsOutcome outcome;
  std::string closing;
  std::size_t requests;
  // Index into UPLOAD_SERVERS() after the check; in these rows two failed attempts bring it back
  // to 0.
  std::uint64_t final_server;
  // The defaults are what a check returns when a 409 body yields nothing usable: empty names and
  // shared 99.
  std::string filename = {};
  std::string folder = {};
  std::uint8_t shared = 99;
};

// Lets gtest print a failing row by its label instead of dumping the struct's bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) {
  *out << c.label;
}

class AnswerTable : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTable, GivesOutcomeAndClosingMessage) {
  const AnswerCase& c = GetParam();
  CheckFixture f(c.probe);
  f.env.primary.push_answer("file_exists", c.answers.at(0));
  if (c.answers.size() > 1) f.env.secondary.push_answer("file_exists", c.answers.at(1));

  const auto result = glentfile::check_file_exists_online(f.state);

  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.filename, c.filename);
  EXPECT_EQ(result.folder, c.folder);
  EXPECT_EQ(result.shared, c.shared);
  // The closing message is the only thing that tells the kinds of failure apart, so each row pins
  // it exactly.
  EXPECT_EQ(f.shell.events(), status_events({"check_file_exists", c.closing}));
  // Summed over both servers, so a row shows whether the check stopped after one attempt or went
  // on to the secondary.
  EXPECT_EQ(f.env.primary.request_count() + f.env.secondary.request_count(), c.requests);
  auto s = f.state->lock();
  EXPECT_EQ(s->server_index, c.final_server);
  EXPECT_EQ(s->server_url, glentfile::UPLOAD_SERVERS()[c.final_server]);
  // The check leaves these flags false in every row, whatever the outcome.
  EXPECT_FALSE(s->online_checked);
  EXPECT_FALSE(s->file_changed);
}

const std::string kStored = R"({"filename":"a.dvw","folder":"B","shared":1})";

// Same as answer() but with an explicit Content-Type, which the 400 rows use to show that the body
// is read in the declared charset before it becomes the closing message.
ScriptedAnswer text_answer(unsigned status, std::string body, std::string content_type) {
  auto scripted = answer(status, std::move(body));
  scripted.content_type = std::move(content_type);
  return scripted;
}
constexpr auto kUp = ProbeTarget::Connected;
constexpr auto kDown = ProbeTarget::NotConnected;
constexpr auto kAbsent = FileExistsOutcome::Absent;
constexpr auto kPresent = FileExistsOutcome::Present;
constexpr auto kFailed = FileExistsOutcome::CheckFailed;

// Rows read as: any 2xx is Absent; 400 turns its body into the message, or "unknown_error" when
// the body is unreadable or over kMaxAnswerBody; 403, 406 and 412 have fixed messages; 409 is
// Present even if its body gives nothing. In the 409 rows only a JSON object's string filename and
// folder are kept, and shared is kept only as a whole number in 0..255, so "1", -1, 1.5 and 300
// all leave 99. A 404, 401, 5xx or no answer moves to the next server. After the last attempt, no
// answer while the probe is down gives "internet_failed", no answer while it is up or a 502 gives
// "remote_server", and 500 or 503 give "unknown_error".
INSTANTIATE_TEST_SUITE_P(
    ExistenceCheck, AnswerTable,
    testing::Values(
        AnswerCase{"Ok", {answer(200, "anything")}, kUp, kAbsent, "na", 1, 0},
        AnswerCase{"Ok299", {answer(299)}, kUp, kAbsent, "na", 1, 0},
        AnswerCase{"BadRequestText",
                   {answer(400, "bad \xFF folder")},
                   kUp,
                   kFailed,
                   "bad \xEF\xBF\xBD folder",
                   1,
                   0},
        AnswerCase{"BadRequestLatin1",
                   {text_answer(400, "Caf\xE9 ferm\xE9", "text/plain; charset=ISO-8859-1")},
                   kUp,
                   kFailed,
                   "Caf\xC3\xA9 ferm\xC3\xA9",
                   1,
                   0},
        AnswerCase{"BadRequestUnknownCharset",
                   {text_answer(400, "bad \xFF", "text/plain; charset=x-unheard-of")},
                   kUp,
                   kFailed,
                   "bad \xEF\xBF\xBD",
                   1,
                   0},
        AnswerCase{"BadRequestEmpty", {answer(400)}, kUp, kFailed, "", 1, 0},
        AnswerCase{"BadRequestUnreadable", {cut(400)}, kUp, kFailed, "unknown_error", 1, 0},
        AnswerCase{"BadRequestOverLong",
                   {answer(400, std::string(glentfile::kMaxAnswerBody + 1, 'x'))},
                   kUp,
                   kFailed,
                   "unknown_error",
                   1,
                   0},
        AnswerCase{"Forbidden", {answer(403)}, kUp, kFailed, "unauthorized", 1, 0},
        AnswerCase{"NotParsable", {answer(406)}, kUp, kFailed, "file_invalid", 1, 0},
        AnswerCase{"MatchIdInvalid", {answer(412)}, kUp, kFailed, "match_id_invalid", 1, 0},
        AnswerCase{"Present", {answer(409, kStored)}, kUp, kPresent, "na", 1, 0, "a.dvw", "B", 1},
        AnswerCase{"PresentSharedTwo",
                   {answer(409, R"({"filename":"a.dvw","folder":"B","shared":2})")},
                   kUp,
                   kPresent,
                   "na",
                   1,
                   0,
                   "a.dvw",
                   "B",
                   2},
        AnswerCase{"PresentSharedText",
                   {answer(409, R"({"filename":"a.dvw","folder":"B","shared":"1"})")},
                   kUp,
                   kPresent,
                   "na",
                   1,
                   0,
                   "a.dvw",
                   "B",
                   99},
        AnswerCase{"PresentSharedOutOfRange",
                   {answer(409, R"({"filename":7,"folder":"B","shared":300})")},
                   kUp,
                   kPresent,
                   "na",
                   1,
                   0,
                   "",
                   "B",
                   99},
        AnswerCase{
            "PresentSharedNegative", {answer(409, R"({"shared":-1})")}, kUp, kPresent, "na", 1, 0},
        AnswerCase{
            "PresentSharedFraction", {answer(409, R"({"shared":1.5})")}, kUp, kPresent, "na", 1, 0},
        AnswerCase{"PresentSharedSeven",
                   {answer(409, R"({"shared":7})")},
                   kUp,
                   kPresent,
                   "na",
                   1,
                   0,
                   "",
                   "",
                   7},
        AnswerCase{"PresentEmptyBody", {answer(409)}, kUp, kPresent, "na", 1, 0},
        AnswerCase{"PresentNotJson", {answer(409, "<html>")}, kUp, kPresent, "na", 1, 0},
        AnswerCase{"PresentArray", {answer(409, R"(["a.dvw","B",1])")}, kUp, kPresent, "na", 1, 0},
        AnswerCase{"PresentUnreadable", {cut(409, kStored)}, kUp, kPresent, "na", 1, 0},
        AnswerCase{"PresentOverLong",
                   {answer(409, padded_json(R"("filename":"a.dvw","folder":"B","shared":1)",
                                            glentfile::kMaxAnswerBody + 1))},
                   kUp,
                   kPresent,
                   "na",
                   1,
                   0},
        AnswerCase{"NotFoundThenOk", {answer(404), answer(200)}, kUp, kAbsent, "na", 2, 1},
        AnswerCase{"NoAnswerThenPresent",
                   {dropped(), answer(409, kStored)},
                   kUp,
                   kPresent,
                   "na",
                   2,
                   1,
                   "a.dvw",
                   "B",
                   1},
        AnswerCase{"TwiceNoAnswerOffline",
                   {dropped(), dropped()},
                   kDown,
                   kFailed,
                   "internet_failed",
                   2,
                   0},
        AnswerCase{"BadGatewayThenNoAnswerOffline",
                   {answer(502), dropped()},
                   kDown,
                   kFailed,
                   "internet_failed",
                   2,
                   0},
        AnswerCase{"NoAnswerThenBadGatewayOffline",
                   {dropped(), answer(502)},
                   kDown,
                   kFailed,
                   "remote_server",
                   2,
                   0},
        AnswerCase{"UnknownTwiceOffline",
                   {answer(500), answer(503)},
                   kDown,
                   kFailed,
                   "unknown_error",
                   2,
                   0},
        AnswerCase{
            "TwiceNoAnswerOnline", {dropped(), dropped()}, kUp, kFailed, "remote_server", 2, 0},
        AnswerCase{"UnauthorizedAndNotFoundOnline",
                   {answer(401), answer(404)},
                   kUp,
                   kFailed,
                   "remote_server",
                   2,
                   0}),
    [](const testing::TestParamInfo<AnswerCase>& row) { return std::string(row.param.label); });

// An empty path ends the check before any event or request, with outcome NotChecked.
TEST(ExistenceCheck, NoPathSendsNothing) {
  CheckFixture f;
  f.state->lock()->path.clear();
  EXPECT_EQ(glentfile::check_file_exists_online(f.state).outcome, FileExistsOutcome::NotChecked);
  EXPECT_TRUE(f.shell.events().empty());
  EXPECT_EQ(f.env.primary.request_count() + f.env.secondary.request_count(), 0u);
}

// An empty key also sends nothing, but unlike an empty path it emits the usual opening event and a
// message asking for a key.
TEST(ExistenceCheck, NoKeyAsksForOne) {
  CheckFixture f;
  f.state->lock()->api_key.clear();
  const auto result = glentfile::check_file_exists_online(f.state);
  EXPECT_EQ(result.outcome, FileExistsOutcome::NotChecked);
  EXPECT_EQ(result.shared, 99);
  EXPECT_EQ(f.shell.events(),
            status_events({"check_file_exists", "API key needed for internet sharing"}));
  EXPECT_EQ(f.env.primary.request_count() + f.env.secondary.request_count(), 0u);
}

// upload_running is set first to show that a file that cannot be opened clears it. The message is
// the system error text with a trailing space.
TEST(ExistenceCheck, FileThatCannotBeOpenedIsReportedCleaned) {
  CheckFixture f;
  {
    auto s = f.state->lock();
    s->path = f.env.dir.path() / "missing.dvw";
    s->upload_running = true;
  }
  EXPECT_EQ(glentfile::check_file_exists_online(f.state).outcome, FileExistsOutcome::CheckFailed);
  EXPECT_EQ(f.shell.events(), status_events({"check_file_exists", "No such file or directory "}));
  EXPECT_EQ(f.env.primary.request_count(), 0u);
  auto s = f.state->lock();
  EXPECT_FALSE(s->upload_running);
  // The server index only moves after a request has been sent, so a failure while opening the file
  // keeps it at 0.
  EXPECT_EQ(s->server_index, 0u) << "no rotation without a request";
}

TEST(ExistenceCheck, SendsTheFormToFileExistsWithTheKey) {
  CheckFixture f;
  glentfile::check_file_exists_online(f.state);
  const auto request = f.env.primary.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  // The key goes into the query string and an empty folder parameter is still sent.
  EXPECT_EQ(request.target, "/uplive/file_exists?key=key-1&folder=");
  EXPECT_TRUE(request.authorized);
  // The form carries two parts and the file is the second, under its own file name and with its
  // exact bytes.
  ASSERT_EQ(request.parts.size(), 2u);
  EXPECT_EQ(request.parts[1].file_name, "match.dvw");
  EXPECT_EQ(request.parts[1].bytes, "match bytes");
}

TEST(ExistenceCheck, UntrustedCertificateCountsAsNoAnswer) {
  // The probe is set to NotConnected so that the failed handshake ends with "internet_failed", the
  // same as a dropped answer while offline.
  CheckFixture f(ProbeTarget::NotConnected, [](test_support::UploadTestEnvironment& env) {
    test_support::TestCertificateAuthority stranger;
    stranger.write_ca_file(env.dir.path() / "stranger.pem");
    ::setenv("GLENTFILE_CA_FILE", (env.dir.path() / "stranger.pem").c_str(), 1);
  });
  EXPECT_EQ(glentfile::check_file_exists_online(f.state).outcome, FileExistsOutcome::CheckFailed);
  EXPECT_EQ(f.shell.events(), status_events({"check_file_exists", "internet_failed"}));
  // A failed TLS handshake means neither server ever records a request.
  EXPECT_EQ(f.env.primary.request_count() + f.env.secondary.request_count(), 0u);
}

// While the first request is in flight the lock is free: a new key chosen then goes into the
// second attempt, and a file deleted then ends the check with its error.
TEST(ExistenceCheck, StateLockIsFreeWhileARequestRuns) {
  CheckFixture f;
  // held() keeps the primary's 500 unsent until release_held, which gives the test a window while
  // the request is in flight.
  f.env.primary.push_answer("file_exists", test_support::held(answer(500)));
  f.env.secondary.push_answer("file_exists", answer(200));
  glentfile::FileExistsAnswer result;
  std::thread check([&] { result = glentfile::check_file_exists_online(f.state); });
  ASSERT_TRUE(f.env.primary.wait_until_holding());
  {
    // try_lock rather than lock: a blocking lock would hang the test if the check kept the state
    // locked during the request.
    auto s = f.state->try_lock();
    ASSERT_TRUE(s.has_value()) << "the lock must be free during the request";
    (*s)->api_key = "key-2";
  }
  f.env.primary.release_held();
  check.join();
  EXPECT_EQ(result.outcome, FileExistsOutcome::Absent);
  // The key is read again from the state for each attempt, so the change made during the first
  // request reaches the secondary.
  EXPECT_EQ(f.env.secondary.requests().at(0).query_value("key"), "key-2");
}

TEST(ExistenceCheck, FileDeletedAfterAFailedAttemptEndsWithItsError) {
  CheckFixture f;
  f.env.primary.push_answer("file_exists", test_support::held(answer(404)));
  glentfile::FileExistsAnswer result;
  std::thread check([&] { result = glentfile::check_file_exists_online(f.state); });
  ASSERT_TRUE(f.env.primary.wait_until_holding());
  // The file is removed while the failed first attempt is still held, so the second attempt cannot
  // open it.
  std::filesystem::remove(f.path);
  f.env.primary.release_held();
  check.join();
  EXPECT_EQ(result.outcome, FileExistsOutcome::CheckFailed);
  EXPECT_EQ(f.shell.events(), status_events({"check_file_exists", "No such file or directory "}));
  // The check reopens the file before each attempt and stops there when that fails, so the
  // secondary never sees a request.
  EXPECT_EQ(f.env.secondary.request_count(), 0u);
  // The rotation done after the first attempt is kept even though the second attempt was never
  // sent.
  EXPECT_EQ(f.state->lock()->server_index, 1u) << "the first attempt's rotation stays";
}

// A check that was overtaken by another choice leaves the worker of that choice alone.
TEST(ExistenceCheck, OvertakenCheckLeavesTheNewChoicesUploadRunning) {
  CheckFixture f;
  f.env.primary.push_answer("file_exists", test_support::held(answer(502)));
  std::thread check([&] { glentfile::check_file_exists_online(f.state); });
  ASSERT_TRUE(f.env.primary.wait_until_holding());
  {
    auto s = f.state->lock();
    // Switching to another file while the first request is held stands for a new choice made by
    // the user; upload_running then belongs to that choice.
    glentfile::replace_watched_path(*s, f.env.dir.write("other.dvw", "other"));
    s->upload_running = true;
  }
  std::filesystem::remove(f.path);
  f.env.primary.release_held();
  check.join();
  EXPECT_EQ(f.shell.events(), status_events({"check_file_exists", "No such file or directory "}));
  // Unlike the open failure with an unchanged path, this check ends with the same error message
  // but does not clear upload_running, because the path it was checking is no longer the watched
  // one.
  EXPECT_TRUE(f.state->lock()->upload_running);
}

TEST(ExistenceCheck, EachRequestEndsAtItsTimeOut) {
  CheckFixture f;
  f.env.primary.push_answer("file_exists", test_support::held(answer(200)));
  f.env.secondary.push_answer("file_exists", test_support::held(answer(200)));
  // The time-out applies to each attempt on its own: two held servers give two requests of about
  // 300 ms each, then "remote_server".
  const auto result = glentfile::check_file_exists_online(f.state, std::chrono::milliseconds(300));
  // Releasing only after the check has returned lets the scripted servers finish their held
  // answers so the environment can shut down.
  f.env.primary.release_held();
  f.env.secondary.release_held();
  EXPECT_EQ(result.outcome, FileExistsOutcome::CheckFailed);
  EXPECT_EQ(f.shell.events(), status_events({"check_file_exists", "remote_server"}));
  EXPECT_EQ(f.env.primary.request_count() + f.env.secondary.request_count(), 2u);
}

}  // namespace
