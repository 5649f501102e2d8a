#include "glentfile/check_pass.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <variant>

#include "glentfile/local_address.h"
#include "glentfile/local_share.h"
#include "scripted_answers.h"
#include "test_shell.h"
#include "upload_test_environment.h"
#include "wait_for.h"

namespace {

using test_support::answer;
using test_support::EmittedEvent;
using Events = std::vector<EmittedEvent>;

// The two local-link events of a pass with a file on a machine with a default route.
Events local_link_events(const std::filesystem::path& path) {
  const auto address = glentfile::local_ipv4_address();
  const auto& found = std::get<glentfile::Ipv4Address>(address);
  return {{"local_ip", glentfile::local_link(found, glentfile::served_name(path))},
          {"glent_local_status", "ok"}};
}

Events concat(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct PassFixture {
  PassFixture() {
    path = env.dir.write("final.dvw", "match");
    state = glentfile::make_watched_file(shell.handle());
  }
  void choose(bool with_key = true) {
    auto s = state->lock();
    s->path = path;
    s->api_key = with_key ? "key-1" : "";
    s->file_changed = true;
  }
  // Events up to and including the first worker event, once the upload has arrived.
  bool wait_for_upload(std::size_t uploads = 1) {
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
  glentfile::StateRef state;
};

TEST(CheckPass, BusyLockSendsNothing) {
  PassFixture f;
  f.choose();
  auto held = f.state->lock();
  glentfile::check_chosen_file(f.state);
  EXPECT_TRUE(f.shell.events().empty());
}

TEST(CheckPass, NoFileSendsTheNoFileEventsOnly) {
  PassFixture f;
  glentfile::check_chosen_file(f.state);
  glentfile::check_chosen_file(f.state);
  const Events once{{"local_ip", ""},
                    {"glent_local_status", "na"},
                    {"storage_area", "na"},
                    {"set_league_logo", ""}};
  EXPECT_EQ(f.shell.events(), concat(once, once));
}

TEST(CheckPass, FileWithoutKeyOnlyRefreshesTheLocalLink) {
  PassFixture f;
  f.choose(/*with_key=*/false);
  glentfile::check_chosen_file(f.state);
  glentfile::check_chosen_file(f.state);
  EXPECT_EQ(f.shell.events(), concat(local_link_events(f.path), local_link_events(f.path)));
  EXPECT_EQ(f.env.primary.request_count(), 0u);
  EXPECT_TRUE(f.state->lock()->file_changed) << "kept until a key is chosen";
}

TEST(CheckPass, RunningUploadOnlyRefreshesTheLocalLink) {
  PassFixture f;
  f.choose();
  f.state->lock()->upload_running = true;
  glentfile::check_chosen_file(f.state);
  EXPECT_EQ(f.shell.events(), local_link_events(f.path));
  EXPECT_EQ(f.env.primary.request_count(), 0u);
}

TEST(CheckPass, AbsentFileIsCheckedOnceThenUploaded) {
  PassFixture f;
  f.choose();
  glentfile::check_chosen_file(f.state);
  ASSERT_TRUE(f.wait_for_upload());
  const Events expected =
      concat(local_link_events(f.path), {{"general_status", "check_file_exists"},
                                         {"general_status", "na"},
                                         {"glent_file_status", "uploading"},
                                         {"glent_file_status", "uploading"}});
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
  EXPECT_EQ(f.checks_received(), 1u) << "no second existence check";
}

struct PresentCase {
  const char* label;
  std::string body;
  bool overwrite;
  std::string question_text;
  Events storage_events;
};

void PrintTo(const PresentCase& c, std::ostream* out) {
  *out << c.label;
}

class PresentAnswer : public testing::TestWithParam<PresentCase> {};

TEST_P(PresentAnswer, AsksAndActsOnTheAnswer) {
  const PresentCase& c = GetParam();
  PassFixture f;
  f.choose();
  f.env.primary.push_answer("file_exists", answer(409, c.body));
  f.shell.push_answer(c.overwrite);
  glentfile::check_chosen_file(f.state);

  const auto questions = f.shell.questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].title, "Confirm file overwrite?");
  EXPECT_EQ(questions[0].text, c.question_text);
  EXPECT_EQ(questions[0].yes_button, "Yes, overwrite");
  EXPECT_EQ(questions[0].no_button, "No, do not overwrite");

  const Events head = concat(local_link_events(f.path),
                             {{"general_status", "check_file_exists"}, {"general_status", "na"}});
  if (!c.overwrite) {
    EXPECT_EQ(
        f.shell.events(),
        concat(head, {{"set_glent_file", ""}, {"storage_area", "na"}, {"set_league_logo", ""}}));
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
      concat(concat(head, c.storage_events), {{"glent_file_status", "uploading"}});
  ASSERT_GE(events.size(), expected.size());
  EXPECT_EQ(Events(events.begin(), events.begin() + static_cast<long>(expected.size())), expected);
}

const std::string kExists = "A file with the same name a.dvw already exists in the online storage.";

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
                    {{"storage_area", "user-specific folder"}, {"set_league_logo", ""}}},
        PresentCase{
            "league folder",
            R"({"filename":"a.dvw","folder":"KPL","shared":1})",
            true,
            kExists + "\nYou are writing to the shared folder: KPL.\nDo you want to "
                      "overwrite it?",
            {{"storage_area", "shared KPL folder"}, {"set_league_logo", "/assets/kpl_logo.png"}}},
        PresentCase{"other shared folder",
                    R"({"filename":"a.dvw","folder":"kpl","shared":1})",
                    true,
                    kExists + "\nYou are writing to the shared folder: kpl.\nDo you want to "
                              "overwrite it?",
                    {{"storage_area", "shared kpl folder"}, {"set_league_logo", ""}}},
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
  f.env.primary.push_answer("file_exists", answer(403));
  glentfile::check_chosen_file(f.state);
  {
    auto s = f.state->lock();
    EXPECT_FALSE(s->file_changed);
    EXPECT_FALSE(s->online_checked);
  }
  EXPECT_EQ(f.shell.events(),
            concat(local_link_events(f.path),
                   {{"general_status", "check_file_exists"}, {"general_status", "unauthorized"}}));
  glentfile::check_chosen_file(f.state);
  EXPECT_EQ(f.checks_received(), 1u) << "no new check without a change";
  EXPECT_EQ(f.uploads_received(), 0u);

