#include <gtest/gtest.h>

#include "common/JSON/Helpers.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

// The request without the tag its link gave it.
Json::Value Untagged(Json::Value request) {
  request.removeMember("tag");
  return request;
}

// The node's other differences: direct reachability and a connection's
// compression; the open connections' server records in the login.
TEST_F(SessionTest, ReachabilityAndConnectionReports) {
  {
    std::lock_guard<std::mutex> hold(connections_->lock);
    connections_->master_infos["c1"] = FromText(R"({"redid": "r1", "keepdev": true})");
    connections_->master_infos["c2"] = Json::Value("not a record");
    connections_->open = {"c1", "c2"};
  }
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = master_->Accept();
  ASSERT_TRUE(link);
  link->Send(FromText(R"({"cmd": "hello", "tag": "as-0", "proto": 4})"));
  const Json::Value login = link->NextRequest();
  EXPECT_EQ(login["x_node"]["conns"], FromText(R"({"c1": {"redid": "r1", "keepdev": true}})"));
  link->connection->Respond("login", login["tag"].asString(), "OK", FromText(R"({"nid": "17"})"));
  ASSERT_TRUE(WaitFor([this] { return session_->Requests().ControlWantsServerLoginStatus(); }));

  session_->GetWorkLoop()->Post([session = session_] {
    session->Reports().SendInfoNodeVisible({{"18", true}, {"19", false}});
    session->Reports().SendInfoNodeVisible({});
    session->Reports().SendConnectionDiff("c1", "lz4");
  });
  EXPECT_EQ(Untagged(link->NextRequest()),
            FromText(R"({"cmd": "inf_nod", "x_node": {"diff": true, "node": {"direct": {"18": true, "19": false}}}})"));
  // Sent also when nothing is listed, and never logged as an empty delta.
  EXPECT_EQ(Untagged(link->NextRequest()),
            FromText(R"({"cmd": "inf_nod", "x_node": {"diff": true, "node": {"direct": {}}}})"));
  EXPECT_EQ(Untagged(link->NextRequest()),
            FromText(R"({"cmd": "inf_nod", "x_node": {"diff": true, "conns": {"c1": {"zip": "lz4"}}}})"));
  EXPECT_FALSE(LogCapture::Get().Contains("", "no connection to Master or empty delta"));
}

}  // namespace
}  // namespace tarvo::SessionTesting
