#include <gtest/gtest.h>

#include "common/Core/Config/Config.h"
#include "common/Core/Config/ConfigStore.h"
#include "common/Core/Settings/User.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using Net::Info::Interfaces;
using Net::NATT::IPv4;
using velmora::test::LogCapture;

// The fixture's connector listens on 40001.
const std::string kPort = ":40001";
constexpr char kMac[] = "02-00-00-00-00-01";

// The service's setting that lets interfaces offer their external addresses.
void AllowExternalMappings(uint32_t value) {
  Core::Config::SetUtf8("allow_external_mappings", "");  // makes the service's key
  platform::registry::Key key;
  ASSERT_EQ(Core::ConfigStore::OpenKey(platform::registry::KEY_ALL_ACCESS, key), platform::registry::ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(u"allow_external_mappings", value), platform::registry::ERROR_SUCCESS);
}

Json::Value Addresses(std::initializer_list<std::pair<std::string, bool>> members) {
  Json::Value result(Json::objectValue);
  for (const auto& [key, value] : members) result[key] = value;
  return result;
}

// A session whose network is the test's: interfaces and mappings are pushed
// through the callbacks it registered, NAT verdicts come from a table.
class SessionNetworkTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    network_ = std::make_shared<FakeLocalNetwork>();
    parts_.local_network = [network = network_] { return network; };
  }
  // Accepts, runs `before_hello` (the attempt holds the session loop until
  // the server has accepted), greets; the login is read, not answered.
  Json::Value Login(std::shared_ptr<MasterPeer::Link>& link, const std::function<void()>& before_hello = nullptr) {
    link = master_->Accept();
    if (!link) return Json::Value();
    if (before_hello) before_hello();
    Json::Value hello;
    hello["cmd"] = "hello";
    hello["tag"] = "as-0";
    hello["proto"] = 4;
    link->Send(hello);
    return link->NextRequest();
  }
  void Answer(MasterPeer::Link& link, const Json::Value& login) {
    Json::Value answer;
    answer["nid"] = "17";
    link.connection->Respond("login", login["tag"].asString(), "OK", answer);
    ASSERT_TRUE(WaitFor([this] { return session_->Requests().ControlWantsServerLoginStatus(); }));
  }
  // The node record a login would carry now. The server accepts first:
  // the connection attempt holds the session loop until it has.
  Json::Value Snapshot() {
    if (!link_) link_ = master_->Accept();
    Json::Value snapshot;
    session_->GetWorkLoop()->PostAndWait([&] { snapshot = session_->MakeNodeSnapshot(); });
    return snapshot["node"];
  }
  static void ExpectNodeReport(const Json::Value& report, const Json::Value& node) {
    EXPECT_EQ(report["cmd"], "inf_nod");
    EXPECT_EQ(report["x_node"]["diff"], true);
    EXPECT_EQ(report["x_node"]["node"], node) << report.toStyledString();
  }

  std::shared_ptr<FakeLocalNetwork> network_;
  std::shared_ptr<MasterPeer::Link> link_;
};

// With and without a listening connector; the registrations end with the
// session.
TEST_F(SessionNetworkTest, RegistersWithTheInventoryAndThePortMapperUntilTerminated) {
  struct Case {
    const char* name;
    uint16_t port;
    const char* saved;
    const char* expected_saved;
  } cases[] = {{"saved mappings", kListenPort, "[{\"port\":1}]", "[{\"port\":1}]"},
               {"nothing saved yet", kListenPort, "", "[]"},
               {"connector not listening", 0, "[]", ""}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    network_ = std::make_shared<FakeLocalNetwork>();
    parts_.local_network = [network = network_] { return network; };
    parts_.device_connector = [port = test.port] { return std::make_shared<FakeDeviceConnector>(port); };
    user_->SetMappingsDb(test.saved);
    ASSERT_TRUE(Start());
    // The session's first connection attempt holds its loop until the server
    // accepted: accepted here, the end does not wait out a handshake that
    // nobody answers (30 s, on a busy machine where the attempt began first).
    const std::shared_ptr<MasterPeer::Link> link = master_->Accept();
    ASSERT_TRUE(link);
    FakeLocalNetwork::Registrations recorded = network_->Recorded();
    EXPECT_EQ(recorded.interfaces_client, FakeLocalNetwork::kInterfacesClient);
    if (test.port != 0) {
      EXPECT_EQ(recorded.mapper_client, FakeLocalNetwork::kMapperClient);
      EXPECT_EQ(recorded.mapper_port, test.port);
      EXPECT_EQ(recorded.saved_mappings, test.expected_saved);
    } else {
      EXPECT_EQ(recorded.mapper_client, 0);
      EXPECT_TRUE(LogCapture::Get().Contains("", "Device Connector is not listening TCP port."));
    }
    session_->Terminate();
    recorded = network_->Recorded();
    EXPECT_EQ(recorded.interfaces_client, 0);
    EXPECT_EQ(recorded.mapper_client, 0);
    const std::vector<int> removed =
        test.port != 0 ? std::vector<int>{FakeLocalNetwork::kInterfacesClient, FakeLocalNetwork::kMapperClient}
                       : std::vector<int>{FakeLocalNetwork::kInterfacesClient};
    EXPECT_EQ(recorded.removed, removed);
    EXPECT_FALSE(network_->PublishInterfaces({TestInterface(kMac, {"10.1.0.2"})}));
    session_.reset();
    LogCapture::Get().Clear();
  }
}

