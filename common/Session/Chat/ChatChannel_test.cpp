#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Net/SSLContext.h"
#include "common/Net/Transport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Session/Chat/ChatFrames.h"
#include "common/Session/Chat/ChatManagerImpl.h"
#include "common/Session/Chat/testing/FakeChatDelegate.h"
#include "testing/ManualClock.h"
#include "testing/LogCapture.h"
#include "testing/ProcessFigures.h"
#include "testing/WaitUntil.h"

// Chat channels over real loopback TLS transports: two chat managers with
// each other, or one chat manager with a peer the test writes by hand.
namespace tarvo {
namespace {

using chat::Testing::FakeChatDelegate;
using velmora::test::ManualClock;
using velmora::test::LogCapture;
using velmora::test::WaitUntil;

constexpr std::chrono::seconds kPatience{10};

struct Frame {
  uint32_t type = 0;
  std::string body;
  bool ok = false;
  Json::Value Message() const {
    Json::Value message;
    Core::JsonText::Read(body.substr(1), message);
    return message;
  }
};

// Reads one whole frame from `transport`; ok false when the channel ends.
Frame ReadFrame(const std::shared_ptr<IO::Transport>& transport) {
  auto header = std::make_shared<std::promise<std::string>>();
  auto header_read = header->get_future();
  if (!transport->RecvExact(ChatFrame::kHeaderSize, [header](const uint8_t* data, size_t size, int error) {
        header->set_value(error == 0 ? std::string(reinterpret_cast<const char*>(data), size) : std::string());
      })) {
    return {};
  }
  if (header_read.wait_for(kPatience) != std::future_status::ready) return {};
  const std::string head = header_read.get();
  if (head.size() != ChatFrame::kHeaderSize) return {};
  const ChatFrame::Header fields = ChatFrame::ReadHeader(reinterpret_cast<const uint8_t*>(head.data()));
  auto body = std::make_shared<std::promise<std::string>>();
  auto body_read = body->get_future();
  if (!transport->RecvExact(fields.body_size, [body](const uint8_t* data, size_t size, int error) {
        body->set_value(error == 0 ? std::string(reinterpret_cast<const char*>(data), size) : std::string());
      })) {
    return {};
  }
  if (body_read.wait_for(kPatience) != std::future_status::ready) return {};
  Frame frame{fields.type, body_read.get(), true};
  frame.ok = frame.body.size() == fields.body_size;
  return frame;
}

void SendBytes(const std::shared_ptr<IO::Transport>& transport, const std::string& bytes) {
  ASSERT_EQ(transport->Send(bytes.data(), bytes.size()), static_cast<int>(bytes.size()));
}

std::string Header(uint32_t type, uint32_t size) {
  std::string header(8, '\0');
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<char>(type >> (8 * i));
    header[4 + i] = static_cast<char>(size >> (8 * i));
  }
  return header;
}

void SendMessage(const std::shared_ptr<IO::Transport>& transport, const Json::Value& message) {
  const std::vector<uint8_t> frame = ChatFrame::Make(message);
  SendBytes(transport, std::string(frame.begin(), frame.end()));
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Core::JsonText::Read(text, value);
  return value;
}

long ResidentKiB() { return static_cast<long>(velmora::test::ResidentKiB()); }

// One side of a chat, with its own session stand-in and clock.
struct Node {
  explicit Node(const std::string& nid)
      : delegate(std::make_shared<FakeChatDelegate>(nid, [this] { return clock->Now(); })) {}
  ~Node() { manager->Terminate(); }
  std::string Status(const std::string& peer) {
    delegate->Flush();
    return manager->GetStatus(peer);
  }
  bool WaitStatus(const std::string& peer, const std::string& status) {
    return WaitUntil([&] { return manager->GetStatus(peer) == status; }, kPatience);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeChatDelegate> delegate;
  std::shared_ptr<ChatManagerImpl> manager = ChatManagerImpl::Create(clock);
};

// A loopback TLS channel, both ends ended after the test.
class LoopbackChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get();
    SSL::Initialize();
    pair_ = Net::Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
    ASSERT_TRUE(pair_.server && pair_.client);
  }
  void TearDown() override {
    pair_.client->Terminate();
    pair_.server->Terminate();
  }

  Net::Testing::TransportPair pair_;
};

