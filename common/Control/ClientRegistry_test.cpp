/*
 * Tests the client registry on its own, with a fake session delegate in place of the real session.
 * When a client is added on the work loop, the registry asks the delegate for its state and sends
 * it as a burst of notifications, which the test reads from the far end of a TLS link. Commands
 * take the opposite way, from that end through the registry to the delegate. Tests set the
 * delegate's fields and the upgrade flag before they connect a client, since these decide what the
 * burst contains.
 */
#include "common/Control/ClientRegistry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <deque>

#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/JSON/testing/EventQueue.h"
#include "common/Net/SSLContext.h"
#include "common/Net/testing/LoopbackPair.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"

namespace tarvo::Control {
namespace {

using JSON::Testing::EventQueue;
using velmora::test::LogCapture;

// Answers as a session would; each answer can be switched off.
class FakeDelegate : public Session::Control::Delegate {
 public:
  // Handling a command checks that it runs on this loop, so `loop` has to be set before the
  // registry is launched.
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return loop; }
  SessionSnapshot GetSessionSnapshot() override { return snapshot; }
  SSL::ContextPtr GetSSLContext() override { return nullptr; }
  std::string GetNodeId() override { return snapshot.node_id; }
  std::string GetSessionName() override { return "system"; }
  // There is no user here; the activity that a connecting client leaves on one is checked in
  // ClientRegistrySession_test.cpp.
  std::shared_ptr<Settings::User> GetUser() override { return nullptr; }
  bool ControlWantsServerLoginStatus() override { return logged; }
  bool ControlWantsServiceStatus(Json::Value& status) override {
    status["logged"] = logged;
    return true;
  }
  // Answers for whatever node is asked about and echoes its id, so a test can tell from "nid"
  // which node a device list belongs to.
  bool ControlWantsNodeInfo(const std::string& node_id, Json::Value& record) override {
    record["nid"] = node_id;
    record["devs"] = Json::objectValue;
    return true;
  }
  bool ControlWantsConnections(Json::Value& list) override {
    // With no connections the burst has no "connection_status" at all, which is the default for
    // the tests here.
    if (connections.empty()) return false;
    list = connections;
    return true;
  }
  bool ControlWantsConnectionStats(const std::string& connection_id, Json::Value& stats) override {
    // Only "c1" has statistics, so a burst listing "c1" and "c2" shows a message with "stats" and
    // one without.
    if (connection_id != "c1") return false;
    stats["kbytes_in"] = 7;
    return true;
  }
  bool ControlWantsBanners(Json::Value& banners) override {
    banners["b"] = "hello";
    return true;
  }
  bool ControlWantsChatHistory(const std::string& node_id, std::string& status, Json::Value& history) override {
    // Of the two default nodes only "12" has a chat, hence a single "chat_status" in the full
    // burst.
    if (node_id != "12") return false;
    status = "open";
    history.append("hi");
    return true;
  }
  bool ControlWantsToChat(const Json::Value& request) override {
    // Appending instead of assigning makes a repeated delivery visible: "chat_open" handled twice
    // would read "chat_openchat_open".
    commands_seen += request["cmd"].asString();
    return true;
  }

