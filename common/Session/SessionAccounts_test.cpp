#include <gtest/gtest.h>

#include <algorithm>

#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Session/NodesManagerImpl.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

// A command of the server; its tag is unique so that an answer would show.
void SendCommand(MasterPeer::Link& link, const std::string& text) {
  static int tag = 100;
  Json::Value command = FromText(text);
  command["tag"] = "as-" + std::to_string(++tag);
  link.Send(command);
}

// The account reports go through the nodes manager: each test runs with
// the idle one, which keeps nothing, and with the real one, whose tables and
// stored names must not change what the session does with a report.
enum class NodeTable { kIdle, kReal };

class AccountReportTest : public SessionTest, public ::testing::WithParamInterface<NodeTable> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (GetParam() == NodeTable::kReal) {
      parts_.nodes_manager = [] { return std::make_shared<SessionParts::NodesManagerImpl>(); };
    }
  }
};

INSTANTIATE_TEST_SUITE_P(NodesManagers, AccountReportTest, ::testing::Values(NodeTable::kIdle, NodeTable::kReal),
                         [](const ::testing::TestParamInfo<NodeTable>& info) {
                           return info.param == NodeTable::kIdle ? "Idle" : "Real";
                         });

TEST_F(SessionTest, BannersFromTheLoginAndLaterDifferences) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link =
      SignIn("17", FromText(R"({"x_banners": {"diff": false, "banners": {"b1": {"valid": true, "text": "one"}}}})"));
  ASSERT_TRUE(link);
  ASSERT_TRUE(WaitFor([this] { return !control_->BannerRecords().empty(); }));
  EXPECT_EQ(control_->BannerRecords().back(), FromText(R"({"banners": {"b1": {"valid": true, "text": "one"}}})"));

  SendCommand(*link, R"({"cmd": "banner", "x_banners": {"diff": true, "banners": {"b2": {"valid": true}}}})");
  ASSERT_TRUE(WaitFor([this] { return control_->BannerRecords().size() >= 2; }));
  EXPECT_EQ(control_->BannerRecords().back()["banners"].size(), 2u);

  SendCommand(*link, R"({"cmd": "banner", "x_banners": {"diff": true, "banners": {"b1": {"valid": false}}}})");
  ASSERT_TRUE(WaitFor([this] { return control_->BannerRecords().size() >= 3; }));
  EXPECT_EQ(control_->BannerRecords().back(), FromText(R"({"banners": {"b2": {"valid": true}}})"));
  // "banner" is never answered.
  SendCommand(*link, R"({"cmd": "ping"})");
  EXPECT_EQ(link->events.Next().packet["cmd"], "ping");
}

TEST_P(AccountReportTest, DifferenceBeforeSignInIsRefused) {
  ASSERT_TRUE(Start());
  Json::Value login;
  std::shared_ptr<MasterPeer::Link> link = AcceptUntilLogin(login);
  ASSERT_TRUE(link);
  SendCommand(*link, R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"3": {"nodes": {"20": {}}}}}})");
  SendCommand(*link, R"({"cmd": "banner", "x_banners": {"diff": true, "banners": {"b": {"valid": true}}}})");
  EXPECT_TRUE(WaitFor([] { return LogCapture::Get().Count("diff before login") >= 2; }));
  EXPECT_TRUE(control_->DeviceListNodes().empty());
  EXPECT_TRUE(control_->BannerRecords().empty());
}

// Invitations arrive as an object keyed by invitation id; a later
// difference may carry only the status.
TEST_P(AccountReportTest, InvitationsOfThisNodesDevices) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn("17", FromText(R"({"x_accs": {"uid": "3", "accs": {
      "3": {"email": "owner@test", "nodes": {"17": {"name": "desk"}, "18": {}},
            "invites": {"i1": {"nid": "17", "devid": "USB/dongle", "touid": "4", "st": "pending"}}},
      "4": {"email": "friend@test"}}}})"));
  ASSERT_TRUE(link);
  // Sign-in is reported before the account information is taken in.
  ASSERT_TRUE(WaitFor([this] { return control_->DeviceListNodes().size() >= 3; }));
  EXPECT_EQ(user_->GetIdUser(), "3");
  EXPECT_EQ(user_->GetNodeName(), "desk");
  Settings::User::RecordTable active = user_->GetActiveInvites();
  ASSERT_EQ(active["USB/dongle"].count("friend@test"), 1u);
  EXPECT_EQ(active["USB/dongle"]["friend@test"]["invid"], "i1");
  // Both nodes' device lists, then the invited node's once more.
  const std::vector<std::string> lists = control_->DeviceListNodes();
  EXPECT_EQ(lists, (std::vector<std::string>{"17", "18", "17"}));

  SendCommand(*link, R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"3": {"invites": {"i1": {"st": "deleted"}}}}}})");
  ASSERT_TRUE(WaitFor([this] { return user_->GetActiveInvites().empty(); }));
  Settings::User::Records deleted = user_->GetDeletedInvites("USB/dongle");
  ASSERT_EQ(deleted.count("friend@test"), 1u);
  EXPECT_EQ(deleted["friend@test"]["st"], "deleted");
}