// Interfaces (IPv4 and IPv6 with the peer port, unspecified ones left out),
// mappings, the addresses the administrator configured (up to the first
// empty one, IPv4 hosts only) and the UDP verdict.
TEST_F(SessionNetworkTest, LoginCarriesInterfacesMappingsAndConfiguredAddresses) {
  Core::Config::SetUtf8("add_port_mapping_0", "203.0.113.9:7000");
  Core::Config::SetUtf8("add_port_mapping_1", "gateway.example:7001");
  Core::Config::SetUtf8("add_port_mapping_2", "");
  Core::Config::SetUtf8("add_port_mapping_3", "198.51.100.1:7003");
  network_->states[IPv4::from_string("10.1.0.2")].natt_possible = true;
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link;
  const Json::Value login = Login(link, [this] {
    ASSERT_TRUE(network_->PublishInterfaces({TestInterface(kMac, {"10.1.0.2", "2001:db8::2", "0.0.0.0"})}));
    ASSERT_TRUE(network_->PublishMappings(TestEndpoints({{"100.64.0.5", 50001}, {"0.0.0.0", 50002}}), "[\"m\"]"));
  });
  const Json::Value& node = login["x_node"]["node"];
  EXPECT_EQ(node["addr"], Addresses({{"10.1.0.2" + kPort, true},
                                     {"[2001:db8::2]" + kPort, true},
                                     {"100.64.0.5:50001", true},
                                     {"203.0.113.9:7000", true}}));
  EXPECT_EQ(node["udp"], true);
  EXPECT_EQ(Reload(kEmail)->GetMappingsDb(), "[\"m\"]");
}

TEST_F(SessionNetworkTest, ChangesAfterSignInGoOutAsDifferences) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link;
  const Json::Value login =
      Login(link, [this] { ASSERT_TRUE(network_->PublishInterfaces({TestInterface(kMac, {"10.1.0.2"})})); });
  EXPECT_EQ(login["x_node"]["node"]["addr"], Addresses({{"10.1.0.2" + kPort, true}}));
  EXPECT_EQ(login["x_node"]["node"]["udp"], false);
  Answer(*link, login);

  // An interface that gains an address comes back whole: the address it
  // kept is not reported as gone.
  network_->PublishInterfaces({TestInterface(kMac, {"10.1.0.2", "10.1.0.3"})});
  ExpectNodeReport(link->NextRequest(), [] {
    Json::Value node;
    node["addr"] = Addresses({{"10.1.0.2" + kPort, true}, {"10.1.0.3" + kPort, true}});
    return node;
  }());
  // Losing one, with the other now fit for UDP traversal: the address
  // difference, then the verdict alone.
  network_->states[IPv4::from_string("10.1.0.3")].natt_possible = true;
  network_->PublishInterfaces({TestInterface(kMac, {"10.1.0.3"})});
  ExpectNodeReport(link->NextRequest(), [] {
    Json::Value node;
    node["addr"] = Addresses({{"10.1.0.2" + kPort, false}, {"10.1.0.3" + kPort, true}});
    return node;
  }());
  ExpectNodeReport(link->NextRequest(), [] {
    Json::Value node;
    node["udp"] = true;
    return node;
  }());
  network_->PublishInterfaces({TestInterface(kMac, {"10.1.0.3"})});
  EXPECT_TRUE(LogCapture::Get().WaitForLine("", "List of Interfaces is not changed.", std::chrono::seconds(10)));

  ASSERT_TRUE(network_->PublishMappings(TestEndpoints({{"100.64.0.5", 50001}}), "[1]"));
  ExpectNodeReport(link->NextRequest(), [] {
    Json::Value node;
    node["addr"] = Addresses({{"100.64.0.5:50001", true}});
    return node;
  }());
  // The same endpoints: nothing to report, the mapper's record still saved.
  ASSERT_TRUE(network_->PublishMappings(TestEndpoints({{"100.64.0.5", 50001}}), "[2]"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "List of Mappings provided is same as before."));
  EXPECT_EQ(Reload(kEmail)->GetMappingsDb(), "[2]");
  ASSERT_TRUE(network_->PublishMappings(TestEndpoints({{"0.0.0.0", 50001}}), "[3]"));
  ExpectNodeReport(link->NextRequest(), [] {
    Json::Value node;
    node["addr"] = Addresses({{"100.64.0.5:50001", false}});
    return node;
  }());
}

