#include <gtest/gtest.h>

#include "common/JSON/Helpers.h"
#include "common/Net/identity/NodeIdentity.h"
#include "tools/account-server/Bounds.h"
#include "tools/account-server/testing/SampleAccounts.h"
#include "tools/account-server/testing/TestServer.h"

namespace tarvo::AccountServer {
namespace {

using Testing::KeyAndRequest;
using Testing::ScriptedNode;
using Testing::TestServer;
using Testing::kInvitee;
using Testing::kOwner;
using Testing::kStranger;


// Nodes of three accounts, all signed in: the owner's A (which shares
// devices) and B, the invitee's C, the stranger's D.
class NodeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    for (const char* email : {kOwner, kInvitee, kStranger}) ASSERT_TRUE(server_->AddAccount(email, "password", true));
    key_ = Testing::MakeKeyAndRequest("shared-key");
    a_ = SignedIn(kOwner, "hid-a");
    b_ = SignedIn(kOwner, "hid-b");
    c_ = SignedIn(kInvitee, "hid-c");
    d_ = SignedIn(kStranger, "hid-d");
  }

  std::unique_ptr<ScriptedNode> SignedIn(const char* email, const std::string& hid) {
    auto node = std::make_unique<ScriptedNode>(*server_, email, hid, key_);
    const Json::Value answer = node->SignIn(server_->TlsPort(0));
    EXPECT_EQ(answer["err"], "OK");
    uids_[email] = answer["x_accs"]["uid"].asString();
    return node;
  }

  // Drops what the nodes were told so far.
  void Settle() {
    for (ScriptedNode* node : {a_.get(), b_.get(), c_.get(), d_.get()}) {
      while (!node->NothingOf("inf_acc", 300)) {
      }
    }
  }

  Json::Value ReportDevice(const std::string& devid, const char* st) {
    Json::Value report;
    report["cmd"] = "inf_nod";
    report["x_node"]["diff"] = true;
    report["x_node"]["node"]["devs"][devid]["st"] = st;
    if (std::string(st) == "onl") report["x_node"]["node"]["devs"][devid]["info"]["name"] = "dongle " + devid;
    return report;
  }

  Json::Value Invite(ScriptedNode& from, const std::string& nid, const std::string& devid, const std::string& to) {
    Json::Value request;
    request["cmd"] = "invite_add";
    request["invite3"]["nid"] = nid;
    request["invite3"]["devid"] = devid;
    request["invite3"]["to"] = to;
    return from.Request(request);
  }

  // The record of node `nid` of account `owner` in the next "inf_acc".
  Json::Value NextRecord(ScriptedNode& node, const char* owner, const std::string& nid) {
    const Json::Value push = node.Next("inf_acc");
    EXPECT_EQ(push["x_accs"]["diff"], true);
    return push["x_accs"]["accs"][uids_[owner]]["nodes"][nid];
  }

  TestServer server_;
  KeyAndRequest key_;
  std::map<std::string, std::string> uids_;
  std::unique_ptr<ScriptedNode> a_, b_, c_, d_;
};

TEST_F(NodeCommandsTest, DeviceChangesReachTheAccountAndInviteesOfThatDeviceOnly) {
  const Json::Value invited = Invite(*a_, a_->nid(), "d1", kInvitee);
  ASSERT_EQ(invited["err"], "OK");
  Json::Value accept;
  accept["cmd"] = "invite_accept";
  accept["invid"] = invited["invid"];
  ASSERT_EQ(c_->Request(accept)["err"], "OK");
  Settle();

  a_->SendFrame(ReportDevice("d1", "onl"));
  for (ScriptedNode* viewer : {a_.get(), b_.get(), c_.get()}) {
    const Json::Value record = NextRecord(*viewer, kOwner, a_->nid());
    EXPECT_EQ(record["st"], "onl");
    EXPECT_EQ(record["devs"]["d1"]["info"]["name"], "dongle d1");
  }
  EXPECT_TRUE(d_->NothingOf("inf_acc", 500));

  // A device nobody was invited to stays inside the account.
  a_->SendFrame(ReportDevice("d2", "onl"));
  EXPECT_TRUE(NextRecord(*b_, kOwner, a_->nid())["devs"].isMember("d2"));
  EXPECT_TRUE(c_->NothingOf("inf_acc", 500));

  a_->SendFrame(ReportDevice("d1", "del"));
  EXPECT_EQ(NextRecord(*c_, kOwner, a_->nid())["devs"]["d1"]["st"], "del");
  EXPECT_TRUE(d_->NothingOf("inf_acc", 300));
}

