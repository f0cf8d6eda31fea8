/*
 * Runs an account server inside the test process and checks it from outside, through scripted
 * nodes that connect to its TLS ports. The fixture starts the server and adds two accounts; a test
 * then makes nodes, signs them in and compares the JSON of answers, pushes and events. Scenario
 * hooks such as SetHello, AddRule and ClosePort change the server's behaviour while it runs, so
 * they come before the connection or sign-in that should show their effect. The last test builds a
 * server of its own, because its change belongs in the configuration.
 */
#include <gtest/gtest.h>

#include "common/JSON/Helpers.h"
#include "common/Net/testing/TestCA.h"
#include "tools/account-server/testing/SampleAccounts.h"
#include "tools/account-server/testing/TestServer.h"

namespace tarvo::AccountServer {
namespace {

using Testing::KeyAndRequest;
using Testing::ScriptedNode;
using Testing::TestServer;
using Testing::kOwner;

// A confirmed account like the owner's, so a login refused for naming it is refused because the
// node belongs elsewhere, not because the e-mail is unknown.
constexpr char kOtherEmail[] = "other@example.test";

class AccountServerTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so tests can use the server
  // without checking it again.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_TRUE(server_->AddAccount(kOwner, "owner password", true));
    ASSERT_TRUE(server_->AddAccount(kOtherEmail, "other password", true));
  }

  // One key for every node of a test: making keys is slow, and the server
  // tells nodes apart by their certificates.
  const KeyAndRequest& Key() {
    // Made on first use; GoogleTest builds a new fixture for each test, so the key never passes
    // from one test to the next.
    if (key_.key.empty()) key_ = Testing::MakeKeyAndRequest("hid-shared");
    return key_;
  }
  // Makes a fresh key on each call, unlike Key(). The node has its nid before any sign-in: the
  // certificate test reads it without one.
  std::unique_ptr<ScriptedNode> MakeNode(const std::string& email, const std::string& hid) {
    KeyAndRequest request = Testing::MakeKeyAndRequest(hid);
    return std::make_unique<ScriptedNode>(*server_, email, hid, request);
  }
  int Port() { return server_->TlsPort(0); }

  // Outlives the nodes, which are locals of the test bodies and are destroyed before the fixture's
  // members.
  TestServer server_;
  KeyAndRequest key_;
};

TEST_F(AccountServerTest, HelloCarriesTheConfiguredProtocolAndPing) {
  auto node = MakeNode(kOwner, "hid-1");
  ASSERT_TRUE(node->Connect(Port()));
  EXPECT_EQ(node->hello()["tag"], "as-0");
  EXPECT_EQ(node->hello()["proto"].asInt(), 4);
  EXPECT_EQ(node->hello()["ping"].asInt(), 30);
  // The hello of the open link has already been read, so the new values are checked on a second
  // connection.
  server_->SetHello(3, 7);
  ASSERT_TRUE(node->Connect(Port()));
  EXPECT_EQ(node->hello()["proto"].asInt(), 3);
  EXPECT_EQ(node->hello()["ping"].asInt(), 7);
}

TEST_F(AccountServerTest, SignInTable) {
  // `adjust` edits the login before it goes out; null leaves it as the node made it.
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> adjust;
    const char* err;
  };
  const Case cases[] = {
      {"good login", nullptr, "OK"},
      {"proto 3", [](Json::Value& login) { login["proto"] = 3; }, "unsupported_protocol"},
      {"wrong e-mail", [](Json::Value& login) { login["email"] = kOtherEmail; }, "bad_account"},
      {"e-mail missing", [](Json::Value& login) { login.removeMember("email"); }, "bad_account"},
  };
  auto node = MakeNode(kOwner, "hid-1");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Json::Value answer = node->SignIn(Port(), test.adjust);
    EXPECT_EQ(answer["err"], test.err);
    EXPECT_EQ(answer["server"], "test-as");
    EXPECT_TRUE(answer["time"].isIntegral());
    // The account view comes with "OK" and must be absent from a refusal. The std::string makes
    // this a comparison of text; two char pointers would compare addresses.
    EXPECT_EQ(answer.isMember("x_accs"), std::string(test.err) == "OK");
  }
}

