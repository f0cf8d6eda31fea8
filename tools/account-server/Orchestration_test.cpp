#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>

#include "common/Core/JsonText/JsonText.h"
#include "common/JSON/Helpers.h"
#include "common/Net/Transport.h"
#include "common/PeerLink/testing/PeerNode.h"
#include "common/Core/Config/Config.h"
#include "common/Net/NATT/NATTTools.h"
#include "common/Net/NATT/UDPHolePuncherImpl.h"
#include "common/Net/NATT/testing/NetNamespaces.h"
#include "testing/ScopedMachineRoot.h"
#include "tools/account-server/UdpProbe.h"
#include "tools/account-server/testing/ConnectingNode.h"
#include "tools/account-server/testing/SampleAccounts.h"

namespace tarvo::AccountServer {
namespace {

using Testing::ConnectingNode;
using Testing::kOwner;

constexpr char kDevice[] = "USB/VID_1234&PID_5678&REV_0100";

// Two nodes of one account signed in: the first shares a device.
class OrchestrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_TRUE(server_->AddAccount(kOwner, "secret", true));
    const Testing::KeyAndRequest key = Testing::MakeKeyAndRequest("hid-shared");
    sharing_ = std::make_unique<ConnectingNode>(*server_, kOwner, "hid-s", key);
    using_ = std::make_unique<ConnectingNode>(*server_, kOwner, "hid-c", key);
    Json::Value devices;
    devices[kDevice]["st"] = "onl";
    devices[kDevice]["info"]["name"] = "a test device";
    ASSERT_TRUE(sharing_->SignIn(server_->TlsPort(0), devices));
    ASSERT_TRUE(using_->SignIn(server_->TlsPort(0)));
  }
  void TearDown() override {
    if (HasFailure() || ::testing::Test::HasFailure()) {
      Show(*sharing_, "sharing");
      Show(*using_, "using");
    }
  }

  Json::Value ConnectRequest(bool keepdev = false) {
    Json::Value request;
    request["cmd"] = "connect_remote_dev";
    request["devid"] = kDevice;
    request["nid_server"] = sharing_->nid();
    request["nid_client"] = using_->nid();
    request["zip"] = "lz4";
    request["restore"] = false;
    request["keepdev"] = keepdev;
    return request;
  }
  Json::Value Connect(bool keepdev = false) { return using_->Request(ConnectRequest(keepdev)); }
  // A connection of the shared device as a node lists it at its login: one
  // it kept across a restart of the server.
  Json::Value ListedConnection() const {
    Json::Value record;
    record["nid_server"] = sharing_->nid();
    record["nid_client"] = using_->nid();
    record["devid"] = kDevice;
    record["link"] = "direct";
    record["zip"] = "lz4";
    record["st"] = "shared";
    return record;
  }

  // The messages each node received, as a table.
  static void Show(ConnectingNode& node, const char* role) {
    std::cout << "--- messages node " << node.nid() << " (" << role << ") received ---\n";
    int row = 0;
    for (const Json::Value& message : node.Received()) {
      std::cout << ++row << "\t" << JSON::MemberText(message, "cmd");
      for (const std::string& member : message.getMemberNames()) {
        if (member != "cmd") std::cout << "\t" << member << "=" << Core::JsonText::WriteCompact(message[member]);
      }
      std::cout << "\n";
    }
  }

  // The relay secret of the node's "conn_tcp" since `from`; empty when none.
  static std::string RelaySecret(ConnectingNode& node, size_t from) {
    const std::vector<Json::Value> received = node.Received();
    for (size_t index = from; index < received.size(); ++index) {
      const Json::Value& message = received[index];
      if (JSON::MemberText(message, "cmd") == "conn_tcp") return JSON::MemberText(message, "red_secret");
    }
    return {};
  }

