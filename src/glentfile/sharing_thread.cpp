// The sharing thread over the sender's state and the sharing server.
#include "glentfile/sharing_thread.h"

#include "platform/shell/page_events.h"

namespace glentfile {

void run_local_share(StateRef state) {
  run_local_share(std::move(state), local_share::LocalShareSetup{});
}

void run_local_share(StateRef state, const local_share::LocalShareSetup& setup) {
  auto signal = runtime::StopSignal::create();
  std::filesystem::path path;
  {
    auto guard = state->lock();
    // Swapping in this thread's sender under the lock sends stop to the previous choice's server
    // before this one starts; the receiver stays here for serve_live_file.
    replace_stop_sender(guard->server_stop, std::move(signal.sender));
    path = guard->path;
    const std::string served = local_share::served_name(path);
    const local_share::LocalAddressResult address = setup.local_address();
    if (const auto* found = std::get_if<local_share::Ipv4Address>(&address)) {
      emit(*guard, shell::kLocalIp, local_share::local_link(*found, served));
      emit(*guard, shell::kGlentLocalStatus, "ok");
    } else {
      emit(*guard, shell::kGlentLocalStatus, "No local network");
    }
  }
  auto share_runtime = local_share::ShareRuntime::build(setup.threads);
  // Without a runtime nothing is served, though the link and status events have already gone out.
  if (!share_runtime) return;
  local_share::serve_live_file(*share_runtime, path, std::move(signal.receiver), setup.server);
  // Drops this thread's state reference once serving has ended after a stop.
  state.reset();
}

}  // namespace glentfile
