// The sharing thread: hand-over from the previous server, the local link events, and the
// server of this file choice on a runtime of its own.
#include "local_share/local_share.h"

#include "platform/text/utf8.h"

namespace local_share {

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

void run_local_share(glentfile::StateRef state) {
  run_local_share(std::move(state), LocalShareSetup{});
}

void run_local_share(glentfile::StateRef state, const LocalShareSetup& setup) {
  auto signal = runtime::StopSignal::create();
  std::filesystem::path path;
  {
    auto guard = state->lock();
    glentfile::replace_stop_sender(guard->server_stop, std::move(signal.sender));
    path = guard->path;
    const std::string served = served_name(path);
    const LocalAddressResult address = setup.local_address();
    if (const auto* found = std::get_if<Ipv4Address>(&address)) {
      glentfile::emit(*guard, "local_ip", local_link(*found, served));
      glentfile::emit(*guard, "glent_local_status", "ok");
    } else {
      glentfile::emit(*guard, "glent_local_status", "No local network");
    }
  }
  auto share_runtime = ShareRuntime::build(setup.threads);
  if (!share_runtime) return;
  serve_live_file(*share_runtime, path, std::move(signal.receiver), setup.server);
  state.reset();
}

}  // namespace local_share