  // The commands (not answers) a node received, in order, from the
  // message numbered `from` on. A "conn_share", "conn_add_remote" or
  // "chan_use" asked again at once counts once: the server repeats it while
  // a busy node has not yet stored the link it accepted.
  static std::vector<std::string> Commands(ConnectingNode& node, size_t from = 0) {
    std::vector<std::string> commands;
    const std::vector<Json::Value> received = node.Received();
    for (size_t i = from; i < received.size(); ++i) {
      if (received[i].isMember("err")) continue;
      const std::string command = JSON::MemberText(received[i], "cmd");
      const bool repeatable = command == "conn_share" || command == "conn_add_remote" || command == "chan_use";
      if (repeatable && !commands.empty() && commands.back() == command) continue;
      commands.push_back(command);
    }
    return commands;
  }

  // Whether the connection's "conns" record reached the node with `st`.
  static bool Told(ConnectingNode& node, const std::string& cid, const std::string& st) {
    return node.WaitUntil([&] {
      for (const Json::Value& message : node.Received()) {
        if (message["conns"][cid] == st) return true;
      }
      return false;
    });
  }

  // `ending` ends connection `cid`; both nodes hear it is deleted and let
  // its link go.
  void DisconnectAndSeeItGone(ConnectingNode& ending, const std::string& cid) {
    Json::Value disconnect;
    disconnect["cmd"] = "disconnect_remote_dev";
    disconnect["cid"] = cid;
    EXPECT_EQ(JSON::MemberText(ending.Request(disconnect), "err"), "OK");
    for (ConnectingNode* node : {sharing_.get(), using_.get()}) {
      EXPECT_TRUE(Told(*node, cid, "deleted"));
      EXPECT_TRUE(node->WaitUntil([&] { return !node->Connection(cid); }));
    }
  }

  static bool Carries(const std::shared_ptr<IO::Transport>& from, const std::shared_ptr<IO::Transport>& to) {
    return from && to && PeerLink::Testing::CarriesFramedPacket(from, to, "over the link") &&
           PeerLink::Testing::CarriesFramedPacket(to, from, "and back");
  }

  Testing::TestServer server_;
  std::unique_ptr<ConnectingNode> sharing_;
  std::unique_ptr<ConnectingNode> using_;
};

TEST_F(OrchestrationTest, EachMethodSetsUpTheConnectionAndEitherEndEndsIt) {
  struct Case {
    const char* method;
    const char* link;
    std::vector<std::string> sharing_commands;  // up to the answer
    std::vector<std::string> using_commands;
    bool using_disconnects;
  };
  const Case cases[] = {
      {"tcp", "direct", {"conn_accept", "conn_share", "inf_acc"}, {"conn_tcp", "conn_add_remote", "inf_acc"}, true},
      {"reverse_tcp", "direct", {"conn_tcp", "conn_share", "inf_acc"}, {"conn_accept", "conn_add_remote", "inf_acc"},
       false},
      {"relay", "redirector", {"conn_tcp", "conn_share", "inf_acc"}, {"conn_tcp", "conn_add_remote", "inf_acc"}, false},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.method);
    ASSERT_EQ(server_->SetMethods({one.method}), "");
    const size_t sharing_from = sharing_->Received().size();
    const size_t using_from = using_->Received().size();
    const Json::Value answer = Connect();
    ASSERT_EQ(JSON::MemberText(answer, "err"), "OK") << Core::JsonText::WriteCompact(answer);
    const std::string cid = JSON::MemberText(answer, "cid");
    ASSERT_TRUE(Told(*sharing_, cid, "shared"));
    ASSERT_TRUE(Told(*using_, cid, "shared"));
    EXPECT_EQ(Commands(*sharing_, sharing_from), one.sharing_commands);
    EXPECT_EQ(Commands(*using_, using_from), one.using_commands);
    EXPECT_EQ(server_->State()["conns"][cid]["link"], one.link);
    EXPECT_FALSE(sharing_->KeyOf(cid).empty());
    EXPECT_EQ(sharing_->KeyOf(cid), using_->KeyOf(cid));
    // Only a relayed attempt gives each side a secret, each its own.
    const std::string secrets[2] = {RelaySecret(*sharing_, sharing_from), RelaySecret(*using_, using_from)};
    EXPECT_EQ(std::string(one.method) == "relay" ? 32u : 0u, secrets[0].size());
    EXPECT_EQ(secrets[0].size(), secrets[1].size());
    EXPECT_TRUE(secrets[0].empty() || secrets[0] != secrets[1]);
    EXPECT_TRUE(Carries(using_->Connection(cid), sharing_->Connection(cid)));

    DisconnectAndSeeItGone(one.using_disconnects ? *using_ : *sharing_, cid);
    EXPECT_FALSE(server_->State()["conns"].isMember(cid));
  }
  Show(*sharing_, "sharing");
  Show(*using_, "using");
}

