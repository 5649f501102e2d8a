// Making a chosen file the watched file: its watcher, check loop and sharing thread.
#pragma once

#include <filesystem>

#include "glentfile/watched_file.h"
#include "platform/runtime/stop_signal.h"

namespace glentfile {

/// Called with the holder lock of WATCHED_FILE held, on a worker thread of the shell's
/// runtime. Ends the previous file's jobs and starts the new ones.
void set_watched_file(const StateRef& state, std::filesystem::path chosen);

/// The check loop's body: a pass every second until its stop signal holds a value.
void run_check_loop(StateRef state, runtime::StopReceiver stop);

}  // namespace glentfile
