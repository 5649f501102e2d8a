// The once-a-second check pass: local link refresh, the existence check once per file and
// key, and the start of an upload when the file has changed.
#pragma once

#include <string>

#include "glentfile/sender_timings.h"
#include "glentfile/watched_file.h"
#include "platform/ip_helper/ip_helper.h"
#include "platform/runtime/stop_signal.h"

namespace glentfile {

/// One pass. Never waits for the state lock at its start or in its final block. `network`
/// answers the local address lookup. `loop_stop` is the stop signal of the check loop that runs
/// the pass: when it holds a value under the pass's first hold, a newer file choice has stopped
/// the loop and the pass does nothing.
void check_chosen_file(const StateRef& state, const SenderTimings& timings = kSenderTimings,
                       const ip_helper::IpHelper& network = ip_helper::system_ip_helper(),
                       const runtime::StopReceiver* loop_stop = nullptr);

/// "storage_area" and "set_league_logo"; sends nothing when the state lock is busy.
void set_storage_area(const StateRef& state, const std::string& text, bool shared);

}  // namespace glentfile