// The node that accepted a direct link may be asked about it before it has
// stored it, and answers "no_connection_id": the server asks again, whether
// that node shares the device (a direct link) or uses it (a reverse one).
TEST_F(OrchestrationTest, TheNodeThatAcceptedTheLinkIsAskedAgainUntilItHasStoredIt) {
  struct Case {
    const char* method;
    ConnectingNode* accepting;
    const char* asked;
  };
  const Case cases[] = {{"tcp", sharing_.get(), "conn_share"}, {"reverse_tcp", using_.get(), "conn_add_remote"}};
  for (const Case& one : cases) {
    SCOPED_TRACE(one.method);
    ASSERT_EQ(server_->SetMethods({one.method}), "");
    const size_t from = one.accepting->Received().size();
    // Longer than one wait between the server's tries.
    one.accepting->StoreLinksAfter(std::chrono::milliseconds(700));
    const Json::Value answer = Connect();
    one.accepting->StoreLinksAfter(std::chrono::milliseconds(0));
    ASSERT_EQ(JSON::MemberText(answer, "err"), "OK") << Core::JsonText::WriteCompact(answer);
    const std::vector<Json::Value> received = one.accepting->Received();
    const auto asked = std::count_if(received.begin() + static_cast<long>(from), received.end(),
                                       [&](const Json::Value& message) {
                                         return JSON::MemberText(message, "cmd") == one.asked &&
                                                !message.isMember("err");
                                       });
    EXPECT_GE(asked, 2) << one.asked << " was asked once only";
    DisconnectAndSeeItGone(*using_, JSON::MemberText(answer, "cid"));
  }
}

TEST_F(OrchestrationTest, AKeptDeviceGetsANewLinkAfterOneNodeLosesItsOwn) {
  ASSERT_EQ(server_->SetMethods({"tcp"}), "");
  const Json::Value answer = Connect(true);
  ASSERT_EQ(JSON::MemberText(answer, "err"), "OK") << Core::JsonText::WriteCompact(answer);
  const std::string cid = JSON::MemberText(answer, "cid");
  ASSERT_TRUE(Told(*using_, cid, "shared"));
  const std::string key = using_->KeyOf(cid);

  // The using node's link drops; both nodes ask for a new one, as nodes
  // that keep their device do.
  using_->DropLink(cid);
  Json::Value reconnect;
  reconnect["cmd"] = "reconnect_dev";
  reconnect["cid"] = cid;
  auto from_sharing = std::async(std::launch::async, [&] { return sharing_->Request(reconnect); });
  EXPECT_EQ(JSON::MemberText(using_->Request(reconnect), "err"), "OK");
  EXPECT_EQ(JSON::MemberText(from_sharing.get(), "err"), "OK");
  std::string sharing_key;
  std::string using_key;
  ASSERT_TRUE(sharing_->WaitUntil([&] { return sharing_->Reconnected(cid, &sharing_key) != nullptr; }));
  ASSERT_TRUE(using_->WaitUntil([&] { return using_->Reconnected(cid, &using_key) != nullptr; }));
  EXPECT_EQ(sharing_key, key);
  EXPECT_EQ(using_key, key);
  EXPECT_TRUE(Carries(using_->Reconnected(cid, nullptr), sharing_->Reconnected(cid, nullptr)));
  for (ConnectingNode* node : {sharing_.get(), using_.get()}) {
    EXPECT_TRUE(Told(*node, cid, "reconnecting"));
  }
  EXPECT_EQ(server_->State()["conns"][cid]["st"], "shared");
  // One channel for both requests.
  const std::vector<std::string> commands = Commands(*sharing_);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "chan_use"), 1);
  Show(*sharing_, "sharing");
  Show(*using_, "using");

  Json::Value unknown = reconnect;
  unknown["cid"] = "999999";
  EXPECT_EQ(JSON::MemberText(using_->Request(unknown), "err"), "connection_not_found");
}

