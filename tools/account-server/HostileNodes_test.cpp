// Nodes that send what no node of ours would: malformed logins, reports and
// invitations past every bound, reports about strangers, links that never
// read. Each over real TLS on loopback against a server of the test's own.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "common/Core/Logging.h"
#include "common/JSON/Codec.h"
#include "common/JSON/Frame.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/Tools.h"
#include "common/Net/testing/LoopbackPair.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"
#include "tools/account-server/Bounds.h"
#include "tools/account-server/testing/SampleAccounts.h"
#include "tools/account-server/testing/TestServer.h"

namespace tarvo::AccountServer {
namespace {

using Testing::KeyAndRequest;
using Testing::ScriptedNode;
using Testing::TestServer;
using Testing::kOwner;
using Testing::kStranger;

constexpr char kVictim[] = "victim@example.test";
constexpr char kThird[] = "third@example.test";

Json::Value DeviceReport(const Json::Value& devs) {
  Json::Value report;
  report["cmd"] = "inf_nod";
  report["x_node"]["diff"] = true;
  report["x_node"]["node"]["devs"] = devs;
  return report;
}

Json::Value DeviceInfo(size_t blob_size) {
  Json::Value info;
  info["name"] = "dongle";
  info["blob"] = std::string(blob_size, 'x');
  return info;
}

// The bytes of the body a node must take in for `packet`, before any
// compression: what its frame bounds apply to.
size_t BodyBytes(const Json::Value& packet) {
  std::vector<uint8_t> body;
  CborEncoder(packet, body);
  return body.size();
}

class HostileNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    for (const char* email : {kOwner, kVictim, kStranger, kThird}) {
      ASSERT_TRUE(server_->AddAccount(email, "password", true));
    }
    key_ = Testing::MakeKeyAndRequest("hostile-key");
  }

  std::unique_ptr<ScriptedNode> SignedIn(const char* email, const std::string& hid) {
    auto node = std::make_unique<ScriptedNode>(*server_, email, hid, key_);
    const Json::Value answer = node->SignIn(Port());
    EXPECT_EQ(answer["err"], "OK");
    uids_[email] = answer["x_accs"]["uid"].asString();
    return node;
  }

  Json::Value Invite(ScriptedNode& from, const std::string& devid, const std::string& to) {
    Json::Value request;
    request["cmd"] = "invite_add";
    request["invite3"]["nid"] = from.nid();
    request["invite3"]["devid"] = devid;
    request["invite3"]["to"] = to;
    return from.Request(request);
  }

  int Port() { return server_->TlsPort(0); }

  Json::Value StoredNode(const std::string& nid) {
    const Json::Value state = server_->State();
    for (const Json::Value& node : state["nodes"]) {
      if (node["nid"] == nid) return node;
    }
    return Json::Value();
  }
  std::string UidOf(const std::string& email) {
    const Json::Value state = server_->State();
    for (const Json::Value& account : state["accounts"]) {
      if (account["email"] == email) return account["uid"].asString();
    }
    return {};
  }

  TestServer server_;
  KeyAndRequest key_;
  std::map<std::string, std::string> uids_;
};

TEST_F(HostileNodesTest, MalformedLoginsNeitherStopTheServerNorSignIn) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> adjust;
    const char* err;  // null: the link is closed without an answer
  };
  const Case cases[] = {
      {"proto 2^64-1", [](Json::Value& login) { login["proto"] = std::numeric_limits<Json::UInt64>::max(); },
       "unsupported_protocol"},
      {"proto 1e19", [](Json::Value& login) { login["proto"] = 1e19; }, "unsupported_protocol"},
      {"proto as text", [](Json::Value& login) { login["proto"] = "4"; }, "unsupported_protocol"},
      {"x_node a text", [](Json::Value& login) { login["x_node"] = "node"; }, nullptr},
      {"x_node an array", [](Json::Value& login) { login["x_node"] = Json::Value(Json::arrayValue); }, nullptr},
      {"node a text", [](Json::Value& login) { login["x_node"]["node"] = "node"; }, nullptr},
      {"devs an array", [](Json::Value& login) { login["x_node"]["node"]["devs"] = Json::Value(Json::arrayValue); },
       nullptr},
      {"supported an object", [](Json::Value& login) { login["supported"] = Json::Value(Json::objectValue); },
       nullptr},
  };
  auto node = std::make_unique<ScriptedNode>(*server_, kOwner, "hid-hostile", key_);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Json::Value answer = node->SignIn(Port(), test.adjust);
    if (test.err) {
      EXPECT_EQ(answer["err"], test.err);
    } else {
      EXPECT_TRUE(answer.isNull());
      EXPECT_TRUE(node->Failed());
    }
  }
  // The server still serves, and the node may sign in properly.
  EXPECT_EQ(node->SignIn(Port())["err"], "OK");
}

