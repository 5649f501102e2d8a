// One upload attempt of the watched file, on a thread of its own.
#pragma once

#include "glentfile/watched_file.h"

namespace glentfile {

/// With a key selected: sets upload_running and starts a detached worker thread. Without:
/// sends "general_status" "API key needed for internet sharing". Waits for the state lock.
void start_upload_worker(const StateRef& state);

/// The worker thread's body: exactly one request, its events, then the way to end.
void upload_watched_file(StateRef state);

}  // namespace glentfile