TEST_F(AccountServerTest, GoodLoginAnswersTheAccountViewAndBanners) {
  server_->SetBanner("b1", [] {
    Json::Value banner;
    banner["valid"] = true;
    banner["text"] = "Maintenance tonight";
    banner["url"] = "https://example.test/";
    banner["severity"] = 0;
    return banner;
  }());
  auto node = MakeNode(kOwner, "hid-1");
  const Json::Value answer = node->SignIn(Port());
  ASSERT_EQ(answer["err"], "OK");
  EXPECT_EQ(answer["nid"], node->nid());
  const Json::Value& view = answer["x_accs"];
  const std::string uid = view["uid"].asString();
  EXPECT_FALSE(view.isMember("diff"));
  // Accounts are keyed by uid, and the view names the viewer's own uid beside them.
  const Json::Value& own = view["accs"][uid];
  EXPECT_EQ(own["email"], kOwner);
  EXPECT_EQ(own["lvl"].asInt(), 4);
  EXPECT_TRUE(own["invites"].isObject());
  const Json::Value& record = own["nodes"][node->nid()];
  // The login's own answer must already show the node online.
  EXPECT_EQ(record["st"], "onl");
  EXPECT_EQ(record["addr"]["127.0.0.1:7001"], true);
  EXPECT_EQ(record["eip"], true);  // its link comes from one of its addresses
  EXPECT_EQ(record["udp"], true);
  EXPECT_FALSE(record["ssl_crt_no"].asString().empty());
  EXPECT_EQ(answer["x_banners"]["diff"], false);
  EXPECT_EQ(answer["x_banners"]["banners"]["b1"]["text"], "Maintenance tonight");
}

TEST_F(AccountServerTest, UnknownNodeAndForeignCertificatesAreRefused) {
  auto registered = MakeNode(kOwner, "hid-1");
  Net::Testing::TestCA foreign_ca("Foreign Root");
  ASSERT_TRUE(foreign_ca.ok());

  // Same root, a node id this server never issued: a second server on the
  // same authority with a state of its own signs it.
  std::string unknown_identity;
  {
    TestServer other([&](ServerConfig& config) { config.ca_dir = server_.config().ca_dir; });
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->AddAccount(kOwner, "x", true));
    // Five registrations go ahead so that the sixth gets a node id beyond those of the first
    // server, which has registered one node. Below, a first registration is meant to share that
    // node's id and differ only in its serial.
    for (int index = 0; index < 5; ++index) other->RegisterNode(kOwner, "h" + std::to_string(index), "n", Key().request);
    const auto registration = other->RegisterNode(kOwner, "h-last", "n", Key().request);
    // An identity is one text, the certificate followed by the private key that its request was
    // made with.
    unknown_identity = registration.certificate + Key().key;
  }
  ScriptedNode unknown(unknown_identity, kOwner);
  EXPECT_EQ(unknown.SignIn(server_->TlsPort(0))["err"], "node_not_found");

  // The right node id with a serial the server did not issue to it.
  std::string wrong_serial_identity;
  {
    TestServer other([&](ServerConfig& config) { config.ca_dir = server_.config().ca_dir; });
    ASSERT_TRUE(other->AddAccount(kOwner, "x", true));
    wrong_serial_identity = other->RegisterNode(kOwner, "h1", "n", Key().request).certificate + Key().key;
  }
  ScriptedNode impostor(wrong_serial_identity, kOwner);
  EXPECT_EQ(impostor.SignIn(server_->TlsPort(0))["err"], "bad_certificate");

  // A certificate of another root fails the handshake itself.
  const auto issued = foreign_ca.Issue("node " + registered->nid(), 77);
  ScriptedNode stranger(Net::Testing::ReadFile(issued.certificate_path) + foreign_ca.RootPem() +
                            Net::Testing::ReadFile(issued.key_path),
                        kOwner);
  // There is no "err" to compare here, since the link fails before a login can be sent.
  EXPECT_FALSE(stranger.Connect(server_->TlsPort(0)));
}

TEST_F(AccountServerTest, ScenarioRefusalsAndRulesAnswerTheLogin) {
  auto node = MakeNode(kOwner, "hid-1");
  Json::Value match;
  match["cmd"] = "login";
  server_->AddRule(match, [] {
    Json::Value action;
    action["reply"]["err"] = "ACK";
    return action;
  }());
  // This login would otherwise get "OK", so "ACK" shows that the rule answered in its place.
  EXPECT_EQ(node->SignIn(Port())["err"], "ACK");
}

TEST_F(AccountServerTest, RefuseLoginCountsDown) {
  auto node = MakeNode(kOwner, "hid-1");
  Json::Value match;
  match["email"] = kOwner;
  // The count of 1 is used up by the first sign-in; the second meets no refusal and gets "OK".
  server_->RefuseLogin(match, "maintenance", 1);
  EXPECT_EQ(node->SignIn(Port())["err"], "maintenance");
  EXPECT_EQ(node->SignIn(Port())["err"], "OK");
}

TEST_F(AccountServerTest, SecondTlsPortServesWhenTheFirstIsClosed) {
  auto node = MakeNode(kOwner, "hid-1");
  // Read before closing, because TlsPort(0) gives 0 afterwards. The second port keeps its index 1.
  const int first = server_->TlsPort(0);
  server_->ClosePort(0);
  EXPECT_EQ(server_->TlsPort(0), 0);
  EXPECT_FALSE(node->Connect(first));
  EXPECT_EQ(node->SignIn(server_->TlsPort(1))["err"], "OK");
}