class ChatChannelTest : public LoopbackChannelTest {
 protected:
  void SetUp() override {
    LoopbackChannelTest::SetUp();
    if (HasFatalFailure()) return;
    a_.delegate->SetNodeStatus("20", "onl");
    b_.delegate->SetNodeStatus("10", "onl");
    ASSERT_TRUE(a_.manager->Launch(a_.delegate));
    ASSERT_TRUE(b_.manager->Launch(b_.delegate));
  }

  // Node 10 takes the server end over; the test is node 20 on the client
  // end and completes the handshake by hand.
  void TakeOverAgainstRawPeer(bool handshake) {
    if (handshake) {
      Handshake("20", pair_);
    } else {
      ASSERT_TRUE(a_.manager->Channel_HasEstablished("20", pair_.server));
    }
  }
  void Handshake(const std::string& nid, const Net::Testing::TransportPair& pair) {
    ASSERT_TRUE(a_.manager->Channel_HasEstablished(nid, pair.server));
    const Frame hello = ReadFrame(pair.client);
    ASSERT_TRUE(hello.ok);
    Json::Value answer;
    answer["cmd"] = "chat_hello";
    answer["tag"] = hello.Message()["tag"];
    answer["err"] = "OK";
    SendMessage(pair.client, answer);
    SendMessage(pair.client, Parse(R"({"cmd":"chat_hello","tag":"t1","proto":1})"));
    const Frame ours = ReadFrame(pair.client);
    ASSERT_TRUE(ours.ok);
    ASSERT_EQ(ours.Message()["err"], "OK");
    ASSERT_TRUE(a_.WaitStatus(nid, "ready"));
  }

  Node a_{"10"};
  Node b_{"20"};
};

TEST_F(ChatChannelTest, TwoNodesShakeHandsAndExchangeMessagesAndTheirDeliveryStatus) {
  EXPECT_FALSE(a_.manager->Gui_SendMsg("20", "m0", "written before the channel"));
  ASSERT_TRUE(a_.manager->Channel_HasEstablished("20", pair_.server));
  ASSERT_TRUE(b_.manager->Channel_HasEstablished("10", pair_.client));
  ASSERT_TRUE(a_.WaitStatus("20", "ready"));
  ASSERT_TRUE(b_.WaitStatus("10", "ready"));

  // The pending message went out after the handshake and came back "recv".
  EXPECT_TRUE(a_.manager->Gui_SendMsg("20", "m1", "hello there"));
  ASSERT_TRUE(WaitUntil([&] { return b_.delegate->Messages("10").size() == 2; }, kPatience));
  const std::vector<Json::Value> received = b_.delegate->Messages("10");
  EXPECT_EQ(received[0]["id"], "m0");
  EXPECT_EQ(received[1]["text"], "hello there");
  EXPECT_FALSE(received[1]["mine"].asBool());
  EXPECT_EQ(received[1]["st"], "recv");
  auto status_of = [&](const std::string& mid) {
    std::string status;
    Json::Value history;
    a_.manager->Gui_GetChatHistory("20", status, history);
    for (const Json::Value& message : history) {
      if (message["id"] == mid) return message.get("st", "").asString();
    }
    return std::string();
  };
  ASSERT_TRUE(WaitUntil([&] { return status_of("m0") == "recv" && status_of("m1") == "recv"; }, kPatience));

  // The reader's "seen" reaches the writer.
  EXPECT_TRUE(b_.manager->Gui_AckMsg("10", "m1", "seen"));
  ASSERT_TRUE(WaitUntil([&] { return status_of("m1") == "seen"; }, kPatience));
  EXPECT_TRUE(b_.manager->Gui_AckMsg("10", "unknown", "seen"));
}

TEST_F(ChatChannelTest, ChatTextIsNeverLoggedAboveDebug) {
  LogCapture::Get().Clear();
  ASSERT_TRUE(a_.manager->Channel_HasEstablished("20", pair_.server));
  ASSERT_TRUE(b_.manager->Channel_HasEstablished("10", pair_.client));
  ASSERT_TRUE(a_.WaitStatus("20", "ready"));
  ASSERT_TRUE(a_.manager->Gui_SendMsg("20", "m1", "words-only-the-reader-sees"));
  ASSERT_TRUE(WaitUntil([&] { return b_.delegate->Messages("10").size() == 1; }, kPatience));
  for (const LogCapture::Line& line : LogCapture::Get().Lines()) {
    if (line.text.find("words-only-the-reader-sees") != std::string::npos) {
      EXPECT_GE(line.level, Core::Logging::kDebug) << line.text;
    }
  }
}

