/*
 * Feeds account reports, written as JSON texts, into a real NodesManagerImpl and compares the
 * calls it makes on its delegate, in order, with expected lines of text. RecordingNodesDelegate
 * turns reports into such lines and answers the manager's questions from sets. Apply hands a
 * report over and takes just the lines it caused, while the manager's own state builds up from one
 * Apply to the next within a test, so the order of the steps matters. A second delegate reads the
 * manager from another thread during its calls, to show that the node table is not locked then,
 * and the last test checks Endpoint alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/WorkLoop.h"
#include "common/JSON/Helpers.h"
#include "common/Session/NodesManagerImpl.h"
#include "common/Session/testing/SessionFixture.h"

namespace tarvo::SessionParts {
namespace {

using SessionTesting::FromText;

// The id the delegate gives as this node's. A connection whose nid_server or nid_client is "100"
// therefore has this node at that end.
constexpr char kOwnNode[] = "100";

// Records every report of the nodes manager as one line and answers its
// questions from sets the test fills.
class RecordingNodesDelegate : public Session::NodesManager::Delegate {
 public:
  RecordingNodesDelegate() : loop_(Core::WorkLoop::Create("nodes-test")) { loop_->Launch(); }
  // Joins the loop's threads in the destructor's body, before the lock and the list of calls are
  // destroyed, so that no step still running on the loop can touch them.
  ~RecordingNodesDelegate() override { loop_->Terminate(true); }

  SessionSnapshot GetSessionSnapshot() override { return {}; }
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return loop_; }
  SSL::ContextPtr GetSSLContext() override { return context; }
  std::string GetNodeId() override { return kOwnNode; }
  std::string GetSessionName() override { return "nodes-test"; }
  std::shared_ptr<Settings::User> GetUser() override { return {}; }

  void NodesManagerUpdatedConnection(const std::string& id, const std::string& server, const std::string& device,
                                     const std::string& status, bool restore) override {
    // The suffix appears only when the flag is set: "conn 8 100 USB/own shared restore" against
    // "conn 7 200 USB/f shared".
    Record("conn " + id + " " + server + " " + device + " " + status + (restore ? " restore" : ""));
  }
  void NodesManagerDisablesDeviceReconnect(const std::string& device, const std::string& node) override {
    Record("no-reconnect " + device + " " + node);
  }
  // The questions answered from the sets leave no line, so the expected lists do not depend on how
  // often the manager asks them.
  bool NodesManagerAsksConnectionOpen(const std::string& id) override { return open.count(id) != 0; }
  void NodesManagerGotInvite(const std::string& id) override { Record("invite " + id); }
  void NodesManagerUpdatedNodeStatus(const std::string& node, const std::string& status) override {
    Record("status " + node + " " + status);
  }
  void NodesManagerUpdatedDeviceVisibility(const std::string& node, const std::string& device, bool visible) override {
    Record("device " + node + " " + device + (visible ? " visible" : " hidden"));
  }
  void NodesManagerUpdatedNodeVisibility(const std::string& node, bool visible, bool endpoints) override {
    // The last argument is written out for a hidden node too, so "node 200 invisible endpoints"
    // means visible was false and endpoints true.
    Record("node " + node + (visible ? " visible" : " invisible") + (endpoints ? " endpoints" : ""));
  }
  bool NodesManagerUpdatesMasterInfo(const std::string& id, const Json::Value& entry) override {
    Json::Value copy = entry;
    copy.removeMember("cid");
    // An entry without an email_client gives an empty last field, and the line then ends in a
    // space, as in "master 8 shared ".
    Record("master " + id + " " + JSON::MemberText(copy, "st") + " " + JSON::MemberText(copy, "email_client"));
    return true;
  }
  bool NodesManagerAsksConnectionReconnecting(const std::string& id) override { return reconnecting.count(id) != 0; }
  bool NodesManagerAsksConnectionKeepdev(const std::string& id) override { return keeping.count(id) != 0; }
  void NodesManagerSetsConnectionInfo(const std::string& id, const Json::Value& device) override {
    // A null device means the manager has no record of the connection's device. Connection 8 gives
    // "device-info 8 null" because no report described USB/own, while 7 gives "onl" from the
    // stored record of USB/f.
    Record("device-info " + id + " " + (device.isNull() ? "null" : JSON::MemberText(device, "st")));
  }

  // Swapping empties the list under the lock, so the next call returns only what was recorded
  // since this one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> calls;
    calls.swap(calls_);
    return calls;
  }

  // The ids for which the matching question is answered with true. They are not guarded by lock_,
  // so a test changes them between its calls into the manager, not during one.
  std::set<std::string> open, reconnecting, keeping;
  SSL::ContextPtr context;

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
  }

  std::shared_ptr<Core::WorkLoop> loop_;
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// How the session hands an account report over: e-mails first, then each
// node with its addresses, the invitations and the connections.
void ApplyAccounts(Session::NodesManager& nodes, const std::string& own_account, const Json::Value& accounts) {
  // E-mails need a pass of their own because accounts refer to each other: connection 7 in account
  // "2" names its client as uid_client "1", and can only be shown as me@test if that address is
  // already known.
  for (const std::string& id : accounts.getMemberNames()) {
    if (accounts[id].isMember("email")) nodes.SetAccountEmail(id, JSON::MemberText(accounts[id], "email"));
  }
  for (const std::string& id : accounts.getMemberNames()) {
    const Json::Value& account = accounts[id];
    // An empty owner marks a node of the own account. For another account the address is asked
    // back from the manager, so a later report that leaves "email" out still names the owner.
    const std::string owner = id == own_account ? "" : nodes.GetAccountEmail(id);
    // A report without "nodes" yields a null value here, whose list of member names is empty, so
    // the loop is skipped.
    for (const std::string& node : account["nodes"].getMemberNames()) {
      nodes.UpdateNode(node, owner, account["nodes"][node]);
      nodes.ProcessNetworkInterfaces(node, account["nodes"][node]);
    }
    // Invitations and connections come after the nodes because they refer to devices. A report
    // that brings USB/f and connection 7 together gives "device-info 7 onl" only if the device is
    // stored first.
    if (account.isMember("invites")) nodes.UpdateInvites(account);
    if (account.isMember("conns")) nodes.UpdateConnections(account);
  }
}

// Gives each test a launched manager with a fresh delegate. Terminate runs in TearDown, while both
// are still alive.
class NodesManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nodes_->Launch(&delegate_)); }
  void TearDown() override { nodes_->Terminate(); }

  // Applies account reports of the own account "1" (e-mail "me@test") and
  // of account "2" ("other@test"), given as JSON texts of "accs".
  std::vector<std::string> Apply(const std::string& accounts) {
    // The own account is fixed as "1". A test that ignores the result still empties the record, so
    // the lines of its setup do not turn up in the next comparison.
    ApplyAccounts(*nodes_, "1", FromText(accounts));
    return delegate_.Take();
  }

  // Declared before the manager, and so destroyed after it: the manager holds only a plain pointer
  // to its delegate. The manager itself is in a shared_ptr because it derives from
  // enable_shared_from_this.
  RecordingNodesDelegate delegate_;
  std::shared_ptr<NodesManagerImpl> nodes_ = std::make_shared<NodesManagerImpl>();
};

// Follows two accounts through one continuous story. The cases share one manager, so a case cannot
// be moved or dropped alone: accepting invitation 9 sends only its new status, and the node and
// device come from the first report.
TEST_F(NodesManagerTest, AccountAndNodeReportsBecomeDelegateCalls) {
  // Both accounts' nodes online, a device on each; the other account's
  // node offers its device to this account.
  const char* base = R"({
    "1": {"email": "me@test", "nodes": {
      "100": {"st": "onl", "name": "own"},
      "101": {"st": "onl", "name": "desk", "devs": {
        "USB/a": {"st": "onl", "info": {"kind": "usb", "name": "Pad", "timeout": 30}},
        "USB/ghost": {"st": "onl"}}}}},
    "2": {"email": "other@test", "nodes": {
      "200": {"st": "onl", "name": "far", "devs": {"USB/f": {"st": "onl", "info": {"name": "Key"}}}}},
      "invites": {"9": {"nid": "200", "devid": "USB/f", "st": "sent", "touid": "1"}}}})";
  // The calls must match exactly and in order; an empty list demands silence. In the second report
  // on connection 7, node 999 and USB/x are ignored in favour of 200 and USB/f, and the status
  // stays "shared" while the delegate's reconnecting set is empty. The deletion of connection 8
  // carries only a status, yet its line still has the node, the device and the restore flag, all
  // kept from the report before.
  const struct Case {
    const char* name;
    const char* accounts;
    std::vector<std::string> calls;
  } cases[] = {
      // A device report without "info" and no stored record is noted but
      // not kept.
      {"first reports",
       base,
       {"status 100 onl", "device 101 USB/a visible", "device 101 USB/ghost visible", "status 101 onl",
        "device 200 USB/f visible", "status 200 onl", "invite 9"}},
      {"the same status again reports no change", R"({"1": {"nodes": {"101": {"st": "onl"}}}})", {}},
      {"a report without a status keeps it", R"({"1": {"nodes": {"101": {"name": "desk 2"}}}})", {}},
      {"a device without info only changes a stored record's status",
       R"({"1": {"nodes": {"101": {"devs": {"USB/a": {"st": "off"}}}}}})",
       {"device 101 USB/a visible"}},
      {"accepted invitation shows the device", R"({"2": {"invites": {"9": {"st": "accepted"}}}})",
       {"device 200 USB/f visible"}},
      {"a live connection of this node to the other account's device",
       R"({"2": {"conns": {"7": {"st": "shared", "nid_server": "200", "devid": "USB/f", "nid_client": "100",
                                 "uid_client": "1", "link": "direct", "zip": "no"}}}})",
       {"master 7 shared me@test", "device-info 7 onl", "conn 7 200 USB/f shared"}},
      {"the index decides the node and device of a known connection",
       R"({"2": {"conns": {"7": {"st": "reconnecting", "nid_server": "999", "devid": "USB/x"}}}})",
       {"master 7 shared me@test", "device-info 7 onl", "conn 7 200 USB/f shared"}},
      {"an offline node of another account keeps its devices, shown offline",
       R"({"2": {"nodes": {"200": {"st": "off", "devs": {"USB/f": {"st": "off"}}}}}})",
       {"device 200 USB/f visible", "status 200 off"}},
      {"an offline node of the own account drops its devices", R"({"1": {"nodes": {"101": {"st": "off"}}}})",
       {"device 101 USB/a hidden", "status 101 off"}},
      {"a connection deleted where this node was not the client frees the device",
       R"({"1": {"conns": {"8": {"st": "shared", "nid_server": "100", "devid": "USB/own", "nid_client": "101",
                                 "restore": true}}}})",
       {"master 8 shared ", "device-info 8 null", "conn 8 100 USB/own shared restore"}},
      {"", R"({"1": {"conns": {"8": {"st": "deleted"}}}})",
       {"conn 8 100 USB/own deleted restore", "device 100 USB/own visible"}},
      {"the invitation deleted: no reconnect of its device, the node hidden",
       R"({"2": {"invites": {"9": {"st": "deleted"}}}})",
       {"no-reconnect USB/f 200", "node 200 invisible endpoints"}},
  };
  for (const Case& test : cases) {
    // The case with the empty name is the second half of the one above it: first connection 8
    // appears, then it is deleted.
    SCOPED_TRACE(test.name);
    EXPECT_EQ(Apply(test.accounts), test.calls);
  }
  Json::Value info;
  // The first report stored a time-out of 30 for USB/a. The record went when node 101 turned
  // offline, and 0 is the answer for a device without one.
  EXPECT_EQ(nodes_->GetIdleTimeoutForDevice("101", "USB/a"), 0) << "the devices of an offline own node are gone";
  EXPECT_FALSE(nodes_->GetDeviceInfo("200", "USB/f", info)) << "the deleted invitation takes the device along";
}

// Only connections with this node at one end are ended: in 1 node 100 serves 101, in 2 it is the
// client. Connection 3 runs between 101 and 102, so it gives no line although its server is the
// deleted node.
TEST_F(NodesManagerTest, ADeletedNodeEndsTheConnectionsBetweenItAndThisNode) {
  Apply(R"({"1": {"email": "me@test", "nodes": {"100": {"st": "onl"}, "101": {"st": "onl"}},
                  "conns": {"1": {"st": "shared", "nid_server": "100", "devid": "USB/mine", "nid_client": "101"},
                            "2": {"st": "shared", "nid_server": "101", "devid": "USB/his", "nid_client": "100"},
                            "3": {"st": "shared", "nid_server": "101", "devid": "USB/lent", "nid_client": "102"}}}})");
  // The connections are reported as deleted before the status of their node.
  EXPECT_EQ(Apply(R"({"1": {"nodes": {"101": {"st": "del"}}}})"),
            (std::vector<std::string>{"conn 1 100 USB/mine deleted", "conn 2 101 USB/his deleted", "status 101 del"}));
}

// Both connections are open here, but only 1 is in the keeping set, so the difference in outcome
// comes from that answer alone.
TEST_F(NodesManagerTest, OfflineModeKeepsOnlyOpenConnectionsThatKeepTheirDevice) {
  Apply(R"({"1": {"email": "me@test", "nodes": {
              "100": {"st": "onl"},
              "101": {"st": "onl", "devs": {"USB/a": {"st": "onl", "info": {}}, "USB/b": {"st": "onl", "info": {}}}},
              "102": {"st": "off"}},
            "conns": {"1": {"st": "shared", "nid_server": "101", "devid": "USB/a", "nid_client": "100"},
                      "2": {"st": "shared", "nid_server": "101", "devid": "USB/b", "nid_client": "100"}}}})");
  delegate_.open = {"1", "2"};
  delegate_.keeping = {"1"};
  std::vector<std::string> changed;
  EXPECT_TRUE(nodes_->SetOfflineMode(changed));
  // Node 102 was offline already, so it is neither listed as changed nor reported.
  EXPECT_EQ(changed, (std::vector<std::string>{"100", "101"}));
  EXPECT_EQ(delegate_.Take(), (std::vector<std::string>{"status 100 off", "status 101 off"}));
  Json::Value connections;
  EXPECT_TRUE(nodes_->GetConnectionInfo("101", "USB/a", connections));
  EXPECT_TRUE(connections.isMember("1"));
  // The call still succeeds for USB/b: its table of connections remains and is merely empty,
  // unlike that of a device which never had an entry.
  EXPECT_TRUE(nodes_->GetConnectionInfo("101", "USB/b", connections));
  EXPECT_TRUE(connections.empty());
  // Nothing is left to change a second time.
  changed.clear();
  // False means that no node changed its status; by now all three are offline.
  EXPECT_FALSE(nodes_->SetOfflineMode(changed));
  EXPECT_TRUE(delegate_.Take().empty());
}

// The manager asks the delegate whether the connection is reconnecting, compares that with the
// status it stored, and reports only a difference. Here the answers no, yes, no give silence, then
// "reconnecting", then "shared".
TEST_F(NodesManagerTest, ReconnectStateFollowsTheConnection) {
  Apply(R"({"1": {"nodes": {"101": {"st": "onl"}},
            "conns": {"5": {"st": "shared", "nid_server": "101", "devid": "USB/a", "nid_client": "100"}}}})");
  // The reconnecting set is still empty, which agrees with the stored "shared".
  nodes_->UpdateConnectionReconnectState("5");
  EXPECT_TRUE(delegate_.Take().empty()) << "still shared";
  delegate_.reconnecting = {"5"};
  nodes_->UpdateConnectionReconnectState("5");
  EXPECT_EQ(delegate_.Take(), std::vector<std::string>{"conn 5 101 USB/a reconnecting"});
  delegate_.reconnecting.clear();
  nodes_->UpdateConnectionReconnectState("5");
  EXPECT_EQ(delegate_.Take(), std::vector<std::string>{"conn 5 101 USB/a shared"});
}

// The two kinds of node are filtered differently. The own node 101 lists its online device and
// leaves out USB/off. For node 200 an invitation is needed as well: USB/private is online but was
// not offered, so it is missing.
TEST_F(NodesManagerTest, NodeInfoListsWhatTheDesktopClientsMaySee) {
  Apply(R"({"1": {"email": "me@test", "nodes": {"101": {"st": "onl", "name": "desk", "devs": {
              "USB/on": {"st": "onl", "info": {}}, "USB/off": {"st": "off", "info": {}}}}}},
            "2": {"email": "other@test", "nodes": {"200": {"st": "onl", "name": "far", "devs": {
              "USB/offered": {"st": "onl", "info": {}}, "USB/private": {"st": "onl", "info": {}}}}},
            "invites": {"9": {"nid": "200", "devid": "USB/offered", "st": "accepted", "touid": "1"}}}})");
  Json::Value own;
  ASSERT_TRUE(nodes_->GetNodeInfo("101", own));
  EXPECT_EQ(own["devs"].getMemberNames(), std::vector<std::string>{"USB/on"});
  // The owner's address is given for nodes of other accounts only; its absence marks an own node.
  EXPECT_FALSE(own.isMember("email"));
  Json::Value foreign;
  ASSERT_TRUE(nodes_->GetNodeInfo("200", foreign));
  EXPECT_EQ(foreign["devs"].getMemberNames(), std::vector<std::string>{"USB/offered"});
  EXPECT_EQ(foreign["email"], "other@test");
  EXPECT_EQ(nodes_->GetAccountNodeIds(), (std::vector<std::string>{"101", "200"}));
  // A node known only from a connection has no status yet.
  Apply(R"({"1": {"conns": {"3": {"st": "shared", "nid_server": "300", "devid": "USB/z", "nid_client": "100"}}}})");
  Json::Value unknown;
  // The connection report made an entry for node 300, but without a status the call fails.
  EXPECT_FALSE(nodes_->GetNodeInfo("300", unknown));
}

// A deleted invitation hides another account's node only when nothing
// links this node to it any more: no invitation of its devices left, and
// none of this node's devices offered to its account.
TEST_F(NodesManagerTest, InvitationDeletionHidesOnlyNodesNothingLinksToThisNode) {
  // Links in both directions: node 100 offers two devices to account 2, and node 200 offers two to
  // account 1. Node 201 has no invitation of its own and depends on the offers made to its
  // account.
  Apply(R"({"1": {"email": "me@test", "nodes": {"100": {"st": "onl"}},
                  "invites": {"a": {"nid": "100", "devid": "USB/m1", "touid": "2", "st": "accepted"},
                              "b": {"nid": "100", "devid": "USB/m2", "touid": "2", "st": "accepted"}}},
            "2": {"email": "other@test", "nodes": {"200": {"st": "onl"}, "201": {"st": "onl"}},
                  "invites": {"c": {"nid": "200", "devid": "USB/f1", "touid": "1", "st": "accepted"},
                              "d": {"nid": "200", "devid": "USB/f2", "touid": "1", "st": "accepted"}}}})");
  // The four links are removed one by one. Without c, d still holds node 200; without d, the
  // offers a and b do; without a, b does. Deleting b removes the last one, and 200 and 201 are
  // hidden together. Each deletion also stops the reconnect of its own device, whichever side
  // offered it.
  const struct Case {
    const char* name;
    const char* accounts;
    std::vector<std::string> calls;
  } cases[] = {
      {"another invitation of the node's devices is left", R"({"2": {"invites": {"c": {"st": "deleted"}}}})",
       {"no-reconnect USB/f1 200"}},
      {"this node still offers devices to the node's account", R"({"2": {"invites": {"d": {"st": "deleted"}}}})",
       {"no-reconnect USB/f2 200"}},
      {"this node still offers another device to that account", R"({"1": {"invites": {"a": {"st": "deleted"}}}})",
       {"no-reconnect USB/m1 100"}},
      {"the last link gone: every node of that account without invitations is hidden",
       R"({"1": {"invites": {"b": {"st": "deleted"}}}})",
       {"no-reconnect USB/m2 100", "node 200 invisible endpoints", "node 201 invisible endpoints"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(Apply(test.accounts), test.calls);
  }
}

// The entry kept for a connection names its client by e-mail, never by
// account id; the end of a connection never heard of adds nothing.
TEST_F(NodesManagerTest, ConnectionEntriesAsTheClientsSeeThem) {
  // The report names the client by uid_client "1", which the manager has to turn into the address
  // it learned from the same report.
  Apply(R"({"1": {"email": "me@test", "nodes": {"100": {"st": "onl"}, "101": {"st": "onl"}},
                  "conns": {"7": {"st": "shared", "nid_server": "101", "devid": "USB/a", "nid_client": "100",
                                  "uid_client": "1", "zip": "no"}}}})");
  Json::Value connections;
  ASSERT_TRUE(nodes_->GetConnectionInfo("101", "USB/a", connections));
  // The whole object is compared, so a uid_client left in the entry would fail the test just as a
  // missing field would. The "cid" is added by the manager and repeats the key.
  EXPECT_EQ(connections, FromText(R"({"7": {"st": "shared", "nid_server": "101", "devid": "USB/a",
      "nid_client": "100", "email_client": "me@test", "zip": "no", "cid": "7"}})"));

  // The report lists 9 before 8, but the members of a JSON object are walked in key order, so 8 is
  // reported first. The devices become visible after both connections, since this node was the
  // client of neither.
  EXPECT_EQ(Apply(R"({"1": {"conns": {"9": {"st": "deleted", "nid_server": "555", "devid": "USB/gone"},
                                      "8": {"st": "deleted", "nid_server": "101", "devid": "USB/b"}}}})"),
            (std::vector<std::string>{"conn 8 101 USB/b deleted", "conn 9 555 USB/gone deleted",
                                      "device 101 USB/b visible", "device 555 USB/gone visible"}));
  Json::Value none;
  EXPECT_FALSE(nodes_->GetConnectionInfo("555", "USB/gone", none));
  EXPECT_FALSE(nodes_->GetConnectionInfo("101", "USB/b", none));
  // Node 555 was named only by the ended connection, and that did not create an entry for it.
  EXPECT_EQ(nodes_->GetAccountNodeIds(), (std::vector<std::string>{"100", "101"}));
}

// A device's idle time-out is a whole number of seconds that fits; any
// other value the server sends counts as none.
TEST_F(NodesManagerTest, IdleTimeoutsAreWholeNumbersThatFit) {
  // The accepted value comes first, so each later 0 also shows that the 30 stored before has been
  // replaced. 5000000000 is a whole number but is beyond the 2147483647 a 32-bit int can hold.
  const struct Case {
    const char* timeout;
    int seconds;
  } cases[] = {{"30", 30}, {"\"30\"", 0}, {"5000000000", 0}, {"2.5", 0}, {"{}", 0}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.timeout);
    // The value is pasted into the JSON unquoted, so the case "\"30\"" arrives as a string and
    // "{}" as an object.
    Apply(std::string(R"({"1": {"nodes": {"101": {"st": "onl", "devs": {"USB/a": {"st": "onl", "info": {"timeout": )") +
          test.timeout + "}}}}}}}");
    EXPECT_EQ(nodes_->GetIdleTimeoutForDevice("101", "USB/a"), test.seconds);
  }
}

// Answers as the recording delegate does, and on every call that tells or
// asks the session something checks from another thread that the node
// table can still be read: a call made with the table held stalls that
// reader, as it would stall the session's other threads.
class ReadsBackDelegate : public RecordingNodesDelegate {
 public:
  // Destroying a std::thread that was not joined ends the program, so readers left over are joined
  // here at the latest.
  ~ReadsBackDelegate() override { JoinReaders(); }

  void JoinReaders() {
    for (std::thread& reader : readers_) reader.join();
    // Clearing the list lets the destructor call this again after a test has done so; a thread
    // cannot be joined twice.
    readers_.clear();
  }

  // Must be set before Launch, because the readers started by the delegate's calls go through it.
  Session::NodesManager* nodes = nullptr;
  // The calls that came while the table was held.
  std::vector<std::string> held;

  std::shared_ptr<Settings::User> GetUser() override { return ReadBack("user", RecordingNodesDelegate::GetUser()); }
  void NodesManagerGotInvite(const std::string& id) override {
    // The call returns nothing, so the 0 is only a filler for the answer ReadBack passes through.
    ReadBack("invite", 0);
    RecordingNodesDelegate::NodesManagerGotInvite(id);
  }
  bool NodesManagerUpdatesMasterInfo(const std::string& id, const Json::Value& entry) override {
    return ReadBack("master", RecordingNodesDelegate::NodesManagerUpdatesMasterInfo(id, entry));
  }
  void NodesManagerSetsConnectionInfo(const std::string& id, const Json::Value& device) override {
    ReadBack("device-info", 0);
    RecordingNodesDelegate::NodesManagerSetsConnectionInfo(id, device);
  }
  bool NodesManagerAsksConnectionReconnecting(const std::string& id) override {
    return ReadBack("reconnecting", RecordingNodesDelegate::NodesManagerAsksConnectionReconnecting(id));
  }
  bool NodesManagerAsksConnectionOpen(const std::string& id) override {
    return ReadBack("open", RecordingNodesDelegate::NodesManagerAsksConnectionOpen(id));
  }
  bool NodesManagerAsksConnectionKeepdev(const std::string& id) override {
    return ReadBack("keepdev", RecordingNodesDelegate::NodesManagerAsksConnectionKeepdev(id));
  }

 private:
  // Starts a reader that needs the node table and waits for it. If the caller of the delegate
  // holds the table's lock, the reader cannot finish, the wait runs out and the call's name is
  // noted. The wait is limited so that the caller can then go on, release the lock and let the
  // reader end.
  template <typename Answer>
  Answer ReadBack(const char* call, Answer answer) {
    // Shared with the reader, which may outlive this call after a time-out. A future taken from a
    // promise does not block when destroyed, as one from std::async would, so returning does not
    // wait for the stalled reader.
    auto read = std::make_shared<std::promise<void>>();
    std::future<void> done = read->get_future();
    readers_.emplace_back([this, read] {
      nodes->GetNodeStatus(kOwnNode);
      read->set_value();
    });
    if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) held.push_back(call);
    return answer;
  }

  std::vector<std::thread> readers_;
};

// Brings about the calls the delegate checks: the reports cause the invitation and connection
// calls, the reconnect update and offline mode cause the questions.
TEST(NodesManagerCalls, TheSessionIsToldAndAskedWithTheTableReleased) {
  ReadsBackDelegate delegate;
  auto nodes = std::make_shared<NodesManagerImpl>();
  delegate.nodes = nodes.get();
  ASSERT_TRUE(nodes->Launch(&delegate));
  ApplyAccounts(*nodes, "1", FromText(R"({
    "1": {"email": "me@test", "nodes": {"100": {"st": "onl", "name": "own"}}},
    "2": {"email": "other@test", "nodes": {
      "200": {"st": "onl", "name": "far", "devs": {"USB/f": {"st": "onl", "info": {"name": "Key"}}}}},
      "invites": {"9": {"nid": "200", "devid": "USB/f", "st": "sent", "touid": "1"}},
      "conns": {"7": {"st": "shared", "nid_server": "200", "devid": "USB/f", "nid_client": "100"}}}})"));
  // Set only after the reports, so that connection 7 is stored as shared first and the update
  // finds a change to report.
  delegate.reconnecting = {"7"};
  nodes->UpdateConnectionReconnectState("7");
  delegate.open = {"7"};
  std::vector<std::string> changed;
  EXPECT_TRUE(nodes->SetOfflineMode(changed));
  nodes->Terminate();
  // The manager is declared after the delegate and is destroyed before it, so the readers must
  // finish here, while the object they read still exists.
  delegate.JoinReaders();
  EXPECT_EQ(delegate.held, std::vector<std::string>{});
  // An empty held list would prove nothing if the calls had not come at all, so their lines are
  // looked for too. Their order is left open.
  const std::vector<std::string> calls = delegate.Take();
  for (const char* expected : {"invite 9", "master 7 shared ", "device-info 7 onl", "conn 7 200 USB/f reconnecting"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
  }
}

#ifndef NDEBUG
// Calls ProbeEndpoint from the test's own thread instead of the prober's. The loop's name in the
// message ends with the session name the delegate gives, "nodes-test".
TEST(NodesManagerDeathTest, AProbeOffTheProberLoopAbortsNamingIt) {
  // This style runs the test again in a fresh process instead of only forking, which matters
  // because the delegate and the manager start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RecordingNodesDelegate delegate;
        auto nodes = std::make_shared<NodesManagerImpl>();
        nodes->Launch(&delegate);
        Endpoint endpoint;
        Endpoint::Parse("127.0.0.1", "9", endpoint);
        nodes->ProbeEndpoint("200", endpoint);
      },
      "NodesManagerImpl::ProbeEndpoint.*runs outside its work loop 'nodes:prober:nodes-test'");
}
#endif

TEST(Endpoint, OrderAndTexts) {
  std::set<Endpoint> endpoints;
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::string>>{
           {"::1", "5000"}, {"10.0.0.2", "5000"}, {"9.0.0.1", "6000"}, {"10.0.0.2", "4000"}, {"9.0.0.1", "6000"}}) {
    Endpoint endpoint;
    ASSERT_TRUE(Endpoint::Parse(host, port, endpoint)) << host;
    endpoints.insert(endpoint);
  }
  std::vector<std::string> texts;
  for (const Endpoint& endpoint : endpoints) texts.push_back(endpoint.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"9.0.0.1:6000", "10.0.0.2:4000", "10.0.0.2:5000", "[::1]:5000"}));
  // Only the result of Parse counts below: a host name is not looked up, and port 70000 is above
  // 65535, the largest a 16-bit port can hold.
  Endpoint unused;
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::string>>{
           {"node.example", "5000"}, {"10.0.0.1", "port"}, {"10.0.0.1", "70000"}, {"10.0.0.1", ""}}) {
    EXPECT_FALSE(Endpoint::Parse(host, port, unused)) << host << " " << port;
  }
}

}  // namespace
}  // namespace tarvo::SessionParts