TEST_F(OrchestrationTest, ChatOpensAChannelBetweenTheTwoNodes) {
  Json::Value open;
  open["cmd"] = "chat_open";
  open["nid"] = sharing_->nid();
  EXPECT_EQ(JSON::MemberText(using_->Request(open), "err"), "OK");
  ASSERT_TRUE(using_->WaitUntil([&] { return using_->Chat(sharing_->nid()) != nullptr; }));
  ASSERT_TRUE(sharing_->WaitUntil([&] { return sharing_->Chat(using_->nid()) != nullptr; }));
  EXPECT_TRUE(Carries(using_->Chat(sharing_->nid()), sharing_->Chat(using_->nid())));
  EXPECT_EQ(Commands(*sharing_), (std::vector<std::string>{"chan_accept", "chan_use"}));
  EXPECT_EQ(Commands(*using_), (std::vector<std::string>{"chan_tcp", "chan_use"}));
  Show(*sharing_, "sharing");
  Show(*using_, "using");
}

TEST_F(OrchestrationTest, RequestsThatCannotBeServedAreRefusedWithTheirWord) {
  ASSERT_EQ(server_->SetMethods({"tcp"}), "");
  const Json::Value shared = Connect();
  ASSERT_EQ(JSON::MemberText(shared, "err"), "OK");
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    const char* err;
  };
  const Case cases[] = {
      {"in use by this node already", [](Json::Value&) {}, "already_exists"},
      {"unknown device", [](Json::Value& request) { request["devid"] = "USB/none"; }, "device_not_found"},
      {"for another client", [&](Json::Value& request) { request["nid_client"] = sharing_->nid(); },
       "command_invalid"},
      {"from itself", [&](Json::Value& request) { request["nid_server"] = using_->nid(); }, "device_not_found"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    Json::Value request = ConnectRequest();
    one.change(request);
    EXPECT_EQ(JSON::MemberText(using_->Request(request), "err"), one.err);
  }
  Json::Value unknown;
  unknown["cmd"] = "disconnect_remote_dev";
  unknown["cid"] = "999999";
  EXPECT_EQ(JSON::MemberText(using_->Request(unknown), "err"), "connection_not_found");
}