TEST_F(ChatChannelTest, HelloRequestCarriesProtocolOneAndAnEmptySupportedList) {
  TakeOverAgainstRawPeer(false);
  const Frame hello = ReadFrame(pair_.client);
  ASSERT_TRUE(hello.ok);
  EXPECT_EQ(hello.type, 8u);
  const Json::Value message = hello.Message();
  EXPECT_EQ(message["cmd"], "chat_hello");
  EXPECT_EQ(message["proto"], 1);
  EXPECT_EQ(message["supported"], Json::Value(Json::arrayValue));
  EXPECT_EQ(message["tag"].asString().rfind("10-20-", 0), 0u);
  EXPECT_EQ(message["tag"].asString().back(), '1');
  EXPECT_EQ(hello.body, std::string(1, '\0') + Core::JsonText::WriteCompact(message) + std::string("\n\0", 2));
  EXPECT_EQ(a_.Status("20"), "handshake");
}

TEST_F(ChatChannelTest, HelloRequestsAreAnsweredByTheProtocolTheyOffer) {
  struct Case {
    const char* request;
    const char* err;
    Json::Value tag;  // as the answer must carry it; null: no tag
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"chat_hello","tag":"x1","proto":1})", "OK", "x1"},
      {R"({"cmd":"chat_hello","tag":7,"proto":1.0})", "OK", 7},
      {R"({"cmd":"chat_hello","tag":{"a":1},"proto":[2,1]})", "OK", Parse(R"({"a":1})")},
      {R"({"cmd":"chat_hello","proto":[2,"one",1]})", "not_supported", Json::Value()},
      {R"({"cmd":"chat_hello","tag":"x5"})", "not_supported", "x5"},
      {R"({"cmd":"chat_hello","tag":"x6","proto":"1"})", "not_supported", "x6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto pair = Net::Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
    ASSERT_TRUE(pair.server && pair.client);
    ASSERT_TRUE(a_.manager->Channel_HasEstablished("20", pair.server));
    ASSERT_TRUE(ReadFrame(pair.client).ok);  // its own hello request
    SendMessage(pair.client, Parse(c.request));
    const Frame answer = ReadFrame(pair.client);
    ASSERT_TRUE(answer.ok);
    const Json::Value message = answer.Message();
    EXPECT_EQ(message["err"], c.err);
    EXPECT_EQ(message.isMember("tag"), !c.tag.isNull());
    if (!c.tag.isNull()) {
      EXPECT_EQ(message["tag"], c.tag);
    }
    // A refused peer leaves the channel attached and unread: the chat shows
    // why until another channel comes.
    pair.client->Terminate();
    EXPECT_TRUE(a_.WaitStatus("20", std::string(c.err) == "OK" ? "idle" : "wrong_proto"));
    pair.server->Terminate();
  }
}

TEST_F(ChatChannelTest, FourGigabyteDeclaredSizeBreaksTheChannelWithoutAllocatingIt) {
  LogCapture::Get().Clear();
  TakeOverAgainstRawPeer(true);
  const long before = ResidentKiB();
  SendBytes(pair_.client, Header(8, 0xFFFFFFFFu));
  EXPECT_FALSE(ReadFrame(pair_.client).ok);  // the chat end closed the channel
  ASSERT_TRUE(a_.WaitStatus("20", "idle"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "over the bound"));
  EXPECT_LT(ResidentKiB() - before, 64 * 1024);
  EXPECT_FALSE(pair_.server->IsOpen());
}

TEST_F(ChatChannelTest, OversizedFrameOfAnotherTypeBreaksTheChannelToo) {
  TakeOverAgainstRawPeer(true);
  SendBytes(pair_.client, Header(3, ChatFrame::kMaxBodySize + 1));
  EXPECT_FALSE(ReadFrame(pair_.client).ok);
  EXPECT_TRUE(a_.WaitStatus("20", "idle"));
}

