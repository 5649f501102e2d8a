// The layer that keeps the system's answers until the kernel announces a change of links,
// addresses or IPv4 routes.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ip_helper/ip_helper.h"
#include "platform/ip_helper/system_answers.h"

namespace ip_helper {

namespace {

// The kernel's notices of link, address and IPv4 route changes, read without waiting.
class ChangeNotices {
 public:
  ChangeNotices()
      : socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
    if (socket_ < 0) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(socket_);
      socket_ = -1;
    }
  }
  ~ChangeNotices() {
    if (socket_ >= 0) ::close(socket_);
  }
  ChangeNotices(const ChangeNotices&) = delete;
  ChangeNotices& operator=(const ChangeNotices&) = delete;

  /// Whether anything may have changed since the last call: a notice came, notices were lost
  /// (the queue ran full), or there is no way to hear of changes.
  bool any_since() {
    if (socket_ < 0) return true;
    bool any = false;
    char notice[8192];
    for (;;) {
      const ssize_t got = ::recv(socket_, notice, sizeof notice, MSG_DONTWAIT);
      if (got > 0) {
        any = true;
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else if (got < 0 && errno == ENOBUFS) {
        any = true;
      } else {
        return any || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      }
    }
  }

 private:
  int socket_;
};

// The answers of one reading of the routes and adapters, kept until the kernel announces a
// change: the check pass asks every second, and they seldom change.
struct RememberedAnswers {
  std::mutex mutex;
  ChangeNotices notices;
  bool current = false;
  std::uint32_t route_code = kNoData;
  std::vector<ForwardRow> rows;  // indexes looked up
  std::uint32_t adapter_code = kNoData;
  std::vector<AdapterFacts> adapters;

  // Under `mutex`. The notices are read before the system is asked again, so that a change
  // made while it is asked is heard of on the next call.
  void refresh_when_changed() {
    if (!notices.any_since() && current) return;
    rows.clear();
    std::vector<std::string> names;
    route_code = read_routes(rows, names);
    if (route_code == kNoError) look_up_indexes(rows, names);
    adapters.clear();
    adapter_code = read_adapters(adapters);
    // A failure is not kept: the next call asks again.
    const auto settled = [](std::uint32_t code) { return code == kNoError || code == kNoData; };
    current = settled(route_code) && settled(adapter_code);
  }
};

}  // namespace

IpHelper remembering_ip_helper() {
  auto remembered = std::make_shared<RememberedAnswers>();
  IpHelper layer = system_ip_helper();
  layer.get_ip_forward_table = [remembered](ForwardTable* table, std::uint32_t* size, bool order) {
    if (size == nullptr) return kInvalidParameter;
    std::lock_guard lock(remembered->mutex);
    remembered->refresh_when_changed();
    if (remembered->route_code != kNoError) return remembered->route_code;
    return fill_forward_table(remembered->rows, table, size, order);
  };
  layer.get_adapters_addresses = [remembered](std::uint32_t family, std::uint32_t, void*,
                                              AdapterAddresses* buffer, std::uint32_t* size) {
    if (size == nullptr || !known_family(family)) return kInvalidParameter;
    std::lock_guard lock(remembered->mutex);
    remembered->refresh_when_changed();
    if (remembered->adapter_code != kNoError) return remembered->adapter_code;
    return fill_adapters(remembered->adapters, family, buffer, size);
  };
  return layer;
}

}  // namespace ip_helper