TEST_F(NodeCommandsTest, InvitationsTellBothSidesAndRefuseWhatTheyMust) {
  struct Case {
    const char* name;
    std::string nid;
    const char* devid;
    const char* to;
    const char* err;
  };
  const Case cases[] = {
      {"first invitation", a_->nid(), "d1", kInvitee, "OK"},
      {"the same again", a_->nid(), "d1", kInvitee, "already_exists"},
      {"unknown e-mail", a_->nid(), "d1", "nobody@example.test", "user_not_found"},
      {"own account", a_->nid(), "d1", kOwner, "self_invite"},
      {"another account's node", d_->nid(), "d1", kInvitee, "device_not_found"},
  };
  Settle();
  std::string invid;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Json::Value answer = Invite(*a_, test.nid, test.devid, test.to);
    EXPECT_EQ(answer["err"], test.err);
    if (answer["err"] == "OK") invid = answer["invid"].asString();
    if (answer["err"] == "already_exists") {
      EXPECT_EQ(answer["invid"], invid);
    }
  }
  // The owner learns the invitee's account, the invitee the node and device.
  const Json::Value owner_view = b_->Next("inf_acc")["x_accs"]["accs"];
  EXPECT_EQ(owner_view[uids_[kOwner]]["invites"][invid]["touid"], uids_[kInvitee]);
  EXPECT_EQ(owner_view[uids_[kInvitee]]["email"], kInvitee);
  const Json::Value invitee_view = c_->Next("inf_acc")["x_accs"]["accs"][uids_[kOwner]];
  EXPECT_EQ(invitee_view["invites"][invid]["st"], "created");
  EXPECT_TRUE(invitee_view["nodes"].isMember(a_->nid()));

  Json::Value request;
  request["invid"] = invid;
  request["cmd"] = "invite_accept";
  EXPECT_EQ(d_->Request(request)["err"], "invite_not_found");  // not the stranger's to take
  request["cmd"] = "invite_del";
  EXPECT_EQ(d_->Request(request)["err"], "invite_not_found");
  EXPECT_EQ(c_->Request(request)["err"], "OK");
  EXPECT_EQ(c_->Request(request)["err"], "invite_not_found");

  // A new sign-in of the invitee no longer sees the owner's node.
  const Json::Value answer = c_->SignIn(server_->TlsPort(0));
  EXPECT_FALSE(answer["x_accs"]["accs"].isMember(uids_[kOwner]));
}

TEST_F(NodeCommandsTest, NamesAreUniqueInTheAccountAndOnlyItsNodesAreRenamed) {
  Json::Value request;
  request["cmd"] = "node_set_name";
  request["nid"] = b_->nid();
  request["name"] = "node hid-a";  // A's name
  EXPECT_EQ(a_->Request(request)["err"], "name_exist");
  request["name"] = "kitchen";
  const Json::Value answer = a_->Request(request);
  EXPECT_EQ(answer["err"], "OK");
  EXPECT_EQ(answer["name"], "kitchen");
  request["nid"] = d_->nid();
  EXPECT_EQ(a_->Request(request)["err"], "node_not_found");
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (NextRecord(*b_, kOwner, b_->nid())["name"] == "kitchen") return;
  }
  ADD_FAILURE() << "B never learned its new name";
}

TEST_F(NodeCommandsTest, NodeLogoutSaysGoodbyeAndTheNodeCannotSignInAgain) {
  Json::Value request;
  request["cmd"] = "node_logout";
  request["nid"] = d_->nid();
  EXPECT_EQ(a_->Request(request)["err"], "node_not_found");
  request["nid"] = b_->nid();
  EXPECT_EQ(a_->Request(request)["nid"], b_->nid());
  EXPECT_EQ(b_->Next("goodbye")["reason"], "node_logout");
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) seen = NextRecord(*a_, kOwner, b_->nid())["st"] == "del";
  EXPECT_TRUE(seen);
  EXPECT_EQ(b_->SignIn(server_->TlsPort(0))["err"], "node_not_found");
}

