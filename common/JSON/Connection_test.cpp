// Two framed connections, "Daemon" and "Control", over a real TLS connection
// on loopback (the anonymous suite of the local link), each with its owner's
// work loop; and one connection in front of a raw transport that plays a
// broken or hostile peer.
#include "common/JSON/Connection.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <limits>
#include <thread>

#include "common/Core/Semaphore.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Codec.h"
#include "common/JSON/Frame.h"
#include "common/JSON/Helpers.h"
#include "common/JSON/testing/Deflate.h"
#include "common/JSON/testing/EventQueue.h"
#include "common/JSON/testing/FromText.h"
#include "common/Net/SSLContext.h"
#include "common/Net/testing/LoopbackPair.h"
#include "platform/crt/Errno.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"

namespace tarvo::JSON {
namespace {

using Bytes = std::vector<uint8_t>;
using velmora::test::LogCapture;
using Testing::Event;
using Testing::EventQueue;

constexpr uint64_t kWaitMs = EventQueue::kWaitMs;

using Testing::FromText;

Bytes RawFrame(uint8_t type, const Bytes& body) {
  Bytes frame(Frame::kHeadSize);
  Frame::WriteLength(static_cast<uint32_t>(body.size() + 1), frame.data());
  frame[Frame::kLengthSize] = type;
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

using Testing::Deflate;

// Keep-alive frames reach no handler; the log is their only sign.
bool WaitForLog(const std::string& function, const std::string& text) {
  return LogCapture::Get().WaitForLine(function, text, std::chrono::milliseconds(kWaitMs));
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    SSL::Initialize();
    daemon_loop_ = Core::WorkLoop::Create("daemon-owner");
    daemon_loop_->Launch();
    control_loop_ = Core::WorkLoop::Create("control-owner");
    control_loop_->Launch();
    pair_ = Net::Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
    ASSERT_TRUE(pair_.server && pair_.client);
  }

  void TearDown() override {
    if (daemon_) daemon_->Close();
    if (control_) control_->Close();
    if (pair_.client) pair_.client->Terminate();
    if (pair_.server) pair_.server->Terminate();
    daemon_loop_->Terminate(true);
    control_loop_->Terminate(true);
  }

  void StartDaemon(const Connection::PeerBounds& bounds = {}) {
    daemon_ = Connection::Create(pair_.client, "Daemon", "d");
    daemon_->Bound(bounds);
    ASSERT_TRUE(daemon_->Launch(daemon_events_.Requests(), daemon_events_.Failures(), daemon_loop_));
  }

  // Control records every request and answers it with each text of its
  // "answers" member in turn, the answer number in "n".
  void StartControl() {
    control_ = Connection::Create(pair_.server, "Control", "c");
    auto answering = [this](const std::string& cmd, const std::string& tag, const Json::Value& packet) {
      control_events_.Push({Event::kRequest, packet, cmd, 0});
      int number = 0;
      for (const Json::Value& err : packet["answers"]) {
        Json::Value payload;
        payload["n"] = number++;
        control_->Respond(cmd, tag, err.asString(), payload);
      }
    };
    ASSERT_TRUE(control_->Launch(answering, control_events_.Failures(), control_loop_));
  }

  // Writes bytes as the peer, bypassing any framing.
  void SendRaw(const Bytes& bytes) {
    int error = -1;
    ASSERT_EQ(pair_.server->Send(bytes.data(), bytes.size(), &error), static_cast<int>(bytes.size()));
    ASSERT_EQ(error, 0);
  }

  Net::Testing::TransportPair pair_;
  std::shared_ptr<Core::WorkLoop> daemon_loop_;
  std::shared_ptr<Core::WorkLoop> control_loop_;
  std::shared_ptr<Connection> daemon_;
  std::shared_ptr<Connection> control_;
  EventQueue daemon_events_;
  EventQueue control_events_;
};

TEST_F(ConnectionTest, TaggedRequestGetsAcknowledgementsThenItsAnswer) {
  StartDaemon();
  StartControl();
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool with_ack_handler;
    std::vector<std::pair<Event::Kind, std::string>> expected;  // kind and "err"
  } cases[] = {
      {"ACK then OK", {"ACK", "OK"}, true, {{Event::kAck, "ACK"}, {Event::kResponse, "OK"}}},
      {"OK in any case", {"oK"}, true, {{Event::kResponse, "oK"}}},
      {"two ACKs", {"ACK", "ACK", "ok"}, true, {{Event::kAck, "ACK"}, {Event::kAck, "ACK"}, {Event::kResponse, "ok"}}},
      {"error text", {"BAD_PASSWORD"}, true, {{Event::kError, "BAD_PASSWORD"}}},
      // Only the exact upper-case text acknowledges.
      {"lower-case ack", {"ack"}, true, {{Event::kError, "ack"}}},
      // A request without acknowledgement handler takes an ACK as its failure.
      {"ACK without handler", {"ACK"}, false, {{Event::kError, "ACK"}}},
  };
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Json::Value request;
    request["cmd"] = "connect_remote_dev";
    for (const std::string& answer : test.answers) request["answers"].append(answer);
    if (test.with_ack_handler) {
      daemon_->SendRequest(request, daemon_events_.Acks(), daemon_events_.Responses(), daemon_events_.Errors());
    } else {
      daemon_->SendRequest(request, daemon_events_.Responses(), daemon_events_.Errors());
    }
    const std::string tag = std::string("d").append(std::to_string(index++));
    const Event seen = control_events_.Next();
    EXPECT_EQ(seen.text, "connect_remote_dev");
    EXPECT_EQ(seen.packet["tag"], tag);
    for (const auto& [kind, err] : test.expected) {
      const Event event = daemon_events_.Next();
      EXPECT_EQ(event.kind, kind);
      EXPECT_EQ(event.packet["err"], err);
      EXPECT_EQ(event.packet["tag"], tag);
      if (kind == Event::kError) {
        EXPECT_EQ(event.text, err);
      }
    }
  }
  EXPECT_TRUE(daemon_events_.Empty());
  EXPECT_TRUE(LogCapture::Get().Contains("JSON:[connect_remote_dev]:Control", "Got request from Control {d0}"));
  EXPECT_TRUE(LogCapture::Get().Contains("JSON:[connect_remote_dev]:Daemon", "Got response from Daemon {d0} with 'OK'"));
}

