// Process-wide settings made once at start, before any thread.
#pragma once

namespace runtime {

/// A peer that closes while we write (a LAN client dropping a download) must end only that
/// connection: writes then fail with EPIPE instead of SIGPIPE ending the process.
void ignore_broken_pipes();

}  // namespace runtime
