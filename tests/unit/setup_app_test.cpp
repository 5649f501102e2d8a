/*
 * The app's setup is tested through a test shell. `world()` builds one `World` on first use:
 * settings in a temporary folder, the download host and pass phrase in the environment, then
 * `setup_app` once. Each later test clears the shell's recorded events, queues file-dialog
 * answers, delivers page events and waits until the expected events were emitted. It then reads
 * the process-wide `APP_HANDLE` and `WATCHED_FILE` to see what setup wired up.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_handle.h"
#include "app/watched_file_cell.h"
#include "glentfile/watched_file.h"
#include "platform/shell/page_events.h"
#include "temp_dir.h"
#include "test_shell.h"

namespace {

using test_support::EmittedEvent;

// APP_HANDLE is set once per process: one shell, set up once, for the whole executable.
struct World {
  test_support::TempDir settings;
  test_support::TestShell shell{settings.path()};
  World() {
    // Both variables are set before `setup_app` is called, so they are in place for everything
    // setup starts.
    setenv("GLENTFILE_DOWNLOAD_HOST", "http://127.0.0.1:9", 1);
    setenv("GLENTFILE_PASS_PHRASE", "setup test phrase", 1);
    app::setup_app(shell.handle());
  }
};

World& world() {
  // The heap object is never deleted, so the shell stays alive through every test and past static
  // destruction.
  static auto* const instance = new World;
  return *instance;
}

bool has_event(const std::vector<EmittedEvent>& events, std::string_view name) {
  return std::any_of(events.begin(), events.end(),
                     [&](const EmittedEvent& e) { return e.name == name; });
}

TEST(SetupApp, FillsTheHandleOnceAndAnswersTheFirstPageEvent) {
  auto& shell = world().shell;
  EXPECT_EQ(app::APP_HANDLE().get(), shell.handle());
  test_support::TestShell other;
  // A second setup with another shell must leave the handle already stored in the cell untouched.
  app::setup_app(other.handle());
  EXPECT_EQ(app::APP_HANDLE().get(), shell.handle()) << "a filled cell stays as it is";

  // Page load is answered by sending the list of API key names.
  shell.deliver(shell::kDomLoaded);
  EXPECT_TRUE(shell.wait_for_events([](const std::vector<EmittedEvent>& events) {
    return has_event(events, shell::kSetApiKeyNames);
  }));
}

TEST(OnSelectFile, ACancelledDialogChangesNothing) {
  auto& shell = world().shell;
  shell.clear_events();
  shell.push_file_choice(std::nullopt);
  shell.deliver(shell::kSelectFile);
  // This later event's `kSetApiKeyNames` reply is what the test waits on before checking that the
  // cancelled dialog left everything as it was.
  shell.deliver(shell::kApiKeyAdd, R"({"name":"marker","value":"v"})");
  ASSERT_TRUE(shell.wait_for_events([](const std::vector<EmittedEvent>& events) {
    return has_event(events, shell::kSetApiKeyNames);
  }));
  // One dialog was shown, no file name was announced, and the watched path stayed empty.
  EXPECT_EQ(shell.file_dialogs_shown(), 1u);
  EXPECT_TRUE(shell.messages_of(shell::kSetGlentFile).empty());
  auto holder = app::WATCHED_FILE().lock();
  EXPECT_TRUE(glentfile::watched_path(*holder).empty());
}

TEST(OnSelectFile, AChosenFileIsWatchedAndAnnouncedByItsNameAlone) {
  auto& shell = world().shell;
  test_support::TempDir folder;
  const auto file = folder.write("final.dvw", "match data");
  shell.clear_events();
  // The same file is chosen twice, and each choice announces it again.
  shell.push_file_choice(file);
  shell.deliver(shell::kSelectFile);
  shell.push_file_choice(file);
  shell.deliver(shell::kSelectFile);
  ASSERT_TRUE(shell.wait_for_events([](const std::vector<EmittedEvent>& events) {
    return std::count_if(events.begin(), events.end(),
                         [](const EmittedEvent& e) { return e.name == shell::kSetGlentFile; }) == 2;
  }));
  // The event carries the file name, not the folder it was chosen from.
  EXPECT_EQ(shell.messages_of(shell::kSetGlentFile),
            (std::vector<std::string>{"final.dvw", "final.dvw"}));
  auto holder = app::WATCHED_FILE().lock();
  EXPECT_EQ(glentfile::watched_path(*holder), file);
}

}  // namespace