// The nodes sit behind NAT gateways of their own, where UDP links need the
// server's probe and a punched hole; the server hands each node the other's
// outside endpoint.
TEST_F(OrchestrationTest, NodesBehindTwoGatewaysGetTheirConnectionOverUdp) {
  if (!Net::NATT::Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root, ip and nft";
  velmora::test::ScopedMachineRoot machine;
  Net::NATT::Testing::NetNamespaces namespaces;
  ASSERT_TRUE(Net::NATT::Testing::BuildNatTopology(namespaces, Net::NATT::Testing::PortMapping::kKeep,
                                                   Net::NATT::Testing::PortMapping::kKeep));
  Core::Config::SetUtf8(Net::NATT::Tools::kServerHostValue, "100.64.0.1");
  Core::Config::SetUtf8(Net::NATT::kDecoyAddressValue, "100.64.0.250");
  // The server's own probe, on the port nodes ask, in the outside network.
  UdpProbe probe(nullptr);
  std::string error;
  ASSERT_TRUE(namespaces.RunIn("pub", [&] { EXPECT_TRUE(probe.Start("100.64.0.1", 5002, error)) << error; }));
  sharing_->SetUdpNetwork(Net::NATT::IPv4::from_string("10.1.0.2"),
                          [&](const std::function<void()>& function) { namespaces.RunIn("host1", function); });
  using_->SetUdpNetwork(Net::NATT::IPv4::from_string("10.2.0.2"),
                        [&](const std::function<void()>& function) { namespaces.RunIn("host2", function); });

  ASSERT_EQ(server_->SetMethods({"udp"}), "");
  const Json::Value answer = Connect();
  ASSERT_EQ(JSON::MemberText(answer, "err"), "OK") << Core::JsonText::WriteCompact(answer);
  const std::string cid = JSON::MemberText(answer, "cid");
  EXPECT_EQ(server_->State()["conns"][cid]["link"], "udp");
  ASSERT_TRUE(Told(*sharing_, cid, "shared"));
  ASSERT_TRUE(Told(*using_, cid, "shared"));
  EXPECT_EQ(Commands(*sharing_), (std::vector<std::string>{"conn_udp", "conn_udp", "conn_share", "inf_acc"}));
  EXPECT_EQ(Commands(*using_), (std::vector<std::string>{"conn_udp", "conn_udp", "conn_add_remote", "inf_acc"}));
  // Each got the other's endpoint outside its gateway.
  for (const Json::Value& message : using_->Received()) {
    if (message.isMember("udp_addr")) {
      EXPECT_EQ(message["udp_addr"].asString().rfind("100.64.0.11:", 0), 0u);
    }
  }
  EXPECT_TRUE(Carries(using_->Connection(cid), sharing_->Connection(cid)));
  Json::Value disconnect;
  disconnect["cmd"] = "disconnect_remote_dev";
  disconnect["cid"] = cid;
  EXPECT_EQ(JSON::MemberText(sharing_->Request(disconnect), "err"), "OK");
  EXPECT_TRUE(Told(*using_, cid, "deleted"));
  Show(*sharing_, "sharing");
  Show(*using_, "using");
  probe.Stop();
}

// The using node loses the server; what it still lists at its next login
// stays, what it no longer lists is stopped on the other node.
TEST_F(OrchestrationTest, ALoginKeepsTheConnectionsTheNodeListsAndStopsTheOthers) {
  ASSERT_EQ(server_->SetMethods({"relay"}), "");
  const Json::Value answer = Connect();
  ASSERT_EQ(JSON::MemberText(answer, "err"), "OK");
  const std::string cid = JSON::MemberText(answer, "cid");
  ASSERT_TRUE(Told(*using_, cid, "shared"));
  ASSERT_TRUE(server_->Drop(using_->nid()));
  ASSERT_TRUE(using_->SignIn(server_->TlsPort(0)));
  EXPECT_EQ(server_->State()["conns"][cid]["st"], "shared");
  EXPECT_TRUE(Carries(using_->Connection(cid), sharing_->Connection(cid)));

  ASSERT_TRUE(server_->Drop(sharing_->nid()));
  sharing_->Forget(cid);
  const size_t from = using_->Received().size();
  ASSERT_TRUE(sharing_->SignIn(server_->TlsPort(0)));
  EXPECT_TRUE(Told(*using_, cid, "deleted"));
  EXPECT_EQ(Commands(*using_, from), (std::vector<std::string>{"conn_stop", "inf_acc"}));
  EXPECT_FALSE(server_->State()["conns"].isMember(cid));
}

// The using node's service ended while the sharing node kept the device
// for it. The login of its next start must not hand it that connection as
// its own: it would take the device for used by itself and never connect
// it again, since the connection's end is told only to the sharing node.
TEST_F(OrchestrationTest, ALoginAnswerLeavesOutTheConnectionsTheNodeNoLongerHolds) {
  ASSERT_EQ(server_->SetMethods({"tcp"}), "");
  const Json::Value answer = Connect(true);
  ASSERT_EQ(JSON::MemberText(answer, "err"), "OK");
  const std::string cid = JSON::MemberText(answer, "cid");
  ASSERT_TRUE(Told(*using_, cid, "shared"));
  // The sharing node's own news of the connection comes on its own link and
  // must be in before the count, or it would be taken for the answer to the
  // login below.
  ASSERT_TRUE(Told(*sharing_, cid, "shared"));
  ASSERT_TRUE(server_->Drop(using_->nid()));
  using_->Forget(cid);
  const size_t from = sharing_->Received().size();
  ASSERT_TRUE(using_->SignIn(server_->TlsPort(0)));
  const Json::Value accounts = using_->LoginAnswer()["x_accs"]["accs"];
  for (const std::string& uid : accounts.getMemberNames()) {
    EXPECT_FALSE(accounts[uid]["conns"].isMember(cid)) << "account " << uid;
  }
  EXPECT_TRUE(sharing_->WaitUntil([&] { return !Commands(*sharing_, from).empty(); }));
  EXPECT_EQ(Commands(*sharing_, from).front(), "conn_stop");
  EXPECT_FALSE(server_->State()["conns"].isMember(cid));
  const Json::Value again = Connect(true);
  EXPECT_EQ(JSON::MemberText(again, "err"), "OK") << Core::JsonText::WriteCompact(again);
}

// After a restart of the server, nodes still hold their connections: a
// listed one is taken over when the client may use that device, and never
// otherwise; ids made later do not meet it.
TEST_F(OrchestrationTest, ListedConnectionsAreTakenOverOnlyWhenTheClientMayUseTheDevice) {
  Json::Value record = ListedConnection();
  record["keepdev"] = true;
  Json::Value foreign = record;
  foreign["devid"] = "USB/not shared";
  Json::Value turned = record;
  turned["nid_server"] = using_->nid();
  turned["nid_client"] = sharing_->nid();
  using_->List("4242", record);
  using_->List("4243", foreign);
  using_->List("4244", turned);
  using_->List("99999999999", record);
  ASSERT_TRUE(server_->Drop(using_->nid()));
  ASSERT_TRUE(using_->SignIn(server_->TlsPort(0)));
  const Json::Value conns = server_->State()["conns"];
  EXPECT_EQ(conns.getMemberNames(), std::vector<std::string>{"4242"});
  EXPECT_EQ(conns["4242"]["st"], "shared");
  EXPECT_TRUE(Told(*sharing_, "4242", "shared"));
  // The device is in use now.
  EXPECT_EQ(JSON::MemberText(Connect(), "err"), "already_exists");
  Json::Value disconnect;
  disconnect["cmd"] = "disconnect_remote_dev";
  disconnect["cid"] = "4242";
  EXPECT_EQ(JSON::MemberText(sharing_->Request(disconnect), "err"), "OK");
  ASSERT_EQ(server_->SetMethods({"tcp"}), "");
  const Json::Value answer = Connect();
  ASSERT_EQ(JSON::MemberText(answer, "err"), "OK");
  EXPECT_GT(std::stoll(JSON::MemberText(answer, "cid")), 4242);
}

// A connection taken over after a restart of the server ends like any
// other once a node loses its link: the report names the phase of the
// attempt that made the link, which this server never saw.
TEST_F(OrchestrationTest, ATakenOverConnectionEndsWhenANodeReportsItsLinkLost) {
  using_->List("4242", ListedConnection());
  ASSERT_TRUE(server_->Drop(using_->nid()));
  ASSERT_TRUE(using_->SignIn(server_->TlsPort(0)));
  ASSERT_TRUE(Told(*sharing_, "4242", "shared"));
  Json::Value lost;
  lost["cmd"] = "conn_info";
  lost["cid"] = "4242";
  lost["phase"] = "7:tcp";
  lost["st"] = "disconnected";
  EXPECT_EQ(JSON::MemberText(sharing_->scripted().Request(lost), "err"), "OK");
  EXPECT_TRUE(Told(*using_, "4242", "deleted"));
  EXPECT_FALSE(server_->State()["conns"].isMember("4242"));
}

}  // namespace
}  // namespace tarvo::AccountServer