TEST_F(ChatChannelTest, FramesOfOtherTypesAndUnreadableBodiesAreSkipped) {
  TakeOverAgainstRawPeer(true);
  SendBytes(pair_.client, Header(3, 5) + "abcde");                      // another type
  SendBytes(pair_.client, Header(8, 1) + std::string(1, '\0'));        // no JSON at all
  SendBytes(pair_.client, Header(8, 4) + std::string("\x01{}\n", 4));  // another data type
  SendMessage(pair_.client, Parse(R"([1,2])"));                        // not an object
  SendMessage(pair_.client, Parse(R"({"cmd":"chat_what"})"));
  SendMessage(pair_.client, Parse(R"({"cmd":"chat_msg","mid":["m"],"body":{"text":"x"}})"));
  SendMessage(pair_.client, Parse(R"({"cmd":"chat_msg","mid":"m1","body":{"text":"after all that"}})"));
  const Frame ack = ReadFrame(pair_.client);
  ASSERT_TRUE(ack.ok);
  EXPECT_EQ(ack.Message()["cmd"], "chat_ack");
  EXPECT_EQ(ack.Message()["mid"], "m1");
  EXPECT_EQ(ack.Message()["st"], "recv");
  EXPECT_EQ(a_.Status("20"), "ready");
}

TEST_F(ChatChannelTest, RepeatedMessageIsNeitherStoredNorAcknowledgedAgain) {
  TakeOverAgainstRawPeer(true);
  const Json::Value message = Parse(R"({"cmd":"chat_msg","mid":"m1","body":{"text":"once"}})");
  SendMessage(pair_.client, message);
  SendMessage(pair_.client, message);
  SendMessage(pair_.client, Parse(R"({"cmd":"chat_ack","mid":"nobody","st":"seen"})"));
  SendMessage(pair_.client, Parse(R"({"cmd":"chat_msg","mid":"m2","body":{"text":"fence"}})"));
  const Frame first = ReadFrame(pair_.client);
  const Frame second = ReadFrame(pair_.client);
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(first.Message()["mid"], "m1");
  EXPECT_EQ(second.Message()["mid"], "m2");
  // The fence is reported just after its acknowledgement went out.
  EXPECT_TRUE(WaitUntil([&] { return a_.delegate->Messages("20").size() >= 2; }, kPatience));
  EXPECT_EQ(a_.delegate->Messages("20").size(), 2u);
}

TEST_F(ChatChannelTest, FrameWithAnEmptyBodyBreaksTheChannel) {
  TakeOverAgainstRawPeer(true);
  SendBytes(pair_.client, Header(8, 0));
  EXPECT_TRUE(a_.WaitStatus("20", "idle"));
  EXPECT_FALSE(a_.manager->Gui_SendMsg("20", "m1", "no channel"));
}

// Nobody asked for these chats: a chat whose last message is at most a
// minute old when the check runs (3 s after the break) is restored, an
// older one is not.
TEST_F(ChatChannelTest, OnlyARecentChatIsRestoredAfterItsChannelBreaks) {
  struct Case {
    const char* nid;
    int quiet_seconds;  // between the last message and the break
    size_t requests;
  };
  for (const Case& c : {Case{"21", 57, 1}, Case{"22", 58, 0}}) {
    SCOPED_TRACE(c.nid);
    a_.delegate->SetNodeStatus(c.nid, "onl");
    auto pair = Net::Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
    ASSERT_TRUE(pair.server && pair.client);
    Handshake(c.nid, pair);
    SendMessage(pair.client, Parse(R"({"cmd":"chat_msg","mid":"m1","body":{"text":"hi"}})"));
    ASSERT_TRUE(ReadFrame(pair.client).ok);  // its acknowledgement
    a_.clock->Advance(c.quiet_seconds * 1000);
    pair.client->Terminate();
    ASSERT_TRUE(a_.WaitStatus(c.nid, "idle"));
    // The break shows its status before it asks for the check: moving the
    // time before the check waits would leave it 3 s ahead for good.
    ASSERT_TRUE(WaitUntil([&] { return a_.clock->Pending().count(3000) != 0; }, kPatience));
    const size_t before = a_.delegate->Requests().size();
    a_.clock->Advance(3000 + 15000);  // the check, then the new attempt
    EXPECT_EQ(a_.delegate->Requests().size() - before, c.requests);
    pair.server->Terminate();
  }
}