TEST_F(HostileNodesTest, StoppingWithNodesSignedInClosesTheirLinks) {
  auto first = SignedIn(kOwner, "hid-1");
  auto second = SignedIn(kVictim, "hid-2");
  server_->Stop();
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return first->Failed() && second->Failed(); }, std::chrono::seconds(10)));
}

// Devices of the size the server used to take, and an invitation for each:
// the victim's login view would be larger than any frame its node reads.
TEST_F(HostileNodesTest, AnAccountCannotMakeAnotherAccountsLoginTooLarge) {
  auto hostile = SignedIn(kOwner, "hid-hostile");
  constexpr int kDevices = 300;
  constexpr int kPerReport = 20;
  for (int first = 0; first < kDevices; first += kPerReport) {
    Json::Value devs(Json::objectValue);
    for (int index = first; index < first + kPerReport; ++index) {
      devs["d" + std::to_string(index)]["st"] = "onl";
      devs["d" + std::to_string(index)]["info"] = DeviceInfo(60 << 10);
    }
    hostile->SendFrame(DeviceReport(devs));
  }
  for (int index = 0; index < kDevices; ++index) Invite(*hostile, "d" + std::to_string(index), kVictim);

  auto victim = SignedIn(kVictim, "hid-victim");
  const Json::Value answer = victim->SignIn(Port());
  ASSERT_EQ(answer["err"], "OK");
  EXPECT_LE(BodyBytes(answer), Limits::kMaxFrameLength / 2);
  EXPECT_TRUE(answer["x_accs"]["accs"][uids_[kOwner]]["nodes"].isMember(hostile->nid()));
}

TEST_F(HostileNodesTest, ReportsAndInvitationsPastTheBoundsAreRefusedWithAWordTheNodeKnows) {
  auto hostile = SignedIn(kOwner, "hid-hostile");
  auto second = SignedIn(kOwner, "hid-second");
  // The largest devices a node may report, on two nodes, up to the account's budget.
  const std::string devid(Bounds::kMaxId - 8, 'i');
  const Json::Value info = DeviceInfo(Bounds::kMaxDeviceInfo - 64);
  const size_t device_bytes =
      Bounds::DeviceBytes(devid.size() + 4, JSON::ToString(info).size() - 1);  // without its line feed
  const size_t fitting = Bounds::kMaxAccountDevices / device_bytes;
  Json::Value devs(Json::objectValue);
  for (size_t index = 0; index < fitting / 2; ++index) {
    devs[devid + std::to_string(1000 + index)]["st"] = "onl";
    devs[devid + std::to_string(1000 + index)]["info"] = info;
  }
  hostile->SendFrame(DeviceReport(devs));
  Json::Value ping;
  ping["cmd"] = "ping";
  ASSERT_EQ(hostile->Request(ping)["err"], "OK");  // answered after the report was taken
  devs = Json::Value(Json::objectValue);
  for (size_t index = fitting / 2; index < fitting + 2; ++index) {
    devs[devid + std::to_string(1000 + index)]["st"] = "onl";
    devs[devid + std::to_string(1000 + index)]["info"] = info;
  }
  second->SendFrame(DeviceReport(devs));
  EXPECT_EQ(second->Next("inf_nod")["err"], Bounds::kRefusal);
  EXPECT_TRUE(hostile->NothingOf("inf_nod", 200));  // within the bounds: no answer, as the node expects
  const Json::Value state = server_->State();
  size_t stored = 0;
  for (const Json::Value& node : state["nodes"]) stored += node["devs"].size();
  EXPECT_EQ(stored, fitting);

  // Invitations to one account, then from one account.
  std::string first_invid;
  for (size_t index = 0; index < Bounds::kMaxInvitationsReceived; ++index) {
    const Json::Value answer = Invite(*hostile, "r" + std::to_string(index), kVictim);
    ASSERT_EQ(answer["err"], "OK") << index;
    if (index == 0) first_invid = answer["invid"].asString();
  }
  EXPECT_EQ(Invite(*hostile, "r-past", kVictim)["err"], Bounds::kRefusal);
  // A deleted invitation makes room again.
  Json::Value deletion;
  deletion["cmd"] = "invite_del";
  deletion["invid"] = first_invid;
  ASSERT_EQ(hostile->Request(deletion)["err"], "OK");
  EXPECT_EQ(Invite(*hostile, "r-again", kVictim)["err"], "OK");
  for (size_t index = Bounds::kMaxInvitationsReceived; index < Bounds::kMaxInvitationsSent; ++index) {
    ASSERT_EQ(Invite(*hostile, "s" + std::to_string(index), kStranger)["err"], "OK") << index;
  }
  EXPECT_EQ(Invite(*hostile, "s-past", kThird)["err"], Bounds::kRefusal);

  // Every view still fits half a frame.
  for (const char* email : {kOwner, kVictim}) {
    auto viewer = SignedIn(email, std::string("viewer-") + email);
    const Json::Value answer = viewer->SignIn(Port());
    ASSERT_EQ(answer["err"], "OK");
    EXPECT_LE(BodyBytes(answer), Limits::kMaxFrameLength / 2);
  }
}