TEST_F(NodeCommandsTest, RenewedCertificateValidatesAndBothSerialsSignIn) {
  const std::string old_identity = a_->identity();
  Json::Value request;
  request["cmd"] = "get_new_certificate";
  request["email"] = kStranger;
  request["hid"] = "hid-a";
  request["csr"] = key_.request;
  EXPECT_EQ(a_->Request(request)["err"], "bad_account");
  request["email"] = kOwner;
  const Json::Value answer = a_->Request(request);
  ASSERT_EQ(answer["err"], "OK");
  const std::string renewed = answer["certificate"].asString() + key_.key;
  EXPECT_TRUE(SSL::ValidateIdentity(renewed, true));
  std::string common_name;
  ASSERT_TRUE(SSL::GetSubjectEntry(renewed, "CN", common_name));
  EXPECT_EQ(common_name, "node " + a_->nid());

  bool published = false;
  for (int attempt = 0; attempt < 5 && !published; ++attempt) {
    published = NextRecord(*b_, kOwner, a_->nid()).isMember("ssl_crt_no");
  }
  EXPECT_TRUE(published);
  ScriptedNode renewed_node(renewed, kOwner);
  EXPECT_EQ(renewed_node.SignIn(server_->TlsPort(0))["err"], "OK");
  ScriptedNode old_node(old_identity, kOwner);
  EXPECT_EQ(old_node.SignIn(server_->TlsPort(0))["err"], "OK");
}

TEST_F(NodeCommandsTest, HostileReportsStayWithinBounds) {
  Settle();
  Json::Value report;
  report["cmd"] = "inf_nod";
  report["x_node"]["diff"] = true;
  for (int index = 0; index < 1100; ++index) {
    report["x_node"]["node"]["devs"]["d" + std::to_string(index)]["st"] = "onl";
  }
  report["x_node"]["node"]["devs"]["huge"]["st"] = "onl";
  report["x_node"]["node"]["devs"]["huge"]["info"]["blob"] = std::string(70 << 10, 'x');
  report["x_node"]["node"]["addr"] = "not an object";
  report["x_node"]["node"]["direct"][c_->nid()] = "yes";  // not a boolean
  a_->SendFrame(report);
  const Json::Value record = NextRecord(*b_, kOwner, a_->nid());
  EXPECT_EQ(record["devs"].size(), Bounds::kMaxDevices);
  EXPECT_FALSE(record["devs"].isMember("huge"));
  EXPECT_EQ(a_->Next("inf_nod")["err"], Bounds::kRefusal);
  EXPECT_TRUE(c_->NothingOf("inf_acc", 300));
  // The link survives and still answers.
  Json::Value ping;
  ping["cmd"] = "ping";
  EXPECT_EQ(a_->Request(ping)["err"], "OK");
  Json::Value unknown;
  unknown["cmd"] = "no_such_command";
  EXPECT_EQ(a_->Request(unknown)["err"], "not_supported");
}

}  // namespace
}  // namespace tarvo::AccountServer