TEST_F(SessionNetworkTest, ChangesDuringSignInAreSentInFullAfterIt) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link;
  const Json::Value login =
      Login(link, [this] { ASSERT_TRUE(network_->PublishInterfaces({TestInterface(kMac, {"10.1.0.2"})})); });
  network_->PublishInterfaces({TestInterface(kMac, {"10.1.0.2", "10.1.0.3"})});
  ASSERT_TRUE(network_->PublishMappings(TestEndpoints({{"100.64.0.5", 50001}}), "[1]"));
  Answer(*link, login);
  ExpectNodeReport(link->NextRequest(), [] {
    Json::Value node;
    node["addr"] = Addresses({{"10.1.0.2" + kPort, true}, {"10.1.0.3" + kPort, true}});
    return node;
  }());
  ExpectNodeReport(link->NextRequest(), [] {
    Json::Value node;
    node["addr"] = Addresses({{"100.64.0.5:50001", true}});
    return node;
  }());
  EXPECT_TRUE(LogCapture::Get().Contains("", "Fixing network interfaces list"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Fixing mappings list"));
  EXPECT_FALSE(LogCapture::Get().Contains("", "Fixing devices list"));
}

// What the inventory's list makes of the NAT verdicts and gateways.
TEST_F(SessionNetworkTest, VerdictsExternalAddressesAndGateways) {
  const IPv4 first = IPv4::from_string("10.1.0.2");
  const IPv4 second = IPv4::from_string("10.1.0.3");
  const IPv4 other = IPv4::from_string("10.2.0.2");
  const Interfaces interfaces = {
      TestInterface(kMac, {"10.1.0.2", "10.1.0.3"}, "10.1.0.1", "02-00-00-00-00-aa"),
      TestInterface("02-00-00-00-00-02", {"10.2.0.2"}, "10.2.0.1")};
  struct Case {
    const char* name;
    uint32_t allow_external;
    std::vector<IPv4> probed;
    std::vector<std::string> external_keys;
  } cases[] = {
      {"one address per interface", 0, {first, other}, {}},
      {"external mappings allowed", 1, {first, second, other}, {"100.64.0.9" + kPort, "100.64.0.10" + kPort}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    network_ = std::make_shared<FakeLocalNetwork>();
    network_->states = {{first, {IPv4::from_string("100.64.0.9"), true}},
                        {second, {IPv4::from_string("100.64.0.10"), true}},
                        {other, {IPv4::any(), true}}};
    parts_.local_network = [network = network_] { return network; };
    AllowExternalMappings(test.allow_external);
    ASSERT_TRUE(Start());
    link_ = master_->Accept();
    ASSERT_TRUE(network_->PublishInterfaces(interfaces));
    const Json::Value node = Snapshot();
    const FakeLocalNetwork::Registrations recorded = network_->Recorded();
    EXPECT_EQ(recorded.probed, test.probed);
    // Only the gateway whose hardware address is known.
    ASSERT_EQ(recorded.gateways.size(), 1u);
    EXPECT_EQ(recorded.gateways[0], std::make_pair(first, IPv4::from_string("10.1.0.1")));
    // Both interfaces were fit: the last one's address is kept.
    EXPECT_EQ(session_->Addresses().GetLocalUDPAddress(), other);
    EXPECT_EQ(LogCapture::Get().Count("will be used to traverse NAT with UDP"), 2u);
    EXPECT_EQ(node["addr"].size(), 3u + test.external_keys.size());
    for (const std::string& key : test.external_keys) EXPECT_EQ(node["addr"][key], true) << key;
    session_->Terminate();
    session_.reset();
    link_.reset();
    LogCapture::Get().Clear();
  }
}

TEST_F(SessionNetworkTest, APeerPortWithoutInterfacesOffersAnEmptyAddressObject) {
  ASSERT_TRUE(Start());
  const Json::Value node = Snapshot();
  EXPECT_TRUE(node["addr"].isObject()) << node.toStyledString();
  EXPECT_TRUE(node["addr"].empty());
  EXPECT_EQ(node["udp"], false);
}

TEST_F(SessionNetworkTest, WithoutAPeerPortNoAddressIsOffered) {
  parts_.device_connector = [] { return std::make_shared<FakeDeviceConnector>(0); };
  network_->states[IPv4::from_string("10.1.0.2")].natt_possible = true;
  ASSERT_TRUE(Start());
  link_ = master_->Accept();
  ASSERT_TRUE(network_->PublishInterfaces({TestInterface(kMac, {"10.1.0.2"})}));
  const Json::Value node = Snapshot();
  EXPECT_TRUE(node["addr"].isNull());
  EXPECT_TRUE(node["udp"].isNull());
  EXPECT_TRUE(LogCapture::Get().Contains("", "We are not listening for any P2P port"));
}

}  // namespace
}  // namespace tarvo::SessionTesting