TEST_F(AccountServerTest, GoodbyeFromTheNodeTakesItOffline) {
  auto node = MakeNode(kOwner, "hid-1");
  auto watcher = MakeNode(kOwner, "hid-2");
  ASSERT_EQ(node->SignIn(Port())["err"], "OK");
  ASSERT_EQ(watcher->SignIn(Port())["err"], "OK");
  Json::Value goodbye;
  goodbye["cmd"] = "goodbye";
  goodbye["reason"] = "shutdown";
  node->SendFrame(goodbye);
  // Other changes of the account may be pushed first, so up to five pushes are looked at.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const Json::Value push = watcher->Next("inf_acc");
    // On const values a missing member reads as null, so a push that doesn't mention the node just
    // fails the comparison below.
    const Json::Value& record = push["x_accs"]["accs"][push["x_accs"]["uid"].asString()]["nodes"][node->nid()];
    if (record["st"] == "off") return;
  }
  ADD_FAILURE() << "the watcher never saw the node go offline";
}

TEST_F(AccountServerTest, EveryEncodingOfTheServersFramesIsReadByTheNode) {
  const std::pair<const char*, AccountServer::Encoding> cases[] = {
      {"CBOR", AccountServer::Encoding::kCbor},
      {"JSON text", AccountServer::Encoding::kJson},
      {"compressed CBOR", AccountServer::Encoding::kZbor},
  };
  auto node = MakeNode(kOwner, "hid-1");
  for (const auto& [name, encoding] : cases) {
    SCOPED_TRACE(name);
    // The node isn't told of the switch; it has to read each frame as it comes.
    server_->SetEncoding(encoding);
    const Json::Value answer = node->SignIn(Port());
    EXPECT_EQ(answer["err"], "OK");
    EXPECT_EQ(answer["nid"], node->nid());
  }
}

TEST_F(AccountServerTest, KeepAlivesOfTheNodeAreEchoed) {
  auto node = MakeNode(kOwner, "hid-1");
  ASSERT_EQ(node->SignIn(Port())["err"], "OK");
  // The node's own keep-alive fails its link without a pong within three
  // intervals of one second.
  node->SetPingInterval(1);
  // Nothing sends this command, so the call waits the full 4500 ms, past the 3 x 1000 ms after
  // which unanswered keep-alives fail the link.
  EXPECT_TRUE(node->NothingOf("never sent", 4500));
  EXPECT_FALSE(node->Failed());
}

TEST_F(AccountServerTest, FramesInAndOutAreEventsToWaitFor) {
  auto node = MakeNode(kOwner, "hid-1");
  // Taken before the sign-in, so that Wait also finds an answer recorded before it is called.
  const uint64_t since = server_->EventCursor();
  ASSERT_EQ(node->SignIn(Port())["err"], "OK");
  Json::Value match, event;
  // Picks the server's answer rather than the node's request, which has the same "cmd".
  match["dir"] = "out";
  match["cmd"] = "login";
  match["err"] = "OK";
  ASSERT_TRUE(server_->Wait(match, 5000, since, &event));
  EXPECT_EQ(event["nid"], node->nid());
  match["err"] = "never";
  // Expected to time out, hence the short 50 ms; the "OK" event is still in range but doesn't
  // match.
  EXPECT_FALSE(server_->Wait(match, 50, since, &event));
}

}  // namespace
}  // namespace tarvo::AccountServer

namespace tarvo::AccountServer {
namespace {

TEST(AccountServerConfig, ABannerThatIsNoObjectIsSkippedAndTheServerStarts) {
  Testing::TestServer server([](ServerConfig& config) {
    // JsonCpp throws when a string is indexed by member name, so the entry's type has to be
    // checked before its "id" is read.
    config.banners.append("not a banner");
    Json::Value banner;
    banner["id"] = "b1";
    banner["text"] = "Maintenance tonight";
    config.banners.append(banner);
  });
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server->AddAccount(kOwner, "password", true));
  Testing::ScriptedNode node(*server, kOwner, "hid-1", Testing::MakeKeyAndRequest("hid-1"));
  const Json::Value answer = node.SignIn(server->TlsPort(0));
  ASSERT_EQ(answer["err"], "OK");
  // Compares the whole list of names, so the skipped entry may not appear under any other id
  // either.
  EXPECT_EQ(answer["x_banners"]["banners"].getMemberNames(), std::vector<std::string>{"b1"});
}

}  // namespace
}  // namespace tarvo::AccountServer