  std::shared_ptr<Core::WorkLoop> loop;
  // The own node is "7" and the others are "12" and "13". With two connections the full burst is 8
  // messages: service status, node info, two device lists, banner, one chat status and two
  // connection statuses.
  SessionSnapshot snapshot{"7", "desk", "srv", "me@test", {"12", "13"}};
  bool logged = true;
  Json::Value connections{Json::arrayValue};
  std::string commands_seen;
};

class ClientRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop runs and the delegate knows it before the registry is launched, because the
    // registry works on the loop it gets from the delegate.
    loop_->Launch();
    delegate_.loop = loop_;
    ASSERT_TRUE(registry_->Launch(&delegate_));
  }
  void TearDown() override {
    // The registry lets go of its clients while the loop still runs; the loop ends last. A test
    // may have terminated the registry already, so a further call has to be harmless.
    registry_->Terminate();
    for (const auto& client : clients_) client->Close();
    loop_->Terminate(true);
  }

  // A desktop client on one end of a real TLS link; the registry gets the
  // other end.
  EventQueue& NewEvents() { return events_.emplace_back(); }

  // Launches the client end before the other is added, so the burst finds a listening queue. With
  // `add` false the service end is only kept in `service_side_`, for the test to add itself; each
  // call replaces the previous one there.
  std::shared_ptr<JSON::Connection> Connect(EventQueue& events, bool add = true) {
    auto pair = Net::Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
    EXPECT_TRUE(pair.server && pair.client);
    auto client = JSON::Connection::Create(pair.client, "Daemon", "client-");
    client->Launch(events.Requests(), events.Failures(), nullptr);
    clients_.push_back(client);
    auto service_side = JSON::Connection::Create(pair.server, "Control", "gui-");
    if (add) {
      EXPECT_TRUE(AddOnLoop(service_side));
    }
    service_side_ = service_side;
    return client;
  }

  // The registry adopts clients on the session loop only.
  bool AddOnLoop(const std::shared_ptr<JSON::Connection>& client) {
    bool added = false;
    // PostAndWait() returns after the task has run, which is what lets the task write to a local
    // variable by reference.
    loop_->PostAndWait([&] { added = registry_->Add(client); });
    return added;
  }

  // The commands of the next `count` notifications.
  static std::vector<Json::Value> Receive(EventQueue& events, size_t count) {
    std::vector<Json::Value> received;
    // The result has `count` entries even if fewer messages came. The null packet standing for a
    // missing one turns into an empty command name in Commands(), so a comparison shows where the
    // burst broke off.
    for (size_t index = 0; index < count; ++index) received.push_back(events.Next().packet);
    return received;
  }
  static std::vector<std::string> Commands(const std::vector<Json::Value>& messages) {
    std::vector<std::string> commands;
    for (const Json::Value& message : messages) commands.push_back(message["cmd"].asString());
    return commands;
  }

  std::shared_ptr<Core::WorkLoop> loop_ = Core::WorkLoop::Create("session:test");
  FakeDelegate delegate_;
  // Atomic because the registry may ask for it on the loop's thread while the test changes it on
  // its own. Declared before `registry_`, whose callback reads it, so it is destroyed after it.
  std::atomic<bool> upgrade_{false};
  std::shared_ptr<ClientRegistry> registry_ =
      std::make_shared<ClientRegistry>([this] { return upgrade_.load(); });
  // Outlive the clients, which TearDown closes.
  std::deque<EventQueue> events_;
  std::vector<std::shared_ptr<JSON::Connection>> clients_;
  std::shared_ptr<JSON::Connection> service_side_;
};

TEST_F(ClientRegistryTest, NewClientGetsTheStatusBurstInOrder) {
  struct Case {
    const char* name;
    bool logged;
    bool upgrade;
    std::vector<std::string> expected;
  } cases[] = {
      {"signed in", true, false,
       {"service_status", "node_info", "notify_list_devs", "notify_list_devs", "banner", "chat_status",
        "connection_status", "connection_status"}},
      {"not signed in, no upgrade", false, false,
       {"service_status", "node_info", "notify_list_devs", "notify_list_devs", "banner", "chat_status",
        "connection_status", "connection_status"}},
      // A signed-in session shows everything even when an upgrade is due.
      {"signed in, upgrade", true, true,
       {"service_status", "node_info", "notify_list_devs", "notify_list_devs", "banner", "chat_status",
        "connection_status", "connection_status"}},
      {"not signed in, upgrade", false, true, {"service_status", "required_software_upgrade"}},
  };
  Json::Value first, second;
  // The first connection has every optional member and the second has an empty "st" and no
  // "restore", so one burst covers both forms of "connection_status".
  first["cid"] = "c1", first["nid_server"] = "12", first["devid"] = "USB/1", first["st"] = "shared";
  first["restore"] = true;
  second["cid"] = "c2", second["nid_server"] = "13", second["devid"] = "USB/2", second["st"] = "";
  delegate_.connections.append(first);
  delegate_.connections.append(second);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.logged = c.logged;
    upgrade_ = c.upgrade;
    EventQueue& events = NewEvents();
    Connect(events);
    const std::vector<Json::Value> received = Receive(events, c.expected.size());
    EXPECT_EQ(Commands(received), c.expected);
    // The absence of a message cannot be waited for, so the test allows a fixed time for a surplus
    // one to turn up.
    usleep(200000);  // nothing else may follow
    EXPECT_TRUE(events.Empty());
    // The upgrade case received only two messages, and the indexes below would run past the end of
    // the vector.
    if (c.expected.size() < 8) continue;
    EXPECT_EQ(received[1]["nid"], "7");
    EXPECT_EQ(received[1]["nodes"][1], "13");
    EXPECT_EQ(received[2]["nid"], "12");
    EXPECT_EQ(received[3]["nid"], "13");
    EXPECT_EQ(received[4]["x_banners"]["banners"]["b"], "hello");
    EXPECT_EQ(received[5]["nid"], "12");
    EXPECT_EQ(received[5]["msg"][0], "hi");
    EXPECT_EQ(received[6]["id_connection"], "c1");
    EXPECT_EQ(received[6]["status"], "shared");
    EXPECT_EQ(received[6]["auto_connect"], true);
    EXPECT_EQ(received[6]["stats"]["kbytes_in"].asInt(), 7);
    EXPECT_FALSE(received[7].isMember("status")) << "an empty status is left out";
    EXPECT_EQ(received[7]["auto_connect"], false) << "no \"restore\" means false";
    EXPECT_FALSE(received[7].isMember("stats"));
  }
}

