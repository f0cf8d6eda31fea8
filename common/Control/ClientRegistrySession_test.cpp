/*
 * Checks what a desktop client gets back when its commands pass through a real session. A packet
 * sent on the client end of a TLS pair reaches the session's client registry and is either
 * answered on the spot or forwarded to the scripted account server, whose reply returns under the
 * client's own tag. A test starts the session, signs in where it needs the server link, and only
 * then connects clients. Answers share one stream per client with unasked notifications, so the
 * helpers search by "cmd" instead of taking the next packet.
 */
#include "common/Control/ClientRegistry.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"
#include "common/JSON/testing/EventQueue.h"
#include "common/Net/SSLContext.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo {
namespace {

using JSON::Testing::EventQueue;
using SessionTesting::MasterPeer;

// A session with the daemon's desktop-client registry, desktop clients on
// real TLS links to it and an account server scripted by the test.
class ClientRegistrySessionTest : public SessionTesting::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    parts_.control = [] { return std::make_shared<Control::ClientRegistry>(); };
  }
  void TearDown() override {
    SessionTest::TearDown();
    for (const auto& client : clients_) client->Close();
  }

  // A desktop client the session adopted, and what reaches it.
  struct Client {
    std::shared_ptr<JSON::Connection> connection;
    // Points into `events_`, a deque, because adding at its end leaves earlier elements where they
    // are; in a vector a second Connect() could leave the first client's pointer dangling.
    EventQueue* events;
  };
  Client Connect() {
    auto pair = Net::Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
    EXPECT_TRUE(pair.server && pair.client);
    EventQueue& events = events_.emplace_back();
    // The client end is launched before the session adopts the other one, so its queue is already
    // listening when the status burst arrives.
    auto client = JSON::Connection::Create(pair.client, "Daemon", "client-");
    client->Launch(events.Requests(), events.Failures(), nullptr);
    clients_.push_back(client);
    EXPECT_TRUE(session_->AddControlClient(JSON::Connection::Create(pair.server, "Control", "gui-")));
    return {client, &events};
  }

  // The next message to `client` whose "cmd" is `cmd` (the notifications
  // before it are skipped); null when none came.
  static Json::Value NextOf(const Client& client, const std::string& cmd) {
    // The bound keeps a steady flow of other notifications from holding the test forever: after 50
    // packets that do not match, the result is null.
    for (int skipped = 0; skipped < 50; ++skipped) {
      const Json::Value packet = client.events->Next().packet;
      // A null packet ends the search at once, so a silent peer costs one call of Next() and not
      // fifty.
      if (packet.isNull() || packet["cmd"] == cmd) return packet;
    }
    return Json::Value();
  }
  // The next request of the node to the account server named `cmd`.
  static Json::Value NextRequestOf(MasterPeer::Link& link, const std::string& cmd) {
    for (int skipped = 0; skipped < 50; ++skipped) {
      const Json::Value packet = link.NextRequest();
      if (packet.isNull() || packet["cmd"] == cmd) return packet;
    }
    return Json::Value();
  }
  static Json::Value Parse(const std::string& text) {
    Json::Value value;
    // A failed parse is recorded with its text but does not stop the test, since gtest's fatal
    // ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(JSON::Parse(text, value)) << text;
    return value;
  }

  std::deque<EventQueue> events_;  // outlives the clients
  std::vector<std::shared_ptr<JSON::Connection>> clients_;
};

TEST_F(ClientRegistrySessionTest, TwoClientsWithTheSameTagEachGetTheirOwnAnswer) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn("17");
  ASSERT_TRUE(link);
  const Client first = Connect();
  const Client second = Connect();
  first.connection->Send(Parse(R"({"cmd": "node_set_name", "tag": "same", "nid": "17", "name": "first"})"));
  second.connection->Send(Parse(R"({"cmd": "node_set_name", "tag": "same", "nid": "17", "name": "second"})"));

  // The server sees two requests under tags of the link's own.
  const Json::Value one = NextRequestOf(*link, "node_set_name");
  const Json::Value two = NextRequestOf(*link, "node_set_name");
  ASSERT_FALSE(one.isNull());
  ASSERT_FALSE(two.isNull());
  EXPECT_NE(one["tag"], two["tag"]);
  EXPECT_NE(one["tag"], "same");
  // Answered in the other order, each carrying the name it was asked for.
  for (const Json::Value* request : {&two, &one}) {
    // Echoing each request's own name keeps the check independent of which client's request
    // arrived first, as the two travel on separate links. Pairing answers with clients by arrival
    // order instead of by tag would swap the two names here.
    Json::Value payload;
    payload["name"] = (*request)["name"];
    link->connection->Respond("node_set_name", (*request)["tag"].asString(), "OK", payload);
  }
  const Json::Value to_first = NextOf(first, "node_set_name");
  const Json::Value to_second = NextOf(second, "node_set_name");
  EXPECT_EQ(to_first["tag"], "same");
  EXPECT_EQ(to_first["err"], "OK");
  EXPECT_EQ(to_first["name"], "first");
  EXPECT_EQ(to_second["tag"], "same");
  EXPECT_EQ(to_second["name"], "second");
}