TEST_F(ConnectionTest, PacketLogsMaskSecretsButHandlersGetThem) {
  StartDaemon();
  StartControl();
  const Json::Value request = FromText(
      R"({"cmd":"login","password":"hunter2","auth":{"user":"ann","passwd":"swordfish"},)"
      R"("peers":[{"symmetric_key":"0xfeed"}],"answers":["OK"]})");
  daemon_->SendRequest(request, daemon_events_.Responses(), daemon_events_.Errors());
  const Event seen = control_events_.Next();
  EXPECT_EQ(seen.packet["password"], "hunter2");
  EXPECT_EQ(seen.packet["peers"][0]["symmetric_key"], "0xfeed");
  EXPECT_EQ(daemon_events_.Next().kind, Event::kResponse);

  LogCapture& log = LogCapture::Get();
  EXPECT_TRUE(log.Contains("JSON:[login]:Daemon", "Sending to Daemon {d0}: {"));
  EXPECT_TRUE(log.Contains("JSON:[login]:Control", "Got request from Control {d0}: {"));
  EXPECT_TRUE(log.Contains("JSON:[login]:Control", "Responding Control {d0} with 'OK': {"));
  EXPECT_TRUE(log.Contains("JSON:[login]:Control", "*****"));
  EXPECT_EQ(log.Count("hunter2"), 0u);
  EXPECT_EQ(log.Count("swordfish"), 0u);
  EXPECT_EQ(log.Count("0xfeed"), 0u);
}

TEST_F(ConnectionTest, UnmatchedAnswersAndUntaggedPacketsAreRequests) {
  StartDaemon();
  StartControl();
  ASSERT_TRUE(control_->Send(FromText(R"({"cmd":"conn_tcp","tag":"x9","err":"OK"})")));
  Event event = daemon_events_.Next();
  EXPECT_EQ(event.kind, Event::kRequest);
  EXPECT_EQ(event.text, "conn_tcp");
  EXPECT_EQ(event.packet["tag"], "x9");

  ASSERT_TRUE(control_->Send(FromText(R"({"cmd":"banner"})")));
  event = daemon_events_.Next();
  EXPECT_EQ(event.text, "banner");
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Restore", "Tag is empty"));
}

TEST_F(ConnectionTest, SecondRequestWithTheSameTagIsNotSent) {
  StartDaemon();
  StartControl();
  const Json::Value request = FromText(R"({"cmd":"first","tag":"same"})");
  daemon_->SendRequest(request, daemon_events_.Responses(), daemon_events_.Errors());
  daemon_->SendRequest(request, daemon_events_.Responses(), daemon_events_.Errors());
  daemon_->SendRequest(FromText(R"({"cmd":"second"})"), nullptr, nullptr);
  EXPECT_EQ(control_events_.Next().text, "first");
  EXPECT_EQ(control_events_.Next().text, "second");
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Store", "Request with tag 'same' is already stored"));
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Perform", "request storing failed."));
}

