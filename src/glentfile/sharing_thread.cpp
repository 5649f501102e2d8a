// The sharing thread over the sender's state and the sharing server.
#include "glentfile/sharing_thread.h"

#include "platform/shell/page_events.h"

namespace glentfile {

void run_local_share(StateRef state) {
  run_local_share(std::move(state), LocalShareSetup{});
}

void run_local_share(StateRef state, const LocalShareSetup& setup) {
  auto signal = runtime::StopSignal::create();
  std::filesystem::path path;
  {
    auto guard = state->lock();
    replace_stop_sender(guard->server_stop, std::move(signal.sender));
    path = guard->path;
    const std::string served = served_name(path);
    const LocalAddressResult address = setup.local_address();
    if (const auto* found = std::get_if<Ipv4Address>(&address)) {
      emit(*guard, shell::kLocalIp, local_link(*found, served));
      emit(*guard, shell::kGlentLocalStatus, "ok");
    } else {
      emit(*guard, shell::kGlentLocalStatus, "No local network");
    }
  }
  auto share_runtime = ShareRuntime::build(setup.threads);
  if (!share_runtime) return;
  serve_live_file(*share_runtime, path, std::move(signal.receiver), setup.server);
  state.reset();
}

}  // namespace glentfile
