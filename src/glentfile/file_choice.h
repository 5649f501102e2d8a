// Making a chosen file the watched file: its watcher, check loop and sharing thread.
#pragma once

#include <filesystem>

#include "glentfile/sender_timings.h"
#include "glentfile/watched_file.h"
#include "platform/poll_watcher/poll_watcher.h"
#include "platform/runtime/stop_signal.h"

namespace glentfile {

/// Called with the holder lock of WATCHED_FILE held, on a worker thread of the shell's
/// runtime. Ends the previous file's jobs and starts the new ones, which run with `timings`
/// (the program passes kSenderTimings).
void set_watched_file(const StateRef& state, std::filesystem::path chosen,
                      const SenderTimings& timings);

/// The check loop's body: a pass every check interval until its stop signal holds a value. Each
/// pass also tests the signal under its first hold of the state lock.
void run_check_loop(StateRef state, runtime::StopReceiver stop, const SenderTimings& timings);

/// The watcher thread's body: watches `path`, marks the state changed for every event, and
/// returns when the watch channel closes.
void run_file_watcher(poll_watcher::PollWatcher watcher, poll_watcher::WatchReceiver receiver,
                      std::filesystem::path path, StateRef state);

/// Marks the state changed for every event on the channel; returns when it closes.
void watch_event_loop(const poll_watcher::WatchReceiver& receiver, const StateRef& state);

}  // namespace glentfile
