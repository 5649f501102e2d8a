/*
 * Runs the app's page-event listeners against a test shell and a scripted download host. One
 * process-wide World sets the environment, points the app handle at the shell and registers the
 * dom-loaded listener and the three key listeners. Each test then clears the recorded events,
 * delivers page events and waits for the emitted events it expects before checking them. The key
 * store persists between tests, so the expected name lists assume the tests run in the order
 * written: the dom-loaded test sees an empty list, and the key tests build on each other's names.
 */
#include "app/listeners.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_handle.h"
#include "app/watched_file_cell.h"
#include "glentfile/watched_file.h"
#include "platform/shell/page_events.h"
#include "scripted_http_server.h"
#include "temp_dir.h"
#include "test_shell.h"

namespace {

using test_support::EmittedEvent;

// APP_HANDLE and the configuration are set once per process: one shell, one settings
// folder, one download host for the whole executable.
struct World {
  test_support::TempDir settings;
  test_support::ScriptedHttpServer download_host;
  // Declared after settings, so the folder already exists when the shell is built from its path;
  // members are built in declaration order, not initializer order.
  test_support::TestShell shell{settings.path()};
  World() {
    // Every request to the download host gets this body; the dom-loaded test waits for the
    // update-available event that follows the check.
    test_support::ScriptedReply newer;
    newer.body = "1.2.0\n";
    download_host.set_reply(newer);
    // Both variables are set with overwrite on, before any listener can run, so values already in
    // the environment are replaced.
    setenv("GLENTFILE_DOWNLOAD_HOST", download_host.base_url().c_str(), 1);
    setenv("GLENTFILE_PASS_PHRASE", "listeners test phrase", 1);
    // Listeners emit through the app handle, so filling it with this shell's handle is what makes
    // their events visible to the tests.
    app::APP_HANDLE().fill(shell.handle());
    shell.handle()->listen(std::string(shell::kDomLoaded), app::on_dom_loaded);
    shell.handle()->listen(std::string(shell::kApiKeyDel), app::on_api_key_del);
    shell.handle()->listen(std::string(shell::kApiKeyAdd), app::on_api_key_add);
    shell.handle()->listen(std::string(shell::kApiKeySet), app::on_api_key_set);
  }
};

World& world() {
  // Built on first use and never destroyed, so the shell and server stay up for every test and
  // nothing is torn down at process exit.
  static auto* const instance = new World;
  return *instance;
}

// Builds the payload expected for a name list; list must already be quoted and comma-joined, and
// selected goes in raw, so quotes in it must come pre-escaped: names("\"a\"", "a") gives
// {"names":["a"],"selected":"a"}.
std::string names(const std::string& list, const std::string& selected) {
  return "{\"names\":[" + list + "],\"selected\":\"" + selected + "\"}";
}

std::vector<std::string> key_name_lists(std::size_t count) {
  auto& shell = world().shell;
  // A timeout only records a failure, so the caller still gets whatever name lists arrived and
  // compares them.
  EXPECT_TRUE(shell.wait_for_events([&](const std::vector<EmittedEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const EmittedEvent& e) {
             return e.name == shell::kSetApiKeyNames;
           }) >= static_cast<long>(count);
  }));
  // Returns every name-list message since the last clear, which can be more than count if extra
  // ones arrived.
  return shell.messages_of(shell::kSetApiKeyNames);
}

TEST(OnDomLoaded, HidesTheLogoSendsTheNamesAndChecksForUpdates) {
  auto& shell = world().shell;
  shell.clear_events();
  shell.deliver(shell::kDomLoaded, "ignored payload");
  // The update event is the last one expected, so once it arrives the logo and name events before
  // it are already recorded.
  ASSERT_TRUE(shell.wait_for_events([](const std::vector<EmittedEvent>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const EmittedEvent& e) { return e.name == shell::kUpdateAvailable; });
  }));
  const auto events = shell.events();
  ASSERT_GE(events.size(), 3u);
  // Order matters: the logo event comes first, then the empty name list, before the update check
  // answers.
  EXPECT_EQ(events[0], (EmittedEvent{shell::kSetLeagueLogo, ""}));
  EXPECT_EQ(events[1], (EmittedEvent{shell::kSetApiKeyNames, names("", "")}));
  // The last request the download host saw must be the version file, which shows the check went
  // out.
  EXPECT_EQ(world().download_host.targets().back(), "/software/vq-glentfile-sender-version.txt");

  // Every page load checks once more.
  shell.clear_events();
  // Delivered without a payload; the listener must not depend on what the page sends.
  shell.deliver(shell::kDomLoaded);
  EXPECT_TRUE(shell.wait_for_events([](const std::vector<EmittedEvent>& later) {
    return std::any_of(later.begin(), later.end(),
                       [](const EmittedEvent& e) { return e.name == shell::kUpdateAvailable; });
  }));
}

