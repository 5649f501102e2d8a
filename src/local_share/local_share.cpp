// The sharing thread: hand-over from the previous server, the local link events, and the
// server of this file choice on a runtime of its own.
#include "local_share/local_share.h"

#include "platform/shell/page_events.h"
#include "platform/text/utf8.h"

namespace glentfile {

std::string served_name(const std::filesystem::path& path) {
  // Bytes that are no UTF-8 become U+FFFD, so the name is always text and never fails.
  const std::string name = text::file_name_lossy(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "live.dvw";
  return "live." + name.substr(dot + 1);
}

std::string local_link(const Ipv4Address& address, std::string_view served) {
  return "http://" + address.to_string() + ":" + std::to_string(config::kLocalPort) + "/" +
         std::string(served);
}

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