// Renewal waits for the user's activity, and a user who works only through
// the desktop client is active too: connecting is recorded and saved.
TEST_F(ClientRegistrySessionTest, AClientThatConnectsIsRecordedAsActivity) {
  // Saved as false before the session starts, so a true flag at the end must have been set while
  // the test ran.
  user_->SetActivity(false);
  ASSERT_TRUE(user_->Save());
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SignIn("17"));
  const Client client = Connect();
  EXPECT_FALSE(NextOf(client, "service_status").isNull()) << "the status burst reaches the client";
  EXPECT_TRUE(velmora::test::LogCapture::Get().Contains("", "Got new Control client to Session 'owner@test'."));
  EXPECT_TRUE(Reload(kEmail)->GetActivity());
}

// Carries everything the command handler insists on: non-empty "devid", "nid_server" and
// "nid_client", and a "zip" of "no", "lz4" or "zlib". Without one of them the answer would be
// "bad_parameter" and nothing would be forwarded.
const char kConnect[] = R"({"cmd": "connect_remote_dev", "tag": "c-1", "devid": "USB/1", "nid_server": "12",
                             "nid_client": "17", "zip": "lz4", "restore": true})";

TEST_F(ClientRegistrySessionTest, ConnectRemoteDevWithoutAccountServerIsOffline) {
  // With both ports closed before the start there is no link to send on, so forwarding reports
  // failure and the handler itself answers "offline".
  master_->ClosePort(0);
  master_->ClosePort(1);
  ASSERT_TRUE(Start());
  const Client client = Connect();
  client.connection->Send(Parse(kConnect));
  const Json::Value answer = NextOf(client, "connect_remote_dev");
  EXPECT_EQ(answer["tag"], "c-1");
  EXPECT_EQ(answer["err"], "offline");
}

TEST_F(ClientRegistrySessionTest, ConnectRemoteDevIsForwardedWithoutRestoreAndAnsweredUnderTheClientsTag) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn("17");
  ASSERT_TRUE(link);
  const Client client = Connect();
  client.connection->Send(Parse(kConnect));
  const Json::Value forwarded = NextRequestOf(*link, "connect_remote_dev");
  EXPECT_EQ(forwarded["restore"], false);
  EXPECT_EQ(forwarded["devid"], "USB/1");
  // Both replies use the same forwarded tag. "ACK" goes to a handler that does nothing, while the
  // error that follows is final and is sent on to the client. As NextOf() returns the first match,
  // a passed-on acknowledgement would show up as the answer.
  link->connection->Respond("connect_remote_dev", forwarded["tag"].asString(), "ACK", Json::Value());
  link->connection->Respond("connect_remote_dev", forwarded["tag"].asString(), "device_not_found", Json::Value());
  const Json::Value answer = NextOf(client, "connect_remote_dev");
  EXPECT_EQ(answer["tag"], "c-1") << "the client's own tag, not the link's";
  EXPECT_EQ(answer["err"], "device_not_found") << "the acknowledgement is not passed on";
}

TEST_F(ClientRegistrySessionTest, ComPortNamesAreCheckedByTheSession) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn("17");  // held: the session stays signed in
  ASSERT_TRUE(link);
  const Client client = Connect();
  // The first row has a valid name and fails on the node alone, because "17" is the session's own.
  // Lengths 81 and 80 sit on either side of the limit. The order of the last two rows matters:
  // "Remote_COM7" replaces the 80 letters accepted just before and is the name expected after the
  // loop.
  const struct {
    std::string nid;
    std::string name;
    const char* err;
  } cases[] = {
      {"17", "COM7", "bad_node"},
      {"12", std::string(81, 'a'), "bad_parameter"},
      {"12", "COM-7", "bad_parameter"},
      {"12", "COM 7", "bad_parameter"},
      {"12", std::string(80, 'a'), "OK"},
      {"12", "Remote_COM7", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value request = Parse(R"({"cmd": "set_comport_name", "tag": "n", "devid": "COM/COM3"})");
    request["nid"] = c.nid;
    request["name"] = c.name;
    client.connection->Send(request);
    // Waiting for each answer before the next request goes out ties it to its row, although every
    // request uses the tag "n".
    EXPECT_EQ(NextOf(client, "set_comport_name")["err"], c.err);
  }
  EXPECT_EQ(user_->GetComportVirtualName("COM/COM3", "12"), "Remote_COM7");
}

}  // namespace
}  // namespace tarvo
