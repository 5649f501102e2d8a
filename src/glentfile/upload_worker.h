// One upload attempt of the watched file, on a thread of its own.
#pragma once

#include "glentfile/sender_timings.h"
#include "glentfile/watched_file.h"

namespace glentfile {

/// With a key selected: sets upload_running and starts a detached worker thread. Without:
/// sends "general_status" "API key needed for internet sharing". Waits for the state lock.
void start_upload_worker(const StateRef& state,
                         const UploadTimings& timings = kSenderTimings.upload);

/// The same under the caller's hold of the state lock, so that nothing can change between
/// the caller's test of the flags and the claim: with a key, sets upload_running, releases
/// the lock and starts the worker (true); without, sends the missing-key status and keeps the
/// lock (false).
bool start_upload_worker(const StateRef& state, StateGuard& held, const UploadTimings& timings);

/// The worker thread's body: exactly one request, its events, then the way to end. An answer
/// that arrives after another file or key was chosen shows its texts but changes nothing of
/// the new choice and asks nothing.
void upload_watched_file(StateRef state, const UploadTimings& timings = kSenderTimings.upload);

}  // namespace glentfile