// Invitations this node keeps that the server no longer lists are asked
// for again at sign-in; listed and deleted ones are not.
TEST_P(AccountReportTest, StoredInvitationsTheServerLostAreSentAgain) {
  Json::Value kept;
  kept["invid"] = "i1";
  kept["st"] = "pending";
  user_->SetInvite("USB/dongle", "friend@test", kept);
  kept["invid"] = "i2";
  user_->SetInvite("USB/other", "pal@test", kept);
  kept["invid"] = "i3";
  kept["st"] = "deleted";
  user_->SetInvite("USB/other", "former@test", kept);
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn("17", FromText(R"({"x_accs": {"uid": "3", "accs": {
      "3": {"email": "owner@test", "nodes": {"17": {}},
            "invites": {"i1": {"nid": "17", "devid": "USB/dongle", "touid": "4", "st": "pending"}}},
      "4": {"email": "friend@test"}}}})"));
  ASSERT_TRUE(link);
  const Json::Value request = link->NextRequest();
  EXPECT_EQ(request["cmd"], "invite_add");
  EXPECT_EQ(request["invite3"], FromText(R"({"nid": "17", "devid": "USB/other", "to": "pal@test"})"));
}

// Every node of the account reports a name; only this node's own is kept
// as this node's, and renaming this node reaches the clients.
TEST_P(AccountReportTest, OnlyThisNodesReportNamesThisNode) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn("17", FromText(R"({"x_accs": {"uid": "3", "accs": {
      "3": {"email": "owner@test", "nodes": {"17": {"st": "onl", "name": "desk"},
                                             "18": {"st": "onl", "name": "lab"}}}}}})"));
  ASSERT_TRUE(link);
  // The answer to a ping comes after what the session had to do before.
  SendCommand(*link, R"({"cmd": "ping"})");
  ASSERT_EQ(link->events.Next().packet["cmd"], "ping");
  EXPECT_EQ(user_->GetNodeName(), "desk");
  auto renames = [this] {
    const std::vector<std::string> all = control_->Notifications();
    return std::count(all.begin(), all.end(), "node_info");
  };
  const auto renames_before = renames();

  SendCommand(*link, R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"3": {"nodes": {
      "18": {"name": "lab 2"}, "17": {"name": "desk 2"}}}}}})");
  SendCommand(*link, R"({"cmd": "ping"})");
  ASSERT_EQ(link->events.Next().packet["cmd"], "ping");
  EXPECT_EQ(renames(), renames_before + 1);
  EXPECT_EQ(user_->GetNodeName(), "desk 2");
  EXPECT_EQ(Reload(kEmail)->GetNodeName(), "desk 2");
}

// Members the session reads as objects, sent as other values: each is
// skipped, the rest of the report is taken in, and the session goes on.
TEST_P(AccountReportTest, MembersThatAreNotObjectsAreSkipped) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn("17", FromText(R"({"x_accs": {"uid": "3", "accs": {
      "3": {"email": "owner@test", "nodes": {"17": {"st": "onl"}},
            "invites": {"i1": {"nid": "17", "devid": "USB/dongle", "touid": "4", "st": "pending"}}},
      "4": {"email": "friend@test"}}}})"));
  ASSERT_TRUE(link);
  ASSERT_TRUE(WaitFor([this] { return !user_->GetActiveInvites().empty(); }));
  const char* reports[] = {
      R"({"3": {"nodes": {"18": "x"}}})",
      R"({"3": {"nodes": {"18": {"st": "onl", "devs": {"USB/a": "x", "USB/b": ["x"]}}}}})",
      R"({"3": {"nodes": {"18": {"st": "onl", "direct": {"17": "yes"}}}}})",
      R"({"3": {"conns": {"c1": "x", "c2": 7}}})",
      // A known invitation of this node's device, later given as a number.
      R"({"3": {"invites": {"i1": 5}}})",
      R"({"3": "x", "4": ["x"]})",
  };
  for (const char* accounts : reports) {
    SCOPED_TRACE(accounts);
    SendCommand(*link, std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": )") + accounts + "}}");
  }
  SendCommand(*link, R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"3": {"nodes": {"19": {"st": "onl"}}}}}})");
  ASSERT_TRUE(WaitFor([this] {
    const std::vector<std::string> lists = control_->DeviceListNodes();
    return std::find(lists.begin(), lists.end(), "19") != lists.end();
  }));
  EXPECT_EQ(user_->GetActiveInvites()["USB/dongle"]["friend@test"]["st"], "pending");
  SendCommand(*link, R"({"cmd": "ping"})");
  EXPECT_EQ(link->events.Next().packet["cmd"], "ping");
}

}  // namespace
}  // namespace tarvo::SessionTesting