// A peer that stops answering costs a bounded link at most its bound of
// stored requests: answers give their room back, and the request past the
// bound is not sent but fails the link.
TEST_F(ConnectionTest, APeerThatLeavesRequestsUnansweredFailsTheLinkAtItsBound) {
  constexpr size_t kBound = 16;
  StartDaemon({.unanswered = kBound});
  StartControl();
  // The other side sets no bound: however many it leaves unanswered, its
  // link stays.
  for (size_t sent = 0; sent < 2 * kBound; ++sent) {
    control_->SendRequest(FromText(R"({"cmd":"unbounded"})"), control_events_.Responses(), control_events_.Errors());
  }
  for (size_t received = 0; received < 2 * kBound; ++received) {
    ASSERT_EQ(daemon_events_.Next().kind, Event::kRequest);
  }
  const auto send = [this](const char* text) {
    daemon_->SendRequest(FromText(text), daemon_events_.Responses(), daemon_events_.Errors());
  };
  for (size_t stored = 1; stored < kBound; ++stored) send(R"({"cmd":"silent"})");
  constexpr int kAnswered = 3;
  for (int round = 0; round < kAnswered; ++round) {
    send(R"({"cmd":"answered","answers":["OK"]})");
    ASSERT_EQ(daemon_events_.Next().kind, Event::kResponse);
  }
  send(R"({"cmd":"silent"})");
  EXPECT_TRUE(daemon_events_.Empty());
  send(R"({"cmd":"past"})");

  const Event failure = daemon_events_.Next();
  EXPECT_EQ(failure.kind, Event::kFailure);
  EXPECT_EQ(failure.code, platform::crt::kENOBUFS);
  EXPECT_EQ(failure.text, "no buffer space");
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Store",
                                         "The peer left 16 requests unanswered: failing the link."));
  for (size_t received = 0; received < kBound + kAnswered; ++received) {
    ASSERT_EQ(control_events_.Next().kind, Event::kRequest);
  }
  // The link is in order: what comes after the requests is its end.
  daemon_->Close();
  const Event end = control_events_.Next();
  EXPECT_EQ(end.kind, Event::kFailure);
}

// A bounded link queues what it sends: a peer that reads nothing holds
// neither the sender's thread nor more than the bound of bytes, and the
// frame past the bound fails the link. The raw peer here reads nothing.
TEST_F(ConnectionTest, APeerThatReadsNothingFailsABoundedLinkAndHoldsNoSender) {
  constexpr size_t kQueuedBytes = 1u << 20;
  StartDaemon({.queued_bytes = kQueuedBytes});
  Json::Value big;
  big["cmd"] = "big";
  // Random bytes as text: the frame's compression keeps their size.
  std::string text(32 * 1024, 'a');
  uint32_t state = 1;
  for (char& c : text) c = static_cast<char>('a' + (state = state * 1103515245 + 12345) % 26);
  big["text"] = text;
  // Far more than the bound and every socket buffer between the two.
  constexpr int kFrames = 1000;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int frame = 0; frame < kFrames && daemon_->Send(big); ++frame) ++sent;
  });
  const Event failure = daemon_events_.Next();
  EXPECT_EQ(failure.kind, Event::kFailure);
  EXPECT_EQ(failure.code, platform::crt::kENOBUFS);
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Queue", "bytes sent: failing the link."));
  // Only a sender that never waited for the peer gets to the bound; its
  // Send there was refused. (Without the queue it would still wait in the
  // socket: the peer's end goes first so that it comes back either way.)
  pair_.server->Terminate();
  sender.join();
  EXPECT_LT(sent.load(), kFrames);
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Send", "Send failed"));
}

// A bounded link reads its peer's bodies at most its bound ahead of its
// owner: a peer that floods a busy owner waits in its own send buffer, and
// every body still arrives, in order, once the owner catches up.
TEST_F(ConnectionTest, ABoundedLinkReadsAtMostItsBoundAheadOfItsOwner) {
  constexpr size_t kAhead = 16 * 1024;
  StartDaemon({.unhandled_bytes = kAhead});
  StartControl();
  Core::Semaphore owner_free;
  ASSERT_TRUE(daemon_loop_->Post([&owner_free] { owner_free.Wait(); }));
  // Each body a little over 1 KiB, under the size that is sent compressed.
  constexpr int kRequests = 400;
  constexpr size_t kSent = kRequests * 1024;
  std::thread sender([this] {
    Json::Value request;
    request["cmd"] = "flood";
    request["text"] = std::string(1024, 'x');
    for (int n = 0; n < kRequests; ++n) {
      request["n"] = n;
      control_->Send(request);
    }
  });
  // What the busy owner's link read settles.
  uint64_t read = 0, written = 0, before = 0;
  for (int look = 0; look < 100 && (read == 0 || read != before); ++look) {
    before = read;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair_.client->GetTraffic(read, written);
  }
  EXPECT_LT(read, kSent / 4) << "read " << read << " of " << kSent << " bytes sent";
  owner_free.Post();
  for (int n = 0; n < kRequests; ++n) {
    const Event event = daemon_events_.Next();
    ASSERT_EQ(event.kind, Event::kRequest);
    EXPECT_EQ(event.packet["n"].asInt(), n);
  }
  sender.join();
}

