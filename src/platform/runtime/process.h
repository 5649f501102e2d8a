// Process-wide settings made once at start, before any thread.
#pragma once

namespace runtime {

/// A peer that closes while we write (a LAN client dropping a download) must end only that
/// connection: writes then fail with EPIPE instead of SIGPIPE ending the process.
void ignore_broken_pipes();

/// Raises the soft open-file limit to the hard one: the desktop's usual 1024 is soon spent by
/// a LAN server's connections beside the uploads, the watcher and the settings file.
void raise_open_file_limit();

}  // namespace runtime