TEST_F(ClientRegistryTest, NodeInfoWithoutNodesHasNoNodesMember) {
  // Without nodes the device lists and the chat status drop out, and there are no connections by
  // default, so 3 of the 8 messages remain.
  delegate_.snapshot.node_ids.clear();
  EventQueue& events = NewEvents();
  Connect(events);
  const std::vector<Json::Value> received = Receive(events, 3);
  EXPECT_EQ(Commands(received), (std::vector<std::string>{"service_status", "node_info", "banner"}));
  EXPECT_FALSE(received[1].isMember("nodes"));
}

TEST_F(ClientRegistryTest, BroadcastsReachEveryLiveClientAndCommandsReachTheDelegate) {
  // The capture keeps lines from its first use on: the registry may log the
  // closed client's failure before the wait below begins.
  LogCapture::Get().Clear();
  // Cuts each burst to three messages, which the Receive() calls below drain completely; the next
  // packet on either queue is then the broadcast.
  delegate_.snapshot.node_ids.clear();
  EventQueue& one = NewEvents();
  EventQueue& two = NewEvents();
  auto first = Connect(one);
  Connect(two);
  Receive(one, 3);
  Receive(two, 3);
  registry_->NotifyChatStatus("12", "closed");
  EXPECT_EQ(one.Next().packet["status"], "closed");
  EXPECT_EQ(two.Next().packet["status"], "closed");

  Json::Value command;
  // "chat_open" suits this check because its handler passes the request straight to the delegate
  // and sends no answer of its own.
  command["cmd"] = "chat_open";
  first->SendRequest(command, nullptr, nullptr);
  // The command crosses a link and is handled on another thread, so the test polls for it. A
  // timeout is not reported here but by the comparison that follows, which would find an empty
  // text.
  velmora::test::WaitUntil([&] { return !delegate_.commands_seen.empty(); }, std::chrono::seconds(2));
  EXPECT_EQ(delegate_.commands_seen, "chat_open");

  // A client that goes away is dropped; the other still hears.
  first->Close();
  // The registry learns of the closed link asynchronously. Waiting for its log line makes sure the
  // next broadcast goes out after the failure was noticed, and not while the closed client still
  // counts as live.
  EXPECT_TRUE(LogCapture::Get().WaitForCount("Control connection failed", 1, std::chrono::seconds(2)));
  registry_->NotifyRequiredSoftwareUpgrade();
  EXPECT_EQ(two.Next().packet["cmd"], "required_software_upgrade");
  EXPECT_TRUE(registry_->HasClients());
}

TEST_F(ClientRegistryTest, LaunchAddAndTerminateFollowTheirLifeCycle) {
  LogCapture::Get().Clear();
  // SetUp() has launched this registry already, so a second launch must be refused.
  EXPECT_FALSE(registry_->Launch(&delegate_));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Allready launched"));
  ClientRegistry other;
  EXPECT_FALSE(other.Launch(nullptr));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Bad arguments"));

  delegate_.snapshot.node_ids.clear();
  EventQueue& one = NewEvents();
  EventQueue& two = NewEvents();
  Connect(one);
  Connect(two);
  registry_->Terminate();
  EXPECT_TRUE(LogCapture::Get().Contains("", "Will close 2 control connections."));
  EXPECT_FALSE(registry_->HasClients());

  EventQueue& late = NewEvents();
  // Connected without being added, because Connect() itself expects adding to succeed and here it
  // has to fail.
  Connect(late, false);
  EXPECT_FALSE(AddOnLoop(service_side_));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Control is dead."));
  // Launching again also leaves TearDown() a running registry to terminate.
  EXPECT_TRUE(registry_->Launch(&delegate_)) << "a terminated registry may launch again";
}

#ifndef NDEBUG
// Clients are adopted on the session loop, where their status burst reads
// the session's state.
using ClientRegistryDeathTest = ClientRegistryTest;
TEST_F(ClientRegistryDeathTest, AddingAClientFromAnotherThreadAborts) {
  // The fixture already has a loop thread running, and a plain fork would copy only the calling
  // thread. In this style gtest starts the test binary anew for the child, which builds its own
  // fixture and loop before it reaches the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EventQueue& events = NewEvents();
        Connect(events, false);
        registry_->Add(service_side_);
      },
      "ClientRegistry::Add.*runs outside its work loop 'session:test'");
}
#endif

}  // namespace
}  // namespace tarvo::Control