// The session stand-in runs `first_ask` in the first node status ask made
// once armed, before it answers.
class AskingDelegate : public FakeChatDelegate {
 public:
  AskingDelegate(std::function<void()> first_ask, std::function<int64_t()> now)
      : FakeChatDelegate("10", std::move(now)), first_ask_(std::move(first_ask)) {}
  std::string ChatWantsNodeStatus(const std::string& node_id) override {
    if (armed.exchange(false)) first_ask_();
    return FakeChatDelegate::ChatWantsNodeStatus(node_id);
  }
  std::atomic<bool> armed = false;

 private:
  const std::function<void()> first_ask_;
};

// Holds an ask up until released (or a test that failed gave up on it);
// apart from the session, so that the test can let the ask go on once the
// session's owner has let go of it.
struct AskGate {
  void Pass() {
    entered.set_value();
    passed = released.wait_for(3 * kPatience) == std::future_status::ready;
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> passed = false;
};

// A channel that breaks on its own reports on its receive loop, and it is no
// longer the chat's then, so the stop does not wait for it by ending it. The
// report here asks for the status of a node the session does not know.
class ChatStopTest : public LoopbackChannelTest {
 protected:
  // The delegate is made apart from its count, so that its memory goes
  // when it does.
  void Launch(std::function<void()> first_ask, std::chrono::milliseconds stop_wait) {
    delegate_.reset(new AskingDelegate(std::move(first_ask), [clock = clock_] { return clock->Now(); }));
    manager_ = ChatManagerImpl::Create(clock_, chat::History::kDefaultLimit, stop_wait);
    ASSERT_TRUE(manager_->Launch(delegate_));
  }
  // The peer ends a channel the chat has read from.
  void BreakChannel() {
    ASSERT_TRUE(manager_->Channel_HasEstablished("30", pair_.server));
    ASSERT_TRUE(ReadFrame(pair_.client).ok);  // its hello
    delegate_->armed = true;
    pair_.client->Terminate();
  }
  // The broken channel's report waits at the gate returned; none when it
  // did not come.
  std::shared_ptr<AskGate> HoldABrokenChannelsReport(std::chrono::milliseconds stop_wait) {
    auto gate = std::make_shared<AskGate>();
    Launch([gate] { gate->Pass(); }, stop_wait);
    if (HasFatalFailure()) return nullptr;
    BreakChannel();
    if (HasFatalFailure() || gate->entered.get_future().wait_for(kPatience) != std::future_status::ready) {
      return nullptr;
    }
    LogCapture::Get().Clear();
    return gate;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AskingDelegate> delegate_;
  std::shared_ptr<ChatManagerImpl> manager_;
};

// The stop gives up on the report, and the session's owner may destroy it
// once the stop returns: the report keeps it until done.
TEST_F(ChatStopTest, AReportOfABrokenChannelPastTheStopKeepsItsDelegateUntilDone) {
  const std::shared_ptr<AskGate> gate = HoldABrokenChannelsReport(std::chrono::milliseconds(50));
  ASSERT_TRUE(gate);
  manager_->Terminate();
  EXPECT_TRUE(LogCapture::Get().Contains("Terminate", "still under way"));
  const std::weak_ptr<AskingDelegate> delegate_held = std::exchange(delegate_, nullptr);
  EXPECT_FALSE(delegate_held.expired()) << "the report under way holds it";
  gate->release.set_value();
  EXPECT_TRUE(WaitUntil([&] { return delegate_held.expired(); }, kPatience));
}

TEST_F(ChatStopTest, TheStopWaitsForAReportUnderWayWithinItsBound) {
  const std::shared_ptr<AskGate> gate = HoldABrokenChannelsReport(std::chrono::seconds(60));
  ASSERT_TRUE(gate);
  auto stopped = std::async(std::launch::async, [this] { manager_->Terminate(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate->release.set_value();
  stopped.get();
  EXPECT_TRUE(gate->passed);
  EXPECT_FALSE(LogCapture::Get().Contains("Terminate", "still under way"));
}

// A stop from inside a report, on that channel's loop, cannot wait for the
// report it is part of.
TEST_F(ChatStopTest, AStopInsideAReportDoesNotWaitForThatReport) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  Launch(
      [this, stopped] {
        manager_->Terminate();
        *stopped = true;
      },
      std::chrono::seconds(60));
  LogCapture::Get().Clear();
  BreakChannel();
  EXPECT_TRUE(WaitUntil([&] { return stopped->load(); }, kPatience));
  EXPECT_FALSE(LogCapture::Get().Contains("Terminate", "still under way"));
}

}  // namespace
}  // namespace tarvo
