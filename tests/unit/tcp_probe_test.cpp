/*
 * `can_connect` is checked against a loopback port with and without a listener, and against
 * addresses that are not four-part IPv4 text.
 */
#include "platform/tcp_probe/tcp_probe.h"

#include <gtest/gtest.h>

#include "loopback_port.h"

namespace {

TEST(TcpProbe, ConnectsToAListeningPort) {
  test_support::LoopbackPort listening(/*listening=*/true);
  EXPECT_TRUE(tcp_probe::can_connect("127.0.0.1", listening.port()));
}

TEST(TcpProbe, RefusedPortIsNotConnected) {
  test_support::LoopbackPort refused(/*listening=*/false);
  EXPECT_FALSE(tcp_probe::can_connect("127.0.0.1", refused.port()));
}

TEST(TcpProbe, TextThatIsNoIpv4AddressIsNotConnected) {
  test_support::LoopbackPort listening(/*listening=*/true);
  // A host name, a five-part address and an IPv6 address all fail even though the port listens.
  for (const char* address : {"", "localhost", "127.0.0.1.5", "::1"}) {
    EXPECT_FALSE(tcp_probe::can_connect(address, listening.port())) << address;
  }
}

}  // namespace