TEST_F(HostileNodesTest, DirectReportsReachOnlyNodesThatSeeEachOther) {
  auto a = SignedIn(kOwner, "hid-a");
  auto b = SignedIn(kOwner, "hid-b");
  auto stranger = SignedIn(kStranger, "hid-d");
  while (!b->NothingOf("inf_acc", 300)) {
  }
  Json::Value report;
  report["cmd"] = "inf_nod";
  report["x_node"]["diff"] = true;
  report["x_node"]["node"]["direct"][a->nid()] = true;
  stranger->SendFrame(report);
  EXPECT_EQ(stranger->Next("inf_nod")["err"], Bounds::kRefusal);
  EXPECT_TRUE(b->NothingOf("inf_acc", 500));
  EXPECT_FALSE(StoredNode(a->nid())["direct"].isMember(stranger->nid()));

  report["x_node"]["node"]["direct"] = Json::Value(Json::objectValue);
  report["x_node"]["node"]["direct"][b->nid()] = true;
  a->SendFrame(report);
  const Json::Value push = b->Next("inf_acc");
  EXPECT_EQ(push["x_accs"]["accs"][uids_[kOwner]]["nodes"][b->nid()]["direct"][a->nid()], true);
}

TEST_F(HostileNodesTest, TheInvitersViewLeavesOutTheInviteesRevision) {
  auto a = SignedIn(kOwner, "hid-a");
  auto b = SignedIn(kOwner, "hid-b");
  while (!b->NothingOf("inf_acc", 300)) {
  }
  ASSERT_EQ(Invite(*a, "d1", kVictim)["err"], "OK");
  const Json::Value pushed = b->Next("inf_acc")["x_accs"]["accs"][UidOf(kVictim)];
  EXPECT_EQ(pushed["email"], kVictim);
  EXPECT_FALSE(pushed.isMember("rev"));
  const Json::Value answer = a->SignIn(Port());
  ASSERT_EQ(answer["err"], "OK");
  const Json::Value& invitee = answer["x_accs"]["accs"][UidOf(kVictim)];
  EXPECT_EQ(invitee["email"], kVictim);
  EXPECT_FALSE(invitee.isMember("rev"));
}

