/*
 * Drives the automatic reconnection of a signed-in session from both ends: the tests call
 * Reconnection() and play the account server through link_. Attempts run on the session's own
 * deferred loop, so results are awaited with WaitFor, while retry and deferral delays pass only
 * when a test advances clock_. Pending records in user_, the fakes for nodes and connections, and
 * captured log lines show what an attempt decided. A test answers each request it wants finished,
 * since an open one keeps the loop busy and later attempts queued.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "testing/ManualClock.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

// A session signed in as node "17" whose login carried its own account, so
// automatic reconnection runs; its delays wait on a clock the test moves.
class AutoReconnectTest : public SessionTest {
 protected:
  // The session's own node, which uses the devices; kServer is the node that offers them.
  static constexpr char kNode[] = "17";
  static constexpr char kServer[] = "20";

  void SetUp() override {
    SessionTest::SetUp();
    clock_ = std::make_shared<velmora::test::ManualClock>();
    nodes_ = std::make_shared<FakeNodesManager>();
    parts_.reconnect_clock = clock_;
    // The factory hands out the same object that nodes_ points to, so a test can change what the
    // running session sees.
    parts_.nodes_manager = [nodes = nodes_] { return nodes; };
    ASSERT_TRUE(Start());
    Json::Value answer;
    answer["x_accs"] = FromText(R"({"uid": "3", "accs": {"3": {"email": "owner@test"}}})");
    link_ = SignIn(kNode, answer);
    ASSERT_TRUE(link_);
    // Posts are refused until the loop runs, so without this wait the first DoAutoReconnect of a
    // test could return false.
    ASSERT_TRUE(WaitFor([] { return LogCapture::Get().Contains("", "Defered WorkLoop launched."); }, 5000));
  }

  // A pending connection of `device_id` at node 20 that failed `retries`
  // times already.
  void StorePending(const std::string& device_id, int retries = 0, bool keep_device = false) {
    user_->AddPendingConnection(FromText(R"({"info": {"name": "dongle"}})"), device_id, kServer, "zlib", "",
                                keep_device);
    // Brings the stored count up to `retries`; with 4, the next failure is the fifth and the last.
    for (int round = 0; round < retries; ++round) user_->IncrementPendingRetries(device_id, kServer);
    user_->Save();
  }
  bool HasPending(const std::string& device_id) {
    Json::Value record;
    return user_->GetPendingConnection(device_id, kServer, record);
  }
  int Retries(const std::string& device_id) {
    Json::Value record;
    user_->GetPendingConnection(device_id, kServer, record);
    // A missing count reads as 0, so a 0 from here does not prove that the record exists;
    // HasPending tells that.
    return record["retries"].asInt();
  }
  // Repeats the request's tag so that the reply finds its request. `err` is "ACK" for the
  // acknowledgement, "OK" for the final answer, or a failure reason.
  void Answer(const Json::Value& request, const std::string& err) {
    link_->connection->Respond("connect_remote_dev", request["tag"].asString(), err, Json::Value(Json::objectValue));
  }
  // Whether a request arrives within a short while.
  bool RequestSoon() {
    // Sleeps in real time, because the loop works on its own thread even though its delays follow
    // the manual clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return link_->Received("connect_remote_dev");
  }
  // Compares the whole list, so a single expected delay also means that no second timer is
  // waiting.
  bool PendingDelaysBecome(const std::vector<uint64_t>& delays) {
    return WaitFor([this, &delays] { return clock_->PendingDelays() == delays; }, 5000);
  }

  std::shared_ptr<velmora::test::ManualClock> clock_;
  std::shared_ptr<FakeNodesManager> nodes_;
  std::shared_ptr<MasterPeer::Link> link_;
};

// Walks one device through all its failures: four are each followed by a longer wait, the fifth
// removes the record and announces the device list.
TEST_F(AutoReconnectTest, RetriesAfterTenTwentyThirtyFortySecondsAndGivesUpAtTheFifthFailure) {
  StorePending("USB/dongle");
  ASSERT_TRUE(session_->Reconnection().DoAutoReconnect("USB/dongle", kServer));
  Json::Value request = link_->NextNamed("connect_remote_dev");
  Json::Value members = request;
  // The tag identifies a single request and cannot be predicted. The rest is compared whole, which
  // also shows that no "keepdev" is sent for this record.
  members.removeMember("tag");
  EXPECT_EQ(members, FromText(R"({"cmd": "connect_remote_dev", "devid": "USB/dongle", "nid_client": "17",
                                  "nid_server": "20", "zip": "zlib", "restore": true})"));
  for (int failure = 1; failure <= 4; ++failure) {
    SCOPED_TRACE(failure);
    Answer(request, "offline");
    const uint64_t delay = failure * 10000;
    // Waiting for the timer first makes the count below dependable, because an attempt raises the
    // count before it sets the delay. It also keeps the clock from moving before there is a timer
    // to move.
    ASSERT_TRUE(PendingDelaysBecome({delay}));
    EXPECT_EQ(Retries("USB/dongle"), failure);
    // Stops one millisecond short, for the first failure at 9999 of 10000, to show that the retry
    // is not early; the last millisecond then releases it.
    clock_->AdvanceAndPost(delay - 1);
    EXPECT_FALSE(RequestSoon());
    clock_->AdvanceAndPost(1);
    request = link_->NextNamed("connect_remote_dev");
    ASSERT_EQ(request["devid"], "USB/dongle");
  }
  // The count becomes 5, which is no longer below the limit, so the record is removed instead of
  // another timer being set.
  Answer(request, "offline");
  EXPECT_TRUE(WaitFor([this] { return !HasPending("USB/dongle"); }, 5000));
  // The stored settings are written after the record leaves the user's.
  EXPECT_TRUE(WaitFor([] {
    return velmora::test::LogCapture::Get().Contains("", "Disabled auto reconnect of device 'USB/dongle'");
  }, 5000));
  Json::Value record;
  // Reads the stored settings anew, so this checks what was saved and not just the user object in
  // memory.
  EXPECT_FALSE(Reload(kEmail)->GetPendingConnection("USB/dongle", kServer, record));
  EXPECT_TRUE(clock_->PendingDelays().empty());
  // The list notice follows the removal on the loop's thread, so it needs its own wait.
  EXPECT_TRUE(WaitFor([this] {
    const std::vector<std::string> nodes = control_->DeviceListNodes();
    return !nodes.empty() && nodes.back() == kServer;
  }, 5000));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Server did not acknowledged 'connect_remote_dev' request: offline"));
}

TEST_F(AutoReconnectTest, FailureReasonsOfTheFirstAttempt) {
  struct Case {
    const char* device;
    int earlier_failures;
    const char* reason;
    bool kept;
  } cases[] = {
      {"USB/busy", 0, "device_busy", false},          // given up at once
      {"USB/exists", 0, "already_exists", true},      // stays, counted, not retried
      {"USB/gone", 0, "device_not_found", true},      // likewise
      {"USB/tired", 4, "offline", false},             // its fifth failure
  };
  // Each row has its own device, so the counts of one case do not leak into the next.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.device);
    StorePending(test.device, test.earlier_failures);
    // Notices add up over the rows, so a row compares against the number before its own attempt.
    const size_t lists_before = control_->DeviceListNodes().size();
    ASSERT_TRUE(session_->Reconnection().DoAutoReconnect(test.device, kServer));
    Answer(link_->NextNamed("connect_remote_dev"), test.reason);
    if (test.kept) {
      // The raised count is the sign that a kept device's failure was handled; for "USB/exists" it
      // goes from 0 to 1.
      EXPECT_TRUE(WaitFor([this, &test] { return Retries(test.device) == test.earlier_failures + 1; }, 5000));
      EXPECT_EQ(control_->DeviceListNodes().size(), lists_before);
    } else {
      EXPECT_TRUE(WaitFor([this, &test] { return !HasPending(test.device); }, 5000));
      EXPECT_TRUE(WaitFor([this, lists_before] { return control_->DeviceListNodes().size() > lists_before; }, 5000));
    }
    // None of these outcomes is followed by a retry timer, neither the kept ones nor those given
    // up.
    EXPECT_TRUE(clock_->PendingDelays().empty());
  }
}

TEST_F(AutoReconnectTest, AcknowledgedAttemptsAndAnswersWithoutAcknowledgement) {
  StorePending("USB/kept", 0, true);
  ASSERT_TRUE(session_->Reconnection().DoAutoReconnect("USB/kept", kServer));
  Json::Value request = link_->NextNamed("connect_remote_dev");
  EXPECT_EQ(request["keepdev"], true);
  // The acknowledgement and the answer are sent back to back; the attempt must take both, even if
  // they arrive before it waits for the second.
  Answer(request, "ACK");
  Answer(request, "OK");
  EXPECT_TRUE(WaitFor([] { return LogCapture::Get().Contains("", "Reconnecting complete successfully."); }, 5000));
  EXPECT_EQ(Retries("USB/kept"), 0);

  // An answer without an acknowledgement ends the attempt quietly.
  LogCapture::Get().Clear();
  ASSERT_TRUE(session_->Reconnection().DoAutoReconnect("USB/kept", kServer));
  Answer(link_->NextNamed("connect_remote_dev"), "OK");
  // The next attempt runs only once the loop is free again.
  ASSERT_TRUE(session_->Reconnection().DoAutoReconnect("USB/kept", kServer));
  // Gives the attempt a visible end. A count of exactly 1 then shows that the quiet attempt before
  // it was not counted.
  Answer(link_->NextNamed("connect_remote_dev"), "already_exists");
  EXPECT_TRUE(WaitFor([this] { return Retries("USB/kept") == 1; }, 5000));
  EXPECT_FALSE(LogCapture::Get().Contains("", "Reconnecting complete successfully."));
}

TEST_F(AutoReconnectTest, DeferralWaitsAMinuteAfterTheLastAndEndsWhenTheNodeIsReachable) {
  StorePending("USB/a");
  StorePending("USB/b");
  ASSERT_TRUE(session_->Reconnection().DeferAutoReconnect("USB/a", kServer));
  ASSERT_TRUE(PendingDelaysBecome({60000}));
  clock_->AdvanceAndPost(30000);
  // A second deferral for the node starts its minute again.
  ASSERT_TRUE(session_->Reconnection().DeferAutoReconnect("USB/b", kServer));
  ASSERT_TRUE(WaitFor([this] { return clock_->Pending().size() == 1 && clock_->Pending().begin()->first == 60000; }, 5000));
  // The second deferral came at 30000, so the wait ends at 90000. This step reaches 89999, past
  // the 60000 at which the first wait would have ended, and the next millisecond releases both
  // devices.
  clock_->AdvanceAndPost(59999);
  EXPECT_FALSE(RequestSoon());
  clock_->AdvanceAndPost(1);
  const Json::Value first = link_->NextNamed("connect_remote_dev");
  EXPECT_EQ(first["devid"], "USB/a");
  // The attempt for "USB/b" waits in the queue until this answer ends the one for "USB/a".
  Answer(first, "OK");
  const Json::Value second = link_->NextNamed("connect_remote_dev");
  EXPECT_EQ(second["devid"], "USB/b");
  Answer(second, "OK");

  // The node becomes reachable: its held devices are attempted at once.
  ASSERT_TRUE(session_->Reconnection().DeferAutoReconnect("USB/a", kServer));
  ASSERT_TRUE(PendingDelaysBecome({60000}));
  // The clock is not moved here, so the request below can only come from this call and not from
  // the deferral running out.
  ASSERT_TRUE(session_->Reconnection().ReconnectNodeDevices(kServer));
  Answer(link_->NextNamed("connect_remote_dev"), "OK");
  // Releasing the node also ended its deferral timer, so no second round follows a minute later.
  EXPECT_TRUE(clock_->PendingDelays().empty());
}

TEST_F(AutoReconnectTest, AttemptsThatFindTheDeviceConnectedOrNoRecordSendNothing) {
  StorePending("USB/elsewhere");
  // "USB/here" needs its record to get as far as the check for a connection of this node, which
  // comes after the lookup of the pending record.
  StorePending("USB/here");
  {
    // The fake is also read from the deferred loop, so its tables are changed under its lock.
    std::lock_guard<std::mutex> hold(nodes_->lock);
    nodes_->device_connections[{kServer, "USB/elsewhere"}] = FromText(R"({"9": {"nid_client": "33"}})");
  }
  {
    std::lock_guard<std::mutex> hold(connections_->lock);
    connections_->parameters["5"] = FromText(R"({"devid": "USB/here", "nid_server": "20", "nid_client": "17"})");
  }
  ASSERT_TRUE(session_->Reconnection().DoAutoReconnect("USB/elsewhere", kServer));
  ASSERT_TRUE(session_->Reconnection().DoAutoReconnect("USB/here", kServer));
  // Tasks run in the order posted, so once this last one has logged, the two before it are
  // finished and their lines can be checked without waiting.
  ASSERT_TRUE(session_->Reconnection().DoAutoReconnect("USB/unknown", kServer));
  EXPECT_TRUE(WaitFor([] {
    return LogCapture::Get().Contains("", "There is no registered pending connection at Node#20 of device 'USB/unknown'");
  }, 5000));
  EXPECT_TRUE(LogCapture::Get().Contains(
      "", "Connection to device 'USB/elsewhere' at Node#20 was already established by Node#33."));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Connection to device 'USB/here' at Node#20 was already established: #5."));
  EXPECT_FALSE(link_->Received("connect_remote_dev"));
}

// A node that went offline leaves its devices with empty connection lists;
// such a device is held by nobody, so the attempt goes out.
TEST_F(AutoReconnectTest, AnEmptyConnectionListLeftByANodeThatWentOfflineHoldsNothing) {
  // With the record stored and no client connection registered, the empty list is the one thing
  // that could hold this attempt back.
  StorePending("USB/dongle");
  {
    std::lock_guard<std::mutex> hold(nodes_->lock);
    nodes_->device_connections[{kServer, "USB/dongle"}] = Json::Value(Json::objectValue);
  }
  ASSERT_TRUE(session_->Reconnection().DoAutoReconnect("USB/dongle", kServer));
  Json::Value request = link_->NextNamed("connect_remote_dev");
  EXPECT_EQ(request["devid"], "USB/dongle");
  Answer(request, "OK");
}

TEST_F(AutoReconnectTest, EnablingAndDisabling) {
  {
    std::lock_guard<std::mutex> hold(nodes_->lock);
    nodes_->devices[{kServer, "USB/a"}] = FromText(R"({"st": "onl", "info": {"name": "dongle"}})");
    nodes_->devices[{kServer, "USB/b"}] = FromText(R"({"st": "onl", "info": {"name": "other"}})");
  }
  {
    std::lock_guard<std::mutex> hold(connections_->lock);
    connections_->parameters["1"] = FromText(R"({"devid": "USB/a", "nid_server": "20", "nid_client": "17"})");
    // Connection "2" has parameters but no account-server record, so "USB/b" gets past the device
    // lookup and is refused at the second check.
    connections_->parameters["2"] = FromText(R"({"devid": "USB/b", "nid_server": "20", "nid_client": "17"})");
    connections_->parameters["3"] = FromText(R"({"devid": "USB/mine", "nid_server": "17", "nid_client": "20"})");
    connections_->master_infos["1"] =
        FromText(R"({"nid_server": "20", "nid_client": "17", "devid": "USB/a", "link": "redirector", "redid": "1",
                     "keepdev": true, "zip": "zlib", "st": "shared"})");
  }
  EXPECT_TRUE(session_->Reconnection().EnableAutoReconnect("USB/a", kServer, "lz4"));
  Json::Value record;
  ASSERT_TRUE(Reload(kEmail)->GetPendingConnection("USB/a", kServer, record));
  // The compression is the "lz4" passed in, not the "zlib" of the connection's record, while
  // "redid" and "keepdev" are taken from that record.
  EXPECT_EQ(record, FromText(R"({"info": {"name": "dongle"}, "devid": "USB/a", "nid_server": "20", "zip": "lz4",
                                 "redid": "1", "retries": 0, "keepdev": true})"));
  // No account-server record of its connection, or no record of the device.
  EXPECT_FALSE(session_->Reconnection().EnableAutoReconnect("USB/b", kServer, "no"));
  EXPECT_FALSE(session_->Reconnection().EnableAutoReconnect("USB/c", kServer, "no"));
  EXPECT_FALSE(HasPending("USB/b"));
  EXPECT_FALSE(HasPending("USB/c"));

  // Ending the keep-device hold of a connection this node uses ends the
  // device's reconnection; of one it serves, or an unknown one, not.
  EXPECT_FALSE(session_->Reconnection().DisableConnectionKeepdev("3"));
  EXPECT_FALSE(session_->Reconnection().DisableConnectionKeepdev("9"));
  EXPECT_TRUE(HasPending("USB/a"));
  EXPECT_TRUE(session_->Reconnection().DisableConnectionKeepdev("1"));
  EXPECT_FALSE(HasPending("USB/a"));
}

TEST_F(AutoReconnectTest, LoopLivesFromTheOwnAccountRecordToDeactivation) {
  // The loop has been running since SetUp, so this second launch just logs.
  session_->Reconnection().LaunchAutoReconnect();
  EXPECT_TRUE(LogCapture::Get().Contains("", "Already launched."));
  // An attempt waiting for its answer does not hold deactivation up.
  StorePending("USB/a");
  ASSERT_TRUE(session_->Reconnection().DoAutoReconnect("USB/a", kServer));
  // Once the request has reached the server side, the attempt is under way and waits for an answer
  // that this test does not send.
  ASSERT_FALSE(link_->NextNamed("connect_remote_dev").isNull());
  link_->connection->Close();
  // The waiting attempt looks for a stop every 100 ms, which is what lets the loop end without an
  // answer.
  EXPECT_TRUE(WaitFor([] { return LogCapture::Get().Contains("", "Defered WorkLoop terminated."); }, 10000));
  EXPECT_FALSE(session_->Reconnection().DoAutoReconnect("USB/a", kServer));
  EXPECT_FALSE(session_->Reconnection().DeferAutoReconnect("USB/a", kServer));
  // Let the session's next attempt through, so it ends without waiting.
  EXPECT_TRUE(master_->Accept());
}

}  // namespace
}  // namespace tarvo::SessionTesting
