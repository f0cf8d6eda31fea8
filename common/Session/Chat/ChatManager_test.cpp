#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Session/Chat/ChatManagerImpl.h"
#include "common/Session/Chat/testing/FakeChatDelegate.h"
#include "testing/ManualClock.h"

// The chat manager's opener and records, against a session stand-in that
// plays the account server, on a clock the test moves.
namespace tarvo {
namespace {

using chat::Testing::FakeChatDelegate;
using velmora::test::ManualClock;

constexpr const char* kPeer = "20";

class ChatManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    delegate_->SetNodeStatus(kPeer, "onl");
    ASSERT_TRUE(manager_->Launch(delegate_));
  }
  void TearDown() override { manager_->Terminate(); }

  int State() { return manager_->GetOpenerState(kPeer); }
  size_t RequestCount() { return delegate_->Requests().size(); }
  FakeChatDelegate::Request Last() { return delegate_->Requests().back(); }
  // Moves the clock on by whole seconds.
  void Pass(uint64_t seconds) { clock_->Advance(seconds * 1000); }
  std::string Status() {
    delegate_->Flush();
    return manager_->GetStatus(kPeer);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeChatDelegate> delegate_ =
      std::make_shared<FakeChatDelegate>("10", [this] { return clock_->Now(); });
  std::shared_ptr<ChatManagerImpl> manager_ = ChatManagerImpl::Create(clock_, 4);
};

TEST_F(ChatManagerTest, OpeningAnIdleChatSendsOneRequestAndNothingMoreWhileItIsOut) {
  EXPECT_TRUE(manager_->Gui_OpenChat(kPeer));
  ASSERT_EQ(RequestCount(), 1u);
  Json::Value expected;
  expected["cmd"] = "chat_open";
  expected["nid"] = kPeer;
  EXPECT_EQ(Last().packet, expected);
  EXPECT_EQ(State(), ChatManagerImpl::kRequesting);
  EXPECT_EQ(Status(), "connecting");
  EXPECT_TRUE(manager_->Gui_OpenChat(kPeer));
  EXPECT_EQ(RequestCount(), 1u);
}

// The request times out 30 s after it was sent, or 2 min after the
// account server acknowledged it.
TEST_F(ChatManagerTest, RequestTimesOutAfterThirtySecondsOrTwoMinutesAfterItsAcknowledgement) {
  struct Case {
    const char* name;
    int ack_at;       // seconds after sending; -1 for none
    int timeout_at;   // seconds after sending
  };
  int peer = 30;
  for (const Case& c : {Case{"no ack", -1, 30}, Case{"ack at once", 0, 120}, Case{"ack after 25 s", 25, 145}}) {
    SCOPED_TRACE(c.name);
    const std::string nid = std::to_string(++peer);
    delegate_->SetNodeStatus(nid, "onl");
    ASSERT_TRUE(manager_->Gui_OpenChat(nid));
    const FakeChatDelegate::Request request = Last();
    if (c.ack_at >= 0) {
      Pass(c.ack_at);
      request.on_ack(Json::Value());
    }
    clock_->Advance((c.timeout_at - std::max(c.ack_at, 0)) * 1000 - 1);
    EXPECT_EQ(manager_->GetOpenerState(nid), ChatManagerImpl::kRequesting);
    clock_->Advance(1);
    // The time-out counts as a failure: a new attempt waits.
    EXPECT_EQ(manager_->GetOpenerState(nid), ChatManagerImpl::kWaiting);
  }
}

TEST_F(ChatManagerTest, UnansweredRequestIsTriedThreeTimesTenSecondsApartThenGivenUp) {
  ASSERT_TRUE(manager_->Gui_OpenChat(kPeer));
  Pass(30 * 60);
  const std::vector<FakeChatDelegate::Request> requests = delegate_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  const int64_t start = requests[0].at_seconds;
  EXPECT_EQ(requests[1].at_seconds - start, 40);  // 30 s time-out, then 10 s
  EXPECT_EQ(requests[2].at_seconds - start, 80);
  EXPECT_EQ(State(), ChatManagerImpl::kFailed);
  // The user asking again starts a new series.
  manager_->Node_StatusChanged(kPeer, "off");
  manager_->Node_StatusChanged(kPeer, "onl");
  EXPECT_TRUE(manager_->Gui_OpenChat(kPeer));
  EXPECT_EQ(RequestCount(), 4u);
}

TEST_F(ChatManagerTest, ErrorWordsOfTheAccountServer) {
  struct Case {
    const char* error;
    int state;
    const char* status;
    size_t requests_after_a_minute;
  };
  for (const Case& c : {Case{"node_cant_chat", ChatManagerImpl::kCantChat, "cant_chat", 1},
                        Case{"node_bad", ChatManagerImpl::kFailed, "idle", 1},
                        Case{"command_invalid", ChatManagerImpl::kFailed, "idle", 1},
                        Case{"error", ChatManagerImpl::kRequesting, "connecting", 2}}) {
    SCOPED_TRACE(c.error);
    manager_->Node_StatusChanged(kPeer, "off");
    manager_->Node_StatusChanged(kPeer, "onl");
    Pass(1000);
    const size_t before = RequestCount();
    ASSERT_TRUE(manager_->Gui_OpenChat(kPeer));
    Last().on_failure(c.error, Json::Value());
    Pass(11);
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(RequestCount() - before, c.requests_after_a_minute);
    if (c.state == ChatManagerImpl::kRequesting) Last().on_failure("error", Json::Value());
  }
}

TEST_F(ChatManagerTest, LateOrReplacedAnswersAreIgnored) {
  ASSERT_TRUE(manager_->Gui_OpenChat(kPeer));
  const FakeChatDelegate::Request first = Last();
  Pass(30);  // time-out: a new attempt is waiting
  first.on_response(Json::Value());
  EXPECT_EQ(State(), ChatManagerImpl::kWaiting);
  Pass(10);
  ASSERT_EQ(RequestCount(), 2u);
  first.on_response(Json::Value());  // answer of the replaced request
  EXPECT_EQ(State(), ChatManagerImpl::kRequesting);
  Last().on_response(Json::Value());
  EXPECT_EQ(State(), ChatManagerImpl::kAccepted);
}

TEST_F(ChatManagerTest, ChatThatIsNotIdleIsNotOpenedButCheckedASecondLater) {
  delegate_->SetNodeStatus("30", "off");
  ASSERT_TRUE(manager_->Gui_OpenChat("30"));  // a new chat is idle: the server tells
  Last().on_failure("node_offline", Json::Value());
  EXPECT_EQ(manager_->GetStatus("30"), "offline");
  Pass(60);
  EXPECT_FALSE(manager_->Gui_OpenChat("30"));
  EXPECT_EQ(RequestCount(), 1u);
  ASSERT_FALSE(clock_->Pending().empty());
  EXPECT_EQ(clock_->Pending().begin()->first, 1000u);
}

TEST_F(ChatManagerTest, RequestThatCannotBeSentFailsAndIsCheckedTenSecondsLater) {
  delegate_->accept_requests = false;
  EXPECT_FALSE(manager_->Gui_OpenChat(kPeer));
  EXPECT_EQ(State(), ChatManagerImpl::kFailed);
  EXPECT_EQ(clock_->Pending().size(), 1u);
  EXPECT_EQ(clock_->Pending().begin()->first, 10000u);
  // The check leaves a failed opener alone; the user opening again retries.
  delegate_->accept_requests = true;
  Pass(10);
  EXPECT_EQ(State(), ChatManagerImpl::kFailed);
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_TRUE(manager_->Gui_OpenChat(kPeer));
  EXPECT_EQ(RequestCount(), 1u);
}

TEST_F(ChatManagerTest, CheckWhileTheSessionIsInactiveOnlyRepeatsItself) {
  delegate_->online = false;
  manager_->Gui_SendMsg(kPeer, "m1", "hello");  // pending: the chat would be restored
  for (int i = 0; i < 5; ++i) {
    Pass(5);
    ASSERT_EQ(clock_->Pending().size(), 1u);
  }
  EXPECT_EQ(RequestCount(), 0u);
  delegate_->online = true;
  manager_->Node_StatusChanged(kPeer, "onl");
  Pass(20);
  EXPECT_EQ(RequestCount(), 1u);
}

TEST_F(ChatManagerTest, MessagesWithoutAChannelStayPendingInABoundedHistory) {
  EXPECT_FALSE(manager_->Gui_SendMsg(kPeer, "m1", "one"));
  EXPECT_FALSE(manager_->Gui_SendMsg(kPeer, "m1", "again"));  // known id: refused
  for (const char* id : {"m2", "m3", "m4", "m5"}) manager_->Gui_SendMsg(kPeer, id, "text");
  std::string status;
  Json::Value history;
  ASSERT_TRUE(manager_->Gui_GetChatHistory(kPeer, status, history));
  ASSERT_EQ(history.size(), 4u);  // the manager keeps four per peer here
  EXPECT_EQ(history[0]["id"], "m2");
  EXPECT_FALSE(history[0].isMember("st"));
  EXPECT_TRUE(history[0]["mine"].asBool());
  EXPECT_EQ(delegate_->Messages(kPeer).size(), 5u);  // every stored message was reported
  EXPECT_FALSE(manager_->Gui_GetChatHistory("99", status, history));
  // A message no frame could carry is refused before it is stored.
  EXPECT_FALSE(manager_->Gui_SendMsg(kPeer, "big", std::string(2u << 20, 'x')));
  ASSERT_TRUE(manager_->Gui_GetChatHistory(kPeer, status, history));
  EXPECT_EQ(history[3]["id"], "m5");
}

TEST_F(ChatManagerTest, PendingMessageRestoresTheChatUntilTheAttemptsRunOut) {
  manager_->Gui_SendMsg(kPeer, "m1", "hello");
  manager_->Gui_AckMsg(kPeer, "m1", "recv");  // no channel: nothing changes
  Pass(3600);
  EXPECT_EQ(RequestCount(), 3u);  // pending message: restored until the attempts ran out
}

TEST_F(ChatManagerTest, TerminateKeepsHistoriesReportsStatusesAndSilencesTimers) {
  manager_->Gui_SendMsg(kPeer, "m1", "hello");
  manager_->Terminate();
  std::string status;
  Json::Value history;
  ASSERT_TRUE(manager_->Gui_GetChatHistory(kPeer, status, history));
  EXPECT_EQ(history.size(), 1u);
  const size_t requests = RequestCount();
  Pass(3600);
  EXPECT_EQ(RequestCount(), requests);
  // Launched again, every chat is announced with its history.
  ASSERT_TRUE(manager_->Launch(delegate_));
  bool announced = false;
  for (const auto& notice : delegate_->Notices()) {
    announced = announced || (notice.name == "history" && notice.nid == kPeer && notice.json.size() == 1);
  }
  EXPECT_TRUE(announced);
}

// The session drops every delayed operation of its loop when it signs out;
// a request in flight or a waiting attempt gets its timer again at the
// next launch, so the chat does not stay "connecting" for ever.
TEST_F(ChatManagerTest, LaunchGivesAWaitingOrRequestingOpenerItsTimerAgain) {
  ASSERT_TRUE(manager_->Gui_OpenChat(kPeer));
  for (const auto& [due, handle] : clock_->Pending()) {
    auto dropped = handle;
    clock_->Cancel(delegate_->GetWorkLoop(), dropped);
  }
  ASSERT_TRUE(manager_->Launch(delegate_));
  Pass(30);
  EXPECT_EQ(State(), ChatManagerImpl::kWaiting);
  for (const auto& [due, handle] : clock_->Pending()) {
    auto dropped = handle;
    clock_->Cancel(delegate_->GetWorkLoop(), dropped);
  }
  ASSERT_TRUE(manager_->Launch(delegate_));
  Pass(10);
  EXPECT_EQ(RequestCount(), 2u);
}

#ifndef NDEBUG
// The account server's answers reach the opener on the session loop only: a
// link that delivered one on another thread would race the opener's timers,
// and the debug build stops at once.
class AnswersAsGivenDelegate : public FakeChatDelegate {
 public:
  using FakeChatDelegate::FakeChatDelegate;
  bool ChatRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                          JSON::Connection::PacketHandler on_response,
                          JSON::Connection::ErrorHandler on_failure) override {
    ack_as_given = on_ack;
    return FakeChatDelegate::ChatRequestsMaster(request, std::move(on_ack), std::move(on_response),
                                                std::move(on_failure));
  }
  JSON::Connection::PacketHandler ack_as_given;
};

TEST(ChatManagerDeathTest, AnAnswerOnAnotherThreadAbortsNamingTheSessionLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto clock = std::make_shared<ManualClock>();
        auto delegate = std::make_shared<AnswersAsGivenDelegate>("10", [clock] { return clock->Now(); });
        delegate->SetNodeStatus(kPeer, "onl");
        auto manager = ChatManagerImpl::Create(clock, 4);
        manager->Launch(delegate);
        manager->Gui_OpenChat(kPeer);
        delegate->ack_as_given(Json::Value());
      },
      "ChatManagerImpl::Master_OnChatOpenAck.*runs outside its work loop 'chat-test'");
}
#endif

}  // namespace
}  // namespace tarvo