TEST_F(ConnectionTest, CloseFailsStoredRequestsBeforeItReturns) {
  StartDaemon();
  StartControl();
  std::vector<std::pair<std::string, Json::Value>> failures;  // filled on this thread by Close
  for (const char* cmd : {"one", "two"}) {
    Json::Value request;
    request["cmd"] = cmd;
    daemon_->SendRequest(request, daemon_events_.Responses(), [&failures, cmd](const std::string& error, const Json::Value& answer) {
      failures.emplace_back(std::string(cmd) + ":" + error, answer);
    });
  }
  control_events_.Next();
  control_events_.Next();

  daemon_->Close();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].first, "one:transport is dead");
  EXPECT_EQ(failures[1].first, "two:transport is dead");
  EXPECT_EQ(failures[0].second, Json::Value(Json::objectValue));

  EXPECT_FALSE(daemon_->Send(FromText(R"({"cmd":"late"})")));
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Send", "Aloha! Transport is dead."));
  daemon_->SendRequest(FromText(R"({"cmd":"late"})"), daemon_events_.Responses(), daemon_events_.Errors());
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Perform", "No more requests: transport is offline."));
  // The peer sees the link go; nothing reached the closed side's handlers.
  EXPECT_EQ(control_events_.Next().kind, Event::kFailure);
  EXPECT_TRUE(daemon_events_.Empty());
}

TEST_F(ConnectionTest, MissingPongFailsTheLinkWith138) {
  StartDaemon();  // the raw peer reads nothing, so no pong ever comes
  const uint64_t start = Core::Tools::SteadyClockNow();
  daemon_->SetPingInterval(1, true);
  const Event event = daemon_events_.Next();
  EXPECT_EQ(event.kind, Event::kFailure);
  EXPECT_EQ(event.code, platform::crt::kETIMEDOUT);
  EXPECT_EQ(event.text, "timed out") << "in the words of the run time's number, not of the host's";
  // Three intervals after the first ping, which goes out at once.
  EXPECT_GE(Core::Tools::SteadyClockNow() - start, 2900u);
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Fail", "Transport was marked as inactive. Notifying owner..."));
}

TEST_F(ConnectionTest, PeerAnswersPings) {
  StartDaemon();
  StartControl();
  daemon_->SetPingInterval(1, true);
  EXPECT_TRUE(WaitForLog("JSON::ConnectionImpl::OnRecv", "Got ping, sending pong."));
  EXPECT_TRUE(WaitForLog("JSON::ConnectionImpl::OnRecv", "Got pong."));
  daemon_->SetPingInterval(0, false);
  EXPECT_TRUE(daemon_events_.Empty());
}

// The account server chooses the interval. One too long to count in
// milliseconds (or its pong's three intervals) stands for "seldom": the
// first ping goes out, and neither a next one nor the pong's deadline comes
// at once as a count that wrapped would make it.
TEST_F(ConnectionTest, AnIntervalTooLongToCountPingsOnceAndNeverFailsTheLink) {
  StartDaemon();  // the raw peer reads nothing, so no pong ever comes
  for (const int64_t seconds : {int64_t{1} << 61, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(seconds);
    LogCapture::Get().Clear();
    daemon_->SetPingInterval(seconds, true);
    ASSERT_TRUE(LogCapture::Get().WaitForCount("Sending ping.", 1, std::chrono::milliseconds(kWaitMs)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(LogCapture::Get().Count("Sending ping."), 1u);
    EXPECT_TRUE(daemon_events_.Empty());
    daemon_->SetPingInterval(0, false);
  }
}

// Without a work loop the failure handler runs on the transport's receive
// loop; an owner that closes and drops the connection there must be safe.
TEST_F(ConnectionTest, OwnerMayCloseAndDropTheConnectionInItsFailureHandler) {
  auto connection = Connection::Create(pair_.client, "Daemon", "d");
  const std::weak_ptr<Connection> watcher = connection;
  Core::Semaphore closed;
  std::shared_ptr<Connection> holder = connection;
  ASSERT_TRUE(connection->Launch(
      nullptr,
      [&holder, &closed](const boost::system::error_code&) {
        holder->Close();
        holder.reset();
        closed.Post();
      },
      nullptr));
  connection.reset();
  pair_.server->Terminate();
  ASSERT_TRUE(closed.TimedWait(kWaitMs));
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return watcher.expired(); }, std::chrono::milliseconds(kWaitMs)));
}

