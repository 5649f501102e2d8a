// One upload attempt of the watched file, on a thread of its own.
#pragma once

#include <chrono>

#include "glentfile/watched_file.h"

namespace glentfile {

/// The wait at the end of an attempt before upload_running is cleared.
inline constexpr std::chrono::milliseconds kUploadPause{3000};

/// With a key selected: sets upload_running and starts a detached worker thread. Without:
/// sends "general_status" "API key needed for internet sharing". Waits for the state lock.
void start_upload_worker(const StateRef& state);
/// The same with another pause at the end of each attempt (tests).
void start_upload_worker(const StateRef& state, std::chrono::milliseconds pause);

/// The worker thread's body: exactly one request, its events, then the way to end.
void upload_watched_file(StateRef state);
void upload_watched_file(StateRef state, std::chrono::milliseconds pause);

}  // namespace glentfile
