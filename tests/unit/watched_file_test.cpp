/*
 * The shared watched-file state is tested. `make_watched_file` returns a `StateRef` whose `lock`
 * gives access to its fields, and each operation takes that lock and changes only its own fields.
 * A thread that fails while holding the lock poisons it, so later operations throw
 * `runtime::Fatal`. `app::WATCHED_FILE` needs `APP_HANDLE` filled before its first use.
 * `replace_stop_sender` stops the previous job, and `emit` sends through the state's handle.
 */
#include "glentfile/watched_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app_handle.h"
#include "app/watched_file_cell.h"
#include "platform/runtime/fatal.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/page_events.h"
#include "test_shell.h"
#include "wait_for.h"

namespace {

using glentfile::StateRef;

TEST(WatchedFile, StartsWithItsInitialValues) {
  test_support::TestShell shell;
  const StateRef state = glentfile::make_watched_file(shell.handle());
  auto s = state->lock();
  EXPECT_TRUE(s->path.empty());
  EXPECT_TRUE(s->api_key.empty());
  EXPECT_TRUE(s->match_id.empty());
  // The state starts on the first upload server, which matches `server_index` 0.
  EXPECT_EQ(s->server_url, glentfile::UPLOAD_SERVERS()[0]);
  EXPECT_TRUE(s->folder.empty());
  EXPECT_EQ(s->app_handle, shell.handle());
  EXPECT_FALSE(s->server_stop.has_value());
  EXPECT_FALSE(s->check_stop.has_value());
  EXPECT_EQ(s->server_index, 0u);
  EXPECT_FALSE(s->upload_running);
  EXPECT_FALSE(s->online_checked);
  EXPECT_FALSE(s->file_changed);
}

TEST(WatchedFile, BuiltInUploadServersEndInUplive) {
  const auto& servers = glentfile::UPLOAD_SERVERS();
  // This runs before the next test sets the server variables, and so sees the built-in list.
  EXPECT_EQ(servers[0].size(), 26u);
  EXPECT_EQ(servers[1].size(), 27u);
  for (const auto& url : servers) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with(".example/uplive")) << url;
  }
}

TEST(WatchedFile, UploadServersFollowTheEnvironment) {
  ::setenv("GLENTFILE_UPLOAD_SERVER_1", "https://127.0.0.1:9001/uplive", 1);
  ::setenv("GLENTFILE_UPLOAD_SERVER_2", "https://127.0.0.1:9002/uplive", 1);
  EXPECT_EQ(glentfile::UPLOAD_SERVERS()[0], "https://127.0.0.1:9001/uplive");
  EXPECT_EQ(glentfile::UPLOAD_SERVERS()[1], "https://127.0.0.1:9002/uplive");
}

TEST(WatchedFile, OperationsChangeOnlyTheirFields) {
  test_support::TestShell shell;
  const StateRef state = glentfile::make_watched_file(shell.handle());

  // With no file chosen, setting the key changes only the key and asks for no recheck.
  glentfile::set_watched_api_key(state, "key-1");
  EXPECT_EQ(state->lock()->api_key, "key-1");
  glentfile::set_watched_api_key(state, "");
  EXPECT_EQ(state->lock()->api_key, "") << "an empty key replaces the previous one";
  EXPECT_FALSE(state->lock()->file_changed) << "no file: no recheck";

  // Marking twice leaves the flag set, and the online check stays pending.
  glentfile::mark_file_changed(state);
  glentfile::mark_file_changed(state);
  EXPECT_TRUE(state->lock()->file_changed);
  EXPECT_FALSE(state->lock()->online_checked);

  {
    // This block simulates a chosen file whose online check finished while an upload is running.
    auto s = state->lock();
    s->online_checked = true;
    s->file_changed = false;
    s->upload_running = true;
    s->path = "/tmp/match.dvw";
  }
  // With a file chosen, the key and its recheck come in the same hold.
  glentfile::set_watched_api_key(state, "key-2");
  {
    auto s = state->lock();
    EXPECT_EQ(s->api_key, "key-2");
    EXPECT_FALSE(s->online_checked);
    EXPECT_TRUE(s->file_changed);
    EXPECT_TRUE(s->upload_running) << "a running upload is not stopped";
  }
  // `watched_path` returns the path set above; it takes a `StateRef`, whereas the setup test calls
  // it on an unwrapped holder.
  EXPECT_EQ(glentfile::watched_path(state), "/tmp/match.dvw");
}

