// NAT traversal against real gateways: network namespaces with nftables
// masquerade, a probe server on the "public" bridge, Debian's miniupnpd.
// Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/Core/Config.h"
#include "common/Net/NATT/GatewayManagement.h"
#include "common/Net/NATT/InterfaceState.h"
#include "common/Net/NATT/SSDP.h"
#include "common/Net/NATT/UDPHolePuncherImpl.h"
#include "common/Net/NATT/testing/NetNamespaces.h"
#include "common/Net/NATT/testing/ProbeServer.h"
#include "common/Net/Tools.h"
#include "common/Net/testing/LogCapture.h"
#include "platform/registry/RegistryTesting.h"

namespace tarvo::Net::NATT {
namespace {

using Testing::NetNamespaces;
using Testing::PortMapping;

const IPv4 kHost1 = IPv4::from_string("10.1.0.2");
const IPv4 kHost2 = IPv4::from_string("10.2.0.2");

class NATTNamespacesTest : public ::testing::Test {
 protected:
  void Build(PortMapping side1, PortMapping side2) {
    if (!Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root, ip and nft";
    ASSERT_TRUE(Testing::BuildNatTopology(namespaces_, side1, side2));
    Core::Config::SetUtf8(Tools::kServerHostValue, "100.64.0.1");
    // Decoys go to the public bridge, whatever last byte an attempt draws.
    Core::Config::SetUtf8(kDecoyAddressValue, "100.64.0.250");
    ASSERT_TRUE(namespaces_.RunIn("pub", [&] {
      probe_server_ = std::make_unique<Testing::ProbeServer>(
          Testing::ProbeServer::Options{.address = IPv4::from_string("100.64.0.1"), .port = 5002});
    }));
    ASSERT_TRUE(probe_server_->ok());
  }

  platform::registry::test_support::ScopedMachineRoot machine_;
  NetNamespaces namespaces_;
  std::unique_ptr<Testing::ProbeServer> probe_server_;
  Net::Testing::LogCapture& log_ = Net::Testing::LogCapture::Get();
};

struct PunchResult {
  bool created = false;
  int socket = Net::Tools::kNoSocket;
};

// One side of a punch: probe, bind, swap endpoints with the other side
// through the promises, punch.
PunchResult PunchFrom(const IPv4& local, std::promise<std::string>& mine, std::shared_future<std::string> theirs) {
  PunchResult result;
  auto puncher = UDPHolePuncher::Create(local, 0);
  if (!puncher) {
    mine.set_value("");
    return result;
  }
  result.created = true;
  IPv4 external;
  uint16_t port = 0;
  EXPECT_TRUE(puncher->Bind(external, port));
  mine.set_value(external.to_string() + ":" + std::to_string(port));
  if (theirs.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return result;
  const std::string peer = theirs.get();
  if (peer.empty()) return result;
  std::promise<int> done;
  puncher->Launch(peer.substr(0, peer.find(':')), peer.substr(peer.find(':') + 1),
                  [&](int socket, const std::string&) { done.set_value(socket); });
  auto outcome = done.get_future();
  if (outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready) result.socket = outcome.get();
  return result;
}

TEST_F(NATTNamespacesTest, HostsBehindPortKeepingGatewaysPunchAHoleToEachOther) {
  Build(PortMapping::kKeep, PortMapping::kKeep);
  if (IsSkipped() || HasFatalFailure()) return;
  namespaces_.RunIn("host1", [&] {
    const InterfaceState& state = LocalInterfaceState(kHost1);
    EXPECT_TRUE(state.natt_possible);
    EXPECT_FALSE(state.is_public);
    EXPECT_EQ(state.external_ip, IPv4::from_string("100.64.0.11"));
  });
  std::promise<std::string> endpoint1;
  std::promise<std::string> endpoint2;
  std::shared_future<std::string> shared1 = endpoint1.get_future().share();
  std::shared_future<std::string> shared2 = endpoint2.get_future().share();
  PunchResult result1;
  PunchResult result2;
  std::thread side2([&] { namespaces_.RunIn("host2", [&] { result2 = PunchFrom(kHost2, endpoint2, shared1); }); });
  namespaces_.RunIn("host1", [&] { result1 = PunchFrom(kHost1, endpoint1, shared2); });
  side2.join();
  EXPECT_TRUE(result1.created);
  EXPECT_TRUE(result2.created);
  EXPECT_EQ(shared1.get().rfind("100.64.0.11:", 0), 0u);
  EXPECT_EQ(shared2.get().rfind("100.64.0.12:", 0), 0u);
  EXPECT_NE(result1.socket, Net::Tools::kNoSocket);
  EXPECT_NE(result2.socket, Net::Tools::kNoSocket);
  if (result1.socket >= 0) close(result1.socket);
  if (result2.socket >= 0) close(result2.socket);
}

TEST_F(NATTNamespacesTest, BehindARandomPortGatewayTheVerdictSaysSoAndNoPuncherIsMade) {
  Build(PortMapping::kKeep, PortMapping::kRandom);
  if (IsSkipped() || HasFatalFailure()) return;
  namespaces_.RunIn("host2", [&] {
    const InterfaceState& state = LocalInterfaceState(kHost2);
    EXPECT_FALSE(state.natt_possible);
    EXPECT_EQ(state.external_ip, IPv4::from_string("100.64.0.12"));
    EXPECT_EQ(UDPHolePuncher::Create(kHost2, 0), nullptr);
  });
  EXPECT_TRUE(log_.Contains("LocalInterfaceState", "UDP NAT-Traversal from local '10.2.0.2' is impossible"));
}

}  // namespace
}  // namespace tarvo::Net::NATT
