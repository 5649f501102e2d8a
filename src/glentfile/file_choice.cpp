// Making a chosen file the watched file: state reset, watcher, check loop, sharing thread.
#include "glentfile/file_choice.h"

#include <memory>
#include <thread>
#include <variant>

#include "glentfile/check_pass.h"
#include "glentfile/sharing_thread.h"
#include "platform/runtime/fatal.h"
#include "platform/runtime/runtime.h"

namespace glentfile {

void watch_event_loop(const poll_watcher::WatchReceiver& receiver, const StateRef& state) {
  while (auto result = receiver.receive()) {
    // Which change it was, and of which path, does not matter: the file is to be sent.
    if (std::holds_alternative<poll_watcher::WatchEvent>(*result)) mark_file_changed(state);
  }
}

void run_file_watcher(poll_watcher::PollWatcher watcher, poll_watcher::WatchReceiver receiver,
                      std::filesystem::path path, StateRef state) {
  watcher.watch(path, poll_watcher::RecursiveMode::NonRecursive);
  watch_event_loop(receiver, state);
}

void run_check_loop(StateRef state, runtime::StopReceiver stop, const SenderTimings& timings) {
  // The local address is looked up every pass; the routes and adapters behind it are read
  // again only when the kernel says they changed.
  const ip_helper::IpHelper network = ip_helper::remembering_ip_helper();
  for (;;) {
    std::this_thread::sleep_for(timings.check_interval);
    if (stop.try_receive() == runtime::StopPoll::Value) return;
    check_chosen_file(StateRef(state), timings, network, &stop);
  }
}

void set_watched_file(const StateRef& state, std::filesystem::path chosen,
                      const SenderTimings& timings) {
  auto watcher_path = chosen;

  // The new choice and the stop of the old check loop are one hold: a pass of the old loop
  // either noted the old choice or finds its loop stopped, so it never acts for the new one.
  auto check_signal = runtime::StopSignal::create();
  std::optional<poll_watcher::WatcherStop> previous_watch;
  {
    auto s = state->lock();
    take_chosen_file(*s, std::move(chosen));
    replace_stop_sender(s->check_stop, std::move(check_signal.sender));
    previous_watch = std::move(s->watch_stop);
    s->watch_stop.reset();
  }

  if (previous_watch) previous_watch->stop();

  auto channel = poll_watcher::WatchChannel::create();
  auto watcher =
      poll_watcher::PollWatcher::create(channel.sender, {.interval = timings.poll_interval});
  if (!watcher) runtime::fatal("cannot create the file watcher");
  const auto watch_stop = watcher->stop_handle();

  // std::function wants a copyable body; the watcher itself is moved in exactly once.
  auto watcher_box = std::make_shared<std::optional<poll_watcher::PollWatcher>>(std::move(watcher));
  runtime::spawn_thread([watcher_box, receiver = channel.receiver, path = watcher_path,
                         watcher_state = StateRef(state)]() mutable {
    auto own = std::move(**watcher_box);
    watcher_box->reset();
    run_file_watcher(std::move(own), receiver, std::move(path), std::move(watcher_state));
  });

  state->lock()->watch_stop = watch_stop;

  auto receiver_box = std::make_shared<runtime::StopReceiver>(std::move(check_signal.receiver));
  runtime::spawn_blocking([receiver_box, loop_state = StateRef(state), timings]() mutable {
    run_check_loop(std::move(loop_state), std::move(*receiver_box), timings);
  });

  runtime::spawn_thread(
      [share_state = StateRef(state)]() mutable { run_local_share(std::move(share_state)); });
}

}  // namespace glentfile