namespace tarvo::AccountServer {
namespace {

// "chat_open" is acknowledged at once; its final answer says why no chat
// channel comes, or a channel's set-up starts ("error" when every way of it
// failed: the node retries).
TEST_F(NodeCommandsTest, ChatOpenIsAcknowledgedThenRefusedWithTheReason) {
  ScriptedNode old_client(*server_, kOwner, "hid-e", key_);
  ASSERT_EQ(old_client.SignIn(server_->TlsPort(0), [](Json::Value& login) { login["supported"] = Json::Value(); })["err"],
            "OK");
  ASSERT_EQ(Invite(*a_, a_->nid(), "d1", kInvitee)["err"], "OK");
  auto chat_open = [](ScriptedNode& from, const std::string& nid) {
    Json::Value request;
    request["cmd"] = "chat_open";
    if (!nid.empty()) request["nid"] = nid;
    EXPECT_EQ(from.Request(request)["err"], "ACK");
    return from.Next("chat_open")["err"].asString();
  };
  EXPECT_EQ(chat_open(*a_, ""), "command_invalid");
  EXPECT_EQ(chat_open(*a_, a_->nid()), "command_invalid");
  EXPECT_EQ(chat_open(*a_, "987654"), "node_bad");
  EXPECT_EQ(chat_open(*a_, d_->nid()), "node_bad");  // another account, no invitation
  EXPECT_EQ(chat_open(*a_, old_client.nid()), "node_cant_chat");
  // The peer is asked to accept a channel from the asking node.
  auto started = [](ScriptedNode& from, ScriptedNode& peer) {
    Json::Value request;
    request["cmd"] = "chat_open";
    request["nid"] = peer.nid();
    EXPECT_EQ(from.Request(request)["err"], "ACK");
    const Json::Value accept = peer.Next("chan_accept");
    EXPECT_EQ(accept["peer_nid"], from.nid());
    return accept;
  };
  const auto refuse = [](ScriptedNode& node, const Json::Value& command) {
    Json::Value answer;
    answer["cmd"] = command["cmd"];
    answer["tag"] = command["tag"];
    answer["chid"] = command["chid"];
    answer["err"] = "error";
    node.SendFrame(answer);
  };
  // The peer refuses the direct way, then the relayed one: no way is left.
  refuse(*b_, started(*a_, *b_));
  refuse(*b_, b_->Next("chan_tcp"));
  EXPECT_EQ(a_->Next("chat_open")["err"], "error");
  started(*c_, *a_);  // invited: they see each other
  started(*a_, *c_);
  const uint64_t since = server_->EventCursor();
  b_->Close();
  // The server notices the closed link on its own loop and tells the account
  // so; from then on a chat with B is refused at once. (Asked before, the
  // server still starts a channel, answered only after a step's time-out.)
  // A's account may still hold a record of B as "off" from B's own sign-in,
  // so the server's handling of the closed link is waited for by its event.
  Json::Value closed;
  closed["type"] = "link";
  closed["nid"] = b_->nid();
  closed["st"] = "closed";
  ASSERT_TRUE(server_->Wait(closed, 10000, since, nullptr));
  bool offline = false;
  for (int push = 0; push < 20 && !offline; ++push) offline = NextRecord(*a_, kOwner, b_->nid())["st"] == "off";
  ASSERT_TRUE(offline);
  EXPECT_EQ(chat_open(*a_, b_->nid()), "node_offline");
}

// The node that accepts a direct channel answers its peer's handshake before
// it stores the link, so the "chan_use" that follows the peer's report may
// find nothing there yet: that node is asked again a few times, the one that
// reported is not.
TEST_F(NodeCommandsTest, ChatOpenAsksTheAcceptingNodeAgainToUseTheChannel) {
  const auto answer = [](ScriptedNode& node, const Json::Value& command, const char* err) {
    Json::Value reply;
    reply["cmd"] = command["cmd"];
    reply["tag"] = command["tag"];
    reply["chid"] = command["chid"];
    reply["err"] = err;
    node.SendFrame(reply);
  };
  struct Case {
    const char* name;
    int accepting_errors;  // 6: each time the server asks
    bool accepting_ok_at_last;
    const char* connecting_err;
    const char* err;
  };
  const Case cases[] = {
      {"accepting node not ready at first", 2, true, "OK", "OK"},
      {"accepting node never ready", 6, false, "OK", "error"},
      {"connecting node cannot use it", 0, true, "error", "error"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    Json::Value request;
    request["cmd"] = "chat_open";
    request["nid"] = b_->nid();
    ASSERT_EQ(a_->Request(request)["err"], "ACK");
    answer(*b_, b_->Next("chan_accept"), "OK");
    const Json::Value tcp = a_->Next("chan_tcp");
    answer(*a_, tcp, "OK");
    Json::Value report;
    report["cmd"] = "chan_info";
    report["tag"] = "r-1";
    report["chid"] = tcp["chid"];
    report["st"] = "connected";
    report["phase"] = tcp["phase"];
    a_->SendFrame(report);
    answer(*a_, a_->Next("chan_use"), one.connecting_err);
    for (int i = 0; i < one.accepting_errors; ++i) answer(*b_, b_->Next("chan_use"), "error");
    if (one.accepting_ok_at_last) answer(*b_, b_->Next("chan_use"), "OK");
    EXPECT_EQ(a_->Next("chat_open")["err"], one.err);
    EXPECT_TRUE(a_->NothingOf("chan_use", 700));
    EXPECT_TRUE(b_->NothingOf("chan_use", 0));
  }
}

}  // namespace
}  // namespace tarvo::AccountServer