TEST(WatchedFile, OperationsOnAPoisonedStateAreFatal) {
  test_support::TestShell shell;
  const StateRef state = glentfile::make_watched_file(shell.handle());
  std::atomic<bool> done = false;
  // The thread takes the lock and calls `fatal` while still holding it. `mark` is destroyed after
  // `guard`, so `done` turns true only once the lock is released.
  runtime::spawn_thread([&] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } mark{done};
    auto guard = state->lock();
    runtime::fatal("fault");
  });
  ASSERT_TRUE(test_support::wait_for([&] { return done.load(); }));
  EXPECT_THROW(glentfile::mark_file_changed(state), runtime::Fatal);
  EXPECT_THROW(glentfile::set_watched_api_key(state, "k"), runtime::Fatal);
  EXPECT_THROW((void)glentfile::watched_path(state), runtime::Fatal);
  // A poisoned lock cannot be taken, not even by `try_lock`.
  EXPECT_FALSE(state->try_lock().has_value());
}

TEST(WatchedFile, HolderNeedsTheApplicationHandle) {
  // Before `APP_HANDLE` is filled the holder cannot be built, and a failed attempt does not leave
  // a half-built holder behind.
  EXPECT_THROW(app::WATCHED_FILE(), runtime::Fatal);
  EXPECT_THROW(app::WATCHED_FILE(), runtime::Fatal) << "fails the same way every time";
  test_support::TestShell shell;
  app::APP_HANDLE().fill(shell.handle());
  auto& holder = app::WATCHED_FILE();
  EXPECT_EQ(&holder, &app::WATCHED_FILE()) << "created once";
  // The holder's lock yields the `StateRef`, whose state was made with the handle filled above.
  auto state = *holder.lock();
  EXPECT_EQ(state->lock()->app_handle, shell.handle());
}

TEST(WatchedFile, ReplacingAStopSenderStopsThePreviousJob) {
  std::optional<runtime::StopSender> field;
  auto first = runtime::StopSignal::create();
  // The field was empty, so there is no previous job to stop.
  glentfile::replace_stop_sender(field, std::move(first.sender));
  EXPECT_EQ(first.receiver.try_receive(), runtime::StopPoll::Empty) << "nothing to stop yet";

  auto second = runtime::StopSignal::create();
  // Replacing the sender sends a stop to the job it belonged to, while the new job stays
  // untouched.
  glentfile::replace_stop_sender(field, std::move(second.sender));
  EXPECT_EQ(first.receiver.try_receive(), runtime::StopPoll::Value);
  EXPECT_EQ(second.receiver.try_receive(), runtime::StopPoll::Empty);

  { auto gone = std::move(second.receiver); }
  auto third = runtime::StopSignal::create();
  // The sender being replaced has lost its receiver, yet the replacement still succeeds and stores
  // the third sender.
  EXPECT_NO_THROW(glentfile::replace_stop_sender(field, std::move(third.sender)))
      << "a receiver that is gone discards the value silently";
  EXPECT_TRUE(field.has_value());
}

TEST(WatchedFile, EmitGoesThroughTheStatesHandle) {
  test_support::TestShell shell;
  const StateRef state = glentfile::make_watched_file(shell.handle());
  glentfile::emit(*state->lock(), shell::kGeneralStatus, "na");
  EXPECT_EQ(shell.events(),
            (std::vector<test_support::EmittedEvent>{{shell::kGeneralStatus, "na"}}));
  // Once emissions fail, `emit` turns the failure into `runtime::Fatal`.
  shell.fail_emissions(true);
  EXPECT_THROW(glentfile::emit(*state->lock(), shell::kGeneralStatus, "na"), runtime::Fatal);
}

}  // namespace