TEST_F(ConnectionTest, NothingIsSentBeforeLaunch) {
  daemon_ = Connection::Create(pair_.client, "Daemon", "d");
  EXPECT_FALSE(daemon_->Send(FromText(R"({"cmd":"early"})")));
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Send", "Aloha! Transport is dead."));
  auto orphan = Connection::Create(nullptr, "Daemon", "d");
  EXPECT_FALSE(orphan->Launch(nullptr, nullptr, nullptr));
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Startup", "No Transport"));
}

// A large packet goes back to the receive loop to be freed once handled:
// several in a row each reach the owner whole.
TEST_F(ConnectionTest, LargeBodiesArriveWhole) {
  StartDaemon();
  StartControl();
  std::vector<Json::Value> requests;
  for (int round = 1; round <= 3; ++round) {
    Json::Value request;
    request["cmd"] = "devices";
    std::string text;
    for (int index = 0; text.size() < 65536; ++index) text += std::to_string(index * 7919 * round) + ",";
    request["list"] = text;
    requests.push_back(request);
    ASSERT_TRUE(daemon_->Send(request));
  }
  for (const Json::Value& request : requests) EXPECT_EQ(control_events_.Next().packet, request);
}

// Each hostile input goes to a fresh connection; the link either fails with
// the given code or drops the frame and takes the next good one.
TEST_F(ConnectionTest, HostileFramesFailTheLinkOrAreDropped) {
  Bytes oversized(4);
  Frame::WriteLength(Limits::kMaxFrameLength + 1, oversized.data());
  const Bytes deep = [] {
    Bytes body(100000, 0x81);
    body.push_back(0x00);
    return body;
  }();
  const Bytes text_array = {'[', '1', ']'};
  const Bytes text_object = {'{', '"', 'c', 'm', 'd', '"', ':', '"', 't', '"', '}'};
  constexpr int kDropped = 0;
  struct Case {
    const char* name;
    Bytes bytes;
    int failure;  // kDropped: the frame is dropped and the link goes on
  } cases[] = {
      {"length over the bound", oversized, platform::crt::kEMSGSIZE},
      {"length of 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF}, platform::crt::kEMSGSIZE},
      {"zlib bomb", RawFrame(4, Deflate(Bytes(Limits::kMaxInflatedLength * 4, 0))), platform::crt::kEMSGSIZE},
      {"deep nesting", RawFrame(3, deep), platform::crt::kEMSGSIZE},
      {"not an object", RawFrame(3, {0x01}), kDropped},
      {"JSON text array", RawFrame(0, text_array), kDropped},
      {"broken CBOR", RawFrame(3, {0x62, 0x61}), kDropped},
      {"broken zlib", RawFrame(4, {0x78, 0x9C, 0x01}), kDropped},
      {"empty body", RawFrame(3, {}), kDropped},
      {"negative beyond 64 bits", RawFrame(3, {0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0}), kDropped},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TearDown();
    daemon_events_.Empty();
    SetUp();
    StartDaemon();
    SendRaw(test.bytes);
    if (test.failure == kDropped) {
      SendRaw(RawFrame(0, text_object));  // a good frame after the bad one
      const Event event = daemon_events_.Next();
      EXPECT_EQ(event.kind, Event::kRequest);
      EXPECT_EQ(event.text, "t");
    } else {
      const Event event = daemon_events_.Next();
      EXPECT_EQ(event.kind, Event::kFailure);
      EXPECT_EQ(event.code, test.failure);
    }
    EXPECT_TRUE(daemon_events_.Empty());
  }
}

TEST_F(ConnectionTest, TruncatedFrameFailsTheLinkWithTheReadError) {
  StartDaemon();
  Bytes truncated = RawFrame(3, Bytes(100, 0xF6));
  truncated.resize(20);
  SendRaw(truncated);
  pair_.server->Terminate();
  const Event event = daemon_events_.Next();
  EXPECT_EQ(event.kind, Event::kFailure);
  EXPECT_NE(event.code, 0);
  EXPECT_NE(event.code, platform::crt::kEMSGSIZE);
}

}  // namespace
}  // namespace tarvo::JSON