TEST(KeyListeners, AddSelectAndDeleteThroughTheKeyStore) {
  auto& shell = world().shell;
  shell.clear_events();
  // The same listener accepts an object with name and value or a two-element array; the escaped
  // quotes must survive into the name list.
  shell.deliver(shell::kApiKeyAdd, R"({"name":"League \"A\"","value":"secret-a"})");
  shell.deliver(shell::kApiKeyAdd, R"(["Club B","secret-b"])");
  // Each add sends the full list and selects the name just added.
  EXPECT_EQ(key_name_lists(2),
            (std::vector<std::string>{names(R"("League \"A\"")", R"(League \"A\")"),
                                      names(R"("League \"A\"","Club B")", "Club B")}));

  // Selecting uses the stored value, never the one the page sends.
  shell.deliver(shell::kApiKeySet, R"({"name":"Club B","value":"from the page"})");
  // The storage-area event marks the end of the selection, so the key can be read after it.
  ASSERT_TRUE(shell.wait_for_events([](const std::vector<EmittedEvent>& events) {
    return !events.empty() && events.back() == EmittedEvent{shell::kStorageArea, "na"};
  }));
  {
    // Two locks in this order: the cell holding the watched file, then the file's own state.
    auto holder = app::WATCHED_FILE().lock();
    auto state = (*holder)->lock();
    EXPECT_EQ(state->api_key, "secret-b");
  }

  shell.clear_events();
  // After the delete, the list holds only Club B and the selection comes back empty.
  shell.deliver(shell::kApiKeyDel, R"({"name":"League \"A\"","value":"not empty"})");
  EXPECT_EQ(key_name_lists(1), std::vector<std::string>{names(R"("Club B")", "")});
}

TEST(KeyListeners, MalformedPayloadsChangeNothingAndLaterEventsStillRun) {
  auto& shell = world().shell;
  shell.clear_events();
  // Each event is delivered first without a payload, then with each malformed one: empty, not
  // JSON, wrong types, missing value, null and trailing text.
  for (const std::string_view event : {shell::kApiKeyAdd, shell::kApiKeyDel, shell::kApiKeySet}) {
    shell.deliver(event);
    for (const char* bad :
         {"", "not json", "{\"name\":1,\"value\":\"x\"}", "[\"only name\"]", "{\"name\":\"x\"}",
          "null", "{\"name\":\"x\",\"value\":\"y\"} trailing"}) {
      shell.deliver(event, std::string(bad));
    }
  }
  // A well-formed add after all the bad ones shows the listener still runs.
  shell.deliver(shell::kApiKeyAdd, R"({"name":"after","value":"v"})");
  const auto lists = key_name_lists(1);
  // The events were cleared before the loop and no bad payload emits names, so exactly one list
  // arrives.
  ASSERT_EQ(lists.size(), 1u) << "only the well-formed event sends names";
  EXPECT_NE(lists[0].find("\"after\""), std::string::npos);
  // No selection happened, so there is no storage-area event.
  EXPECT_EQ(shell.messages_of(shell::kStorageArea).size(), 0u);
}

TEST(AnnounceFileName, SendsTheNameAsItIs) {
  auto& shell = world().shell;
  shell.clear_events();
  // The name is passed on with its quotes untouched, as a single event.
  app::announce_file_name("final \"cup\".dvw");
  EXPECT_EQ(shell.events(),
            (std::vector<EmittedEvent>{{shell::kSetGlentFile, "final \"cup\".dvw"}}));
}

}  // namespace
