// The sharing thread of a file choice: it hands over from the previous server, sends the
// local link events, and serves the watched path on a runtime of its own.
#pragma once

#include "glentfile/watched_file.h"
#include "local_share/local_share.h"

namespace glentfile {

/// The sharing thread's body: stops the previous server, announces the link, then serves
/// the watched path until the next file choice stops it.
void run_local_share(StateRef state);
void run_local_share(StateRef state, const local_share::LocalShareSetup& setup);

}  // namespace glentfile
