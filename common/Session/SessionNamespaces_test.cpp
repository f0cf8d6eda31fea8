/*
 * Runs a session on the real interface inventory and checks what the account server hears of it.
 * SetUp creates the probe server and the inventory inside a namespace and hands the inventory over
 * through parts_ before the session starts. The test then plays the account server, first for the
 * login, then for an address added after sign-in.
 */
#include <gtest/gtest.h>

#include "common/Net/NATT/testing/NetNamespaces.h"
#include "common/Net/NATT/testing/ProbeServer.h"
#include "common/Session/SystemNetwork.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using Net::NATT::Testing::NetNamespaces;
using Net::NATT::Testing::ProbeServer;
using velmora::test::LogCapture;

// The service's own interface inventory, run in a network namespace of the
// test's with one interface, and a probe server on that namespace's
// loopback (the account server's host is "localhost"); the account server
// itself is scripted on the test's loopback.
class SessionNamespacesTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    if (!Net::NATT::Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root and ip";
    ASSERT_TRUE(namespaces_.Add("node"));
    ASSERT_TRUE(namespaces_.Run("node",
                                "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
                                "ip link add eth0 type veth peer name eth1 && ip addr add 10.77.0.2/24 dev eth0 && "
                                "ip link set eth0 up && ip link set eth1 up"));
    // A socket belongs to the network namespace of the thread that opens it, so both objects are
    // made inside the namespace.
    ASSERT_TRUE(namespaces_.RunIn("node", [this] {
      probe_server_ = std::make_unique<ProbeServer>(ProbeServer::Options{.port = 5002});
      inventory_ = Net::Info::Create();
    }));
    ASSERT_TRUE(probe_server_->ok());
    parts_.local_network = [inventory = inventory_] { return SessionParts::SystemNetwork(inventory); };
  }
  void TearDown() override {
    SessionTest::TearDown();
    // TearDown also runs after a skip or a failed SetUp, when there may be no inventory.
    if (inventory_) inventory_->Stop();
    probe_server_.reset();
  }

  NetNamespaces namespaces_;
  std::unique_ptr<ProbeServer> probe_server_;
  std::shared_ptr<Net::Info::Common> inventory_;
};

TEST_F(SessionNamespacesTest, InterfacesOfTheInventoryReachTheLoginAndLaterDifferences) {
  ASSERT_TRUE(Start());
  auto link = master_->Accept();
  ASSERT_TRUE(link);
  LogCapture& log = LogCapture::Get();
  // The login carries the record as it stands when sent, so the address and the UDP verdict must
  // both be in before the hello.
  ASSERT_TRUE(log.WaitForLine("", "List of Interfaces is updated.", std::chrono::seconds(10)));
  ASSERT_TRUE(log.WaitForLine("", "Local interface '10.77.0.2' will be used to traverse NAT with UDP",
                              std::chrono::seconds(10)));
  Json::Value hello;
  hello["cmd"] = "hello";
  hello["tag"] = "as-0";
  hello["proto"] = 4;
  link->Send(hello);
  const Json::Value login = link->NextRequest();
  const Json::Value& node = login["x_node"]["node"];
  EXPECT_EQ(node["addr"]["10.77.0.2:40001"], true) << login.toStyledString();
  EXPECT_EQ(node["udp"], true);
  Json::Value answer;
  answer["nid"] = "17";
  link->connection->Respond("login", login["tag"].asString(), "OK", answer);
  ASSERT_TRUE(WaitFor([this] { return session_->Requests().ControlWantsServerLoginStatus(); }));

  ASSERT_TRUE(namespaces_.Run("node", "ip addr add 10.77.0.3/24 dev eth0"));
  const Json::Value report = link->NextRequest(15000);
  EXPECT_EQ(report["cmd"], "inf_nod");
  EXPECT_EQ(report["x_node"]["node"]["addr"]["10.77.0.3:40001"], true) << report.toStyledString();
  // The report may repeat the kept address or leave it out, which reads as null; only false would
  // mean it is gone.
  EXPECT_NE(report["x_node"]["node"]["addr"]["10.77.0.2:40001"], false);
}

}  // namespace
}  // namespace tarvo::SessionTesting