// A node that signs in and then never reads what the server sends.
TEST_F(HostileNodesTest, ANodeThatNeverReadsLosesItsLinkPastItsQueueBound) {
  velmora::test::LogCapture& log = velmora::test::LogCapture::Get();
  ScriptedNode identity(*server_, kOwner, "hid-silent", key_);
  const int socket = Net::Testing::ConnectLoopback(Port());
  ASSERT_GE(socket, 0);
  SSL::ContextPtr context = SSL::CreateContext(identity.identity(), "");
  ::SSL* ssl = Net::CreateSSL(socket, context.get(), false);
  ASSERT_NE(ssl, nullptr);
  Json::Value login = identity.LoginPacket();
  login["tag"] = "n-1";
  const std::vector<uint8_t> frame = JSON::Frame::Build(login);
  ASSERT_EQ(SSL_write(ssl, frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
  Json::Value signed_in;
  signed_in["dir"] = "out";
  signed_in["cmd"] = "login";
  signed_in["nid"] = identity.nid();
  ASSERT_TRUE(server_->Wait(signed_in, 10000, 0, nullptr));

  // Text frames, so that nothing shrinks them on the way.
  server_->SetEncoding(AccountServer::Encoding::kJson);
  Json::Value junk;
  junk["cmd"] = "junk";
  junk["blob"] = std::string(4 << 20, 'x');
  const uint64_t since = server_->EventCursor();
  for (size_t sent = 0; sent < Bounds::kMaxQueuedBytes + (32u << 20); sent += 4 << 20) server_->Send(identity.nid(), junk);
  Json::Value closed;
  closed["type"] = "link";
  closed["st"] = "closed";
  closed["nid"] = identity.nid();
  EXPECT_TRUE(server_->Wait(closed, 20000, since, nullptr));
  EXPECT_TRUE(log.Contains("", "does not read"));
  SSL_free(ssl);
  ::close(socket);
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of the bytes in use (its header is not
// installed with the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process's heap holds now, freed blocks the sanitizer keeps
// back not counted.
size_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Pings whose tags are large, from a node that reads nothing: what the
// server holds for its link stays within the queue bound plus a little,
// however many it sends. Compressed, each ping is a few bytes on the wire
// and a quarter of a mebibyte once read.
TEST(HostileNodePings, PingsOfANodeThatNeverReadsCostNoMoreThanItsQueue) {
  {
    // The event history keeps frames for tests to wait on; kept small here,
    // it is not what is measured.
    TestServer server([](ServerConfig& config) { config.event_history_bytes = 1 << 20; });
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server->AddAccount(kOwner, "password", true));
    ScriptedNode identity(*server, kOwner, "hid-pinger", Testing::MakeKeyAndRequest("pinger-key"));
    const int socket = Net::Testing::ConnectLoopback(server->TlsPort(0));
    ASSERT_GE(socket, 0);
    Net::Tools::SetSocketTimeouts(socket, 20000);
    SSL::ContextPtr context = SSL::CreateContext(identity.identity(), "");
    ::SSL* ssl = Net::CreateSSL(socket, context.get(), false);
    ASSERT_NE(ssl, nullptr);
    Json::Value login = identity.LoginPacket();
    login["tag"] = "n-1";
    std::vector<uint8_t> frame = JSON::Frame::Build(login);
    ASSERT_EQ(SSL_write(ssl, frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
    Json::Value signed_in;
    signed_in["dir"] = "out";
    signed_in["cmd"] = "login";
    signed_in["nid"] = identity.nid();
    ASSERT_TRUE(server->Wait(signed_in, 10000, 0, nullptr));

    const int level = Core::Logging::GetLevel(0);
    Core::Logging::SetLevel(Core::Logging::kWarning, 0);
    const size_t before = HeapBytes();
    size_t peak = before;
    const uint64_t since = server->EventCursor();
    Json::Value ping;
    ping["cmd"] = "ping";
    constexpr int kPings = 300;
    int sent = 0;
    for (; sent < kPings; ++sent) {
      ping["tag"] = std::to_string(sent) + std::string(256 << 10, 't');
      frame = JSON::Frame::Build(ping);
      if (SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) != static_cast<int>(frame.size())) break;
      peak = std::max(peak, HeapBytes());
    }
    // Either the last ping is answered or the link is dropped.
    Json::Value answered;
    answered["dir"] = "out";
    answered["tag"] = ping["tag"];
    Json::Value closed;
    closed["type"] = "link";
    closed["st"] = "closed";
    closed["nid"] = identity.nid();
    EXPECT_TRUE(server->Wait(closed, 100, since, nullptr) || server->Wait(answered, 20000, since, nullptr) ||
                server->Wait(closed, 100, since, nullptr));
    peak = std::max(peak, HeapBytes());
    Core::Logging::SetLevel(level, 0);
    std::printf("%d pings of 256 KiB sent; heap: %zu KiB before, %zu KiB at most\n", sent, before >> 10, peak >> 10);
    // With nothing but the compressed bodies bounded, what waited for the
    // loop reached 60 MiB here; bounded by what it takes, 13 MiB.
    EXPECT_LT(peak - before, Bounds::kMaxQueuedBytes + (8u << 20));
    SSL_free(ssl);
    ::close(socket);
  }
}

// The state file's temporary file is a pipe nobody reads: the write hangs,
// and must hang somewhere else than on the loop the nodes need.
TEST(HostileStateFile, AWriteThatHangsLeavesTheLoopServing) {
  TestServer server([](ServerConfig& config) { config.state_file = config.ca_dir + "/../state.json"; });
  ASSERT_TRUE(server.ok());
  const std::string path = server.config().state_file;
  ASSERT_TRUE(server->AddAccount(kOwner, "password", true));
  const KeyAndRequest key = Testing::MakeKeyAndRequest("state-key");
  ScriptedNode node(*server, kOwner, "hid-1", key);
  ASSERT_EQ(node.SignIn(server->TlsPort(0))["err"], "OK");
  // The write after the sign-in is the last one before the pipe.
  ASSERT_TRUE(velmora::test::WaitUntil(
      [&] {
        std::ifstream file(path);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return text.find("127.0.0.1:7001") != std::string::npos;
      },
      std::chrono::seconds(10)));
  ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);

  Json::Value ping_match, delay;
  ping_match["cmd"] = "ping";
  delay["delay_ms"] = 600;  // well after the write has begun
  ASSERT_EQ(server->AddRule(ping_match, delay), "");
  Json::Value rename;
  rename["cmd"] = "node_set_name";
  rename["nid"] = node.nid();
  rename["name"] = "renamed";
  ASSERT_EQ(node.Request(rename)["err"], "OK");
  Json::Value ping;
  ping["cmd"] = "ping";
  EXPECT_EQ(node.Request(ping)["err"], "OK");

  // Read the pipe, which lets the write end (it fails: a pipe cannot be synced).
  std::ifstream pipe(path + ".tmp");
  const std::string written((std::istreambuf_iterator<char>(pipe)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("renamed"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::AccountServer