  glentfile::mark_file_changed(f.state);
  glentfile::check_chosen_file(f.state);
  EXPECT_EQ(f.checks_received(), 2u);
  EXPECT_TRUE(f.wait_for_upload());
}

// Another thread clears the flags while the question is open; the final block then only
// reports whether the file is there.
class FlagsClearedMeanwhile : public testing::TestWithParam<bool> {};

TEST_P(FlagsClearedMeanwhile, FinalBlockReportsTheFile) {
  const bool removed = GetParam();
  {
    PassFixture f;
    f.choose();
    f.env.primary.push_answer("file_exists",
                              answer(409, R"({"filename":"a","folder":"","shared":0})"));
    f.shell.set_question_handler([&](const shell::Question&) {
      f.state->lock()->file_changed = false;
      if (removed) std::filesystem::remove(f.path);
      return true;
    });
    glentfile::check_chosen_file(f.state);
    const auto events = f.shell.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              (EmittedEvent{"glent_file_status", removed ? "file does not exist" : "ok"}))
        << removed;
    EXPECT_TRUE(f.state->lock()->online_checked);
    EXPECT_EQ(f.uploads_received(), 0u);
  }
}

// Each case is a process of its own: the configuration points at one test service per run.
INSTANTIATE_TEST_SUITE_P(CheckPass, FlagsClearedMeanwhile, testing::Bool());

// A network namespace of its own has no default route: the pass shows no local network.
TEST(CheckPass, NoLocalAddressShowsNoLocalNetwork) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    test_support::TestShell shell;
    auto state = glentfile::make_watched_file(shell.handle());
    state->lock()->path = "/tmp/x.vsm";
    glentfile::check_chosen_file(state);
    const Events expected{{"local_ip", ""}, {"glent_local_status", "No local network"}};
    ::_exit(shell.events() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
