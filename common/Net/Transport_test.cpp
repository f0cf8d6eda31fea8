// The byte transport over a real TLS connection on loopback (anonymous
// suite at both ends).
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Semaphore.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "platform/crt/Errno.h"
#include "testing/LogCapture.h"
#include "testing/ProcessFigures.h"
#include "testing/WaitUntil.h"

namespace tarvo::IO {
namespace {

using velmora::test::LogCapture;

constexpr uint64_t kWaitMs = 20000;

// One completed read, copied out of the transport's buffer.
struct ReadResult {
  std::string data;
  int error = -12345;
};

using velmora::test::ThreadCount;

class ReadWaiter {
 public:
  Transport::RecvCompletion Completion() {
    return [this](const uint8_t* data, size_t count, int error) {
      std::lock_guard guard(lock_);
      results_.push_back({std::string(reinterpret_cast<const char*>(data), count), error});
      done_.Post();
    };
  }
  // The next completed read; fails the test when none comes within
  // `wait_ms`.
  ReadResult Next(uint64_t wait_ms = kWaitMs) {
    EXPECT_TRUE(done_.TimedWait(wait_ms)) << "no read completed";
    std::lock_guard guard(lock_);
    if (results_.empty()) return {};
    ReadResult result = results_.front();
    results_.erase(results_.begin());
    return result;
  }

 private:
  std::mutex lock_;
  std::vector<ReadResult> results_;
  Core::Semaphore done_;
};

class TransportTest : public testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get();
    SSL::Initialize();
    pair_ = Net::Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
    ASSERT_TRUE(pair_.server && pair_.client);
  }
  void TearDown() override {
    if (pair_.client) pair_.client->Terminate();
    if (pair_.server) pair_.server->Terminate();
  }

  void SendFromServer(const std::string& text) {
    int error = -1;
    ASSERT_EQ(pair_.server->Send(text.data(), text.size(), &error), static_cast<int>(text.size()));
    ASSERT_EQ(error, 0);
  }

  Net::Testing::TransportPair pair_;
  ReadWaiter reads_;
};

TEST_F(TransportTest, ModesNameAndKindComeFromTheSocket) {
  EXPECT_EQ(pair_.server->GetMode(), 1);
  EXPECT_EQ(pair_.client->GetMode(), 2);
  EXPECT_EQ(pair_.client->GetName(), "client");
  EXPECT_EQ(pair_.client->GetKind(), Socket::kTLS);
  EXPECT_TRUE(pair_.client->IsOpen());
  EXPECT_EQ(pair_.server_seen_serial, 0);  // the anonymous peer has no certificate
}

TEST_F(TransportTest, AtMostReadReturnsWhatOneSocketReadGives) {
  SendFromServer("0123456789");
  ASSERT_TRUE(pair_.client->Recv(1000, reads_.Completion()));
  const ReadResult result = reads_.Next();
  EXPECT_EQ(result.error, 0);
  EXPECT_FALSE(result.data.empty());
  EXPECT_EQ(result.data, std::string("0123456789").substr(0, result.data.size()));
}

TEST_F(TransportTest, ExactReadsJoinSeveralWritesAndSplitOne) {
  SendFromServer("abc");
  SendFromServer("defgh");
  ASSERT_TRUE(pair_.client->RecvExact(6, reads_.Completion()));
  ASSERT_TRUE(pair_.client->RecvExact(0, reads_.Completion()));
  ASSERT_TRUE(pair_.client->RecvExact(2, reads_.Completion()));
  const ReadResult six = reads_.Next(), none = reads_.Next(), two = reads_.Next();
  EXPECT_EQ(six.data, "abcdef");
  EXPECT_EQ(six.error, 0);
  EXPECT_EQ(none.data, "");
  EXPECT_EQ(none.error, 0);
  EXPECT_EQ(two.data, "gh");
}

// The three records are in the client's socket before it reads: TLS takes
// them in one socket read, and the later reads must find them there rather
// than wait on a socket that stays quiet.
TEST_F(TransportTest, RecordsReadTogetherAreEachReadWithoutMoreComing) {
  for (const char* text : {"one", "two", "three"}) SendFromServer(text);
  for (size_t length : {3, 3, 5}) ASSERT_TRUE(pair_.client->RecvExact(length, reads_.Completion()));
  for (const char* text : {"one", "two", "three"}) {
    const ReadResult result = reads_.Next();
    EXPECT_EQ(result.data, text);
    EXPECT_EQ(result.error, 0);
  }
}

TEST_F(TransportTest, DelimiterReadsIncludeTheDelimiter) {
  SendFromServer("\nGET / HTTP/1.0\r\nHost: x\r\n\r\nrest|");
  ASSERT_TRUE(pair_.client->RecvUntil('\n', reads_.Completion()));
  ASSERT_TRUE(pair_.client->RecvUntilChars("\r\n\r\n", reads_.Completion()));
  ASSERT_TRUE(pair_.client->RecvUntilChars("", reads_.Completion()));
  ASSERT_TRUE(pair_.client->RecvUntil('|', reads_.Completion()));
  const ReadResult first = reads_.Next(), header = reads_.Next(), one = reads_.Next(), rest = reads_.Next();
  EXPECT_EQ(first.data, "\n");
  EXPECT_EQ(first.error, 0);
  EXPECT_EQ(header.data, "GET / HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_EQ(header.error, 0);
  EXPECT_EQ(one.data, "r");
  EXPECT_EQ(rest.data, "est|");
}

TEST_F(TransportTest, DelimiterMissingForOneMebibyteFailsWithBrokenPipe) {
  const std::string filler(Transport::kDelimitedReadLimit + 10, 'x');
  ASSERT_TRUE(pair_.server->Send(filler.data(), filler.size(), [](size_t, int) {}));
  ASSERT_TRUE(pair_.client->RecvUntilChars("\r\n", reads_.Completion()));
  // A delimited read takes a byte at a time, never one past the delimiter: a
  // mebibyte of them took over 20 s on a machine loaded past 30.
  const ReadResult result = reads_.Next(kWaitMs * 3);
  EXPECT_EQ(result.data.size(), Transport::kDelimitedReadLimit);
  EXPECT_EQ(result.error, platform::crt::kEPIPE);
}

TEST_F(TransportTest, ExactReadCutShortByThePeerGivesTheBytesAndConnectionReset) {
  SendFromServer("abc");
  pair_.server->Terminate();
  ASSERT_TRUE(pair_.client->RecvExact(10, reads_.Completion()));
  const ReadResult result = reads_.Next();
  EXPECT_EQ(result.data, "abc");
  EXPECT_EQ(result.error, platform::crt::kECONNRESET);
  EXPECT_TRUE(LogCapture::Get().Contains("IO::TransportImpl::DoRecv", "Read(7): connection reset (108)"));
  ASSERT_TRUE(pair_.client->RecvUntil('\n', reads_.Completion()));
  const ReadResult after = reads_.Next();
  EXPECT_EQ(after.data, "");
  EXPECT_NE(after.error, 0);
}

TEST_F(TransportTest, SendsAreWrittenInOrderAndCounted) {
  std::vector<int> completions;
  std::mutex lock;
  auto record = [&](int which) {
    return [&, which](size_t count, int error) {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(count, 4u);
      std::lock_guard guard(lock);
      completions.push_back(which);
    };
  };
  ASSERT_TRUE(pair_.client->Send("one,", 4, record(1)));
  ASSERT_TRUE(pair_.client->Send("two,", 4, record(2)));
  int error = -1;
  ASSERT_EQ(pair_.client->Send("thr.", 4, &error), 4);
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(completions, (std::vector<int>{1, 2}));  // the synchronous send waited for both
  }
  ASSERT_TRUE(pair_.server->RecvExact(12, reads_.Completion()));
  EXPECT_EQ(reads_.Next().data, "one,two,thr.");
  uint64_t bytes_in = 0, bytes_out = 0;
  pair_.client->GetTraffic(bytes_in, bytes_out);
  EXPECT_EQ(bytes_out, 12u);
  pair_.server->GetTraffic(bytes_in, bytes_out);
  EXPECT_EQ(bytes_in, 12u);
}

// A peer that reads nothing: queued writes stop at the bound, the one past
// it is refused and the link ends, its heap grown by the bound at most.
TEST_F(TransportTest, QueuedWritesPastTheBoundEndTheLinkOfAPeerThatReadsNothing) {
  const std::string chunk(1 << 20, 'x');
  const auto most = Transport::kMaxQueuedSendBytes / chunk.size() + 64;
  const int64_t before = velmora::test::LiveHeapBytes();
  int64_t most_grown = 0;
  size_t queued = 0;
  while (queued < most && pair_.client->Send(chunk.data(), chunk.size(), [](size_t, int) {})) {
    ++queued;
    most_grown = std::max(most_grown, velmora::test::LiveHeapBytes() - before);
  }
  EXPECT_LT(queued, most) << "no write was refused";
  EXPECT_GE(queued * chunk.size(), Transport::kMaxQueuedSendBytes / 2) << "refused well before the bound";
  EXPECT_TRUE(LogCapture::Get().Contains("IO::TransportImpl::Send", "dropping the link"));
  EXPECT_FALSE(pair_.client->IsOpen());
  EXPECT_LT(most_grown, static_cast<int64_t>(Transport::kMaxQueuedSendBytes + (16 << 20)));
}

// A peer that reads nothing for longer than a peer that is gone may stay
// silent is alive all the same: its kernel acknowledges what arrives and
// answers the probes of its closed window, so the writer waiting on it
// keeps its link, and every byte arrives once the peer reads again.
TEST_F(TransportTest, APeerThatReadsNothingPastTheSilenceLimitKeepsTheLink) {
  struct Sent {
    Core::Semaphore done;
    std::atomic<size_t> count{0};
    std::atomic<int> error{-1};
  };
  auto sent = std::make_shared<Sent>();
  const std::string big(16 << 20, 'x');  // more than both socket buffers hold
  ASSERT_TRUE(pair_.server->Send(big.data(), big.size(), [sent](size_t count, int error) {
    sent->count = count;
    sent->error = error;
    sent->done.Post();
  }));
  EXPECT_FALSE(sent->done.TimedWait(Net::SSLSocket::kPeerSilenceLimitMs + 10000)) << "the write ended unread";

  ASSERT_TRUE(pair_.client->RecvExact(big.size(), reads_.Completion()));
  const ReadResult result = reads_.Next();
  EXPECT_EQ(result.error, 0);
  EXPECT_TRUE(result.data == big);
  ASSERT_TRUE(sent->done.TimedWait(kWaitMs));
  EXPECT_EQ(sent->error, 0);
  EXPECT_EQ(sent->count, big.size());
  EXPECT_FALSE(LogCapture::Get().Contains("", "the link is lost"));
}

// Both ends read and write one TLS connection at the same time, which
// OpenSSL does not allow on its own: every byte must arrive intact.
TEST_F(TransportTest, BothDirectionsAtOnceKeepEveryByte) {
  constexpr size_t kTotal = 4 << 20;
  std::string pattern(kTotal, '\0');
  for (size_t index = 0; index < kTotal; ++index) pattern[index] = static_cast<char>(index * 131 % 251);

  struct Receiver {
    std::shared_ptr<Transport> transport;
    std::string received;
    Core::Semaphore done;
    Transport::RecvCompletion on_read;
  };
  Receiver at_server, at_client;
  at_server.transport = pair_.server;
  at_client.transport = pair_.client;
  for (Receiver* receiver : {&at_server, &at_client}) {
    receiver->on_read = [receiver](const uint8_t* data, size_t count, int error) {
      receiver->received.append(reinterpret_cast<const char*>(data), count);
      if (error != 0 || receiver->received.size() >= kTotal || !receiver->transport->Recv(70000, receiver->on_read)) {
        receiver->done.Post();
      }
    };
    ASSERT_TRUE(receiver->transport->Recv(70000, receiver->on_read));
  }
  std::thread server_writer([&] {
    for (size_t offset = 0; offset < kTotal; offset += 65536) pair_.server->Send(pattern.data() + offset, 65536);
  });
  for (size_t offset = 0; offset < kTotal; offset += 32768) {
    ASSERT_TRUE(pair_.client->Send(pattern.data() + offset, 32768, [](size_t, int error) { EXPECT_EQ(error, 0); }));
  }
  server_writer.join();
  ASSERT_TRUE(at_server.done.TimedWait(kWaitMs * 3));
  ASSERT_TRUE(at_client.done.TimedWait(kWaitMs * 3));
  EXPECT_TRUE(at_server.received == pattern);
  EXPECT_TRUE(at_client.received == pattern);
}

TEST_F(TransportTest, TerminateUnblocksAPendingReadThenRefusesEverything) {
  std::atomic<bool> completed{false};
  ASSERT_TRUE(pair_.client->Recv(10, [&](const uint8_t*, size_t count, int error) {
    EXPECT_EQ(count, 0u);
    EXPECT_NE(error, 0);
    completed = true;
  }));
  pair_.client->Terminate();  // returns only after the pending read completed
  EXPECT_TRUE(completed);
  EXPECT_FALSE(pair_.client->IsOpen());

  LogCapture::Get().Clear();
  auto never = [](const uint8_t*, size_t, int) { ADD_FAILURE() << "a refused read completed"; };
  EXPECT_FALSE(pair_.client->Recv(1, never));
  EXPECT_FALSE(pair_.client->RecvExact(1, never));
  EXPECT_FALSE(pair_.client->RecvUntil('\n', never));
  EXPECT_FALSE(pair_.client->RecvUntilChars("\n", never));
  EXPECT_FALSE(pair_.client->Send("x", 1, [](size_t, int) { ADD_FAILURE() << "a refused send completed"; }));
  EXPECT_EQ(pair_.client->Send("x", 1), -1);
  for (const char* function : {"IO::TransportImpl::Recv", "IO::TransportImpl::RecvExact", "IO::TransportImpl::RecvUntil",
                               "IO::TransportImpl::RecvUntilChars", "IO::TransportImpl::Send"}) {
    EXPECT_TRUE(LogCapture::Get().Contains(function, "We're dead.")) << function;
  }
  LogCapture::Get().Clear();
  pair_.client->Terminate();
  EXPECT_EQ(LogCapture::Get().Count("Closing"), 0u);
}

TEST_F(TransportTest, ReleasedTransportLivesUntilItsQueuedReadRan) {
  Core::Semaphore done;
  const size_t threads_before = ThreadCount();
  std::weak_ptr<Transport> weak = pair_.client;
  ASSERT_TRUE(pair_.client->RecvExact(5, [&](const uint8_t*, size_t count, int error) {
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(error, 0);
    done.Post();
  }));
  pair_.client.reset();
  EXPECT_FALSE(weak.expired());
  SendFromServer("hello");
  ASSERT_TRUE(done.TimedWait(kWaitMs));
  // Destroyed on its own loop thread, which then ends with the other loop's.
  velmora::test::WaitUntil([&] { return weak.expired() && ThreadCount() <= threads_before - 2; },
                           std::chrono::milliseconds(kWaitMs));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(ThreadCount(), threads_before - 2);
}

// Who calls Terminate while a send completion holds the send loop and the
// receive loop asks for a synchronous Send (from a receive completion,
// before it terminates or after).
enum class Terminator { kSendCompletion, kReceiveCompletion, kOutside, kBothLoops };

struct TerminateCase {
  const char* name;
  Terminator terminator;
};

class TerminateOrderTest : public TransportTest, public testing::WithParamInterface<TerminateCase> {};

TEST_P(TerminateOrderTest, TerminateAndTheSynchronousSendBothReturn) {
  const Terminator terminator = GetParam().terminator;
  const bool from_send = terminator == Terminator::kSendCompletion || terminator == Terminator::kBothLoops;
  const bool from_receive = terminator == Terminator::kReceiveCompletion || terminator == Terminator::kBothLoops;
  std::shared_ptr<Transport> client = pair_.client;
  Core::Semaphore receiving, receiving_seen_outside, send_done, receive_done;
  std::atomic<int> sync_result{-2};
  // The send loop is held in this completion until the receive loop has
  // queued its synchronous Send behind it.
  ASSERT_TRUE(client->Send("a", 1, [&, client](size_t, int) {
    EXPECT_TRUE(receiving.TimedWait(kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (from_send) client->Terminate();
    send_done.Post();
  }));
  ASSERT_TRUE(client->Recv(1, [&, client](const uint8_t*, size_t, int) {
    receiving.Post();
    receiving_seen_outside.Post();
    if (from_receive) client->Terminate();
    sync_result = client->Send("b", 1);
    receive_done.Post();
  }));
  SendFromServer("x");
  if (terminator == Terminator::kOutside) {
    ASSERT_TRUE(receiving_seen_outside.TimedWait(kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client->Terminate();
  }
  // A deadlock leaves nothing to clean up: end the process with the reason.
  if (!send_done.TimedWait(kWaitMs) || !receive_done.TimedWait(kWaitMs)) {
    std::fprintf(stderr, "Terminate deadlocked (%s)\n", GetParam().name);
    std::abort();
  }
  EXPECT_TRUE(sync_result == -1 || sync_result == 0 || sync_result == 1) << sync_result;
  client->Terminate();
  EXPECT_FALSE(client->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Orderings, TerminateOrderTest,
                         testing::Values(TerminateCase{"SendCompletion", Terminator::kSendCompletion},
                                         TerminateCase{"ReceiveCompletion", Terminator::kReceiveCompletion},
                                         TerminateCase{"Outside", Terminator::kOutside},
                                         // each loop terminates while the other is terminating it
                                         TerminateCase{"BothLoops", Terminator::kBothLoops}),
                         [](const testing::TestParamInfo<TerminateCase>& info) { return std::string(info.param.name); });

// A peer that drops the connection without its close notification reads
// as a closed stream, as OpenSSL did before version 3.
TEST(SSLSocketTest, PeerVanishingWithoutCloseNotifyReadsAsConnectionReset) {
  LogCapture::Get();
  SSL::Initialize();
  Net::Testing::LoopbackListener listener;
  auto server_context = SSL::CreateContextDH();
  auto server = std::async(std::launch::async, [&] {
    const int handle = listener.Accept();
    ::SSL* ssl = Net::CreateSSL(handle, server_context.get(), true);
    EXPECT_NE(ssl, nullptr);
    ::close(handle);  // no close notification
    SSL_free(ssl);
  });
  const int handle = Net::Testing::ConnectLoopback(listener.port());
  auto client = Net::CreateSSLTransportWithSharedContext("client", handle, SSL::CreateContextDH(), false);
  ASSERT_TRUE(client);
  server.get();
  ReadWaiter reads;
  ASSERT_TRUE(client->Recv(10, reads.Completion()));
  EXPECT_EQ(reads.Next().error, platform::crt::kECONNRESET);
  EXPECT_FALSE(client->IsOpen());
  client->Terminate();
}

// One write of many records leaves through the buffer in front of the
// socket, which fills up and waits on the peer several times over; a peer
// reading with plain blocking OpenSSL calls gets every byte, the odd tail
// included, with nothing written after it to push the tail out.
TEST(SSLSocketTest, OneWriteOfManyRecordsArrivesWholeAtABlockingPeer) {
  LogCapture::Get();
  SSL::Initialize();
  Net::Testing::LoopbackListener listener;
  auto context = SSL::CreateContextDH();
  const std::string big = [] {
    std::string text((3 << 20) + 4099, '\0');
    for (size_t index = 0; index < text.size(); ++index) text[index] = static_cast<char>(index * 7 % 253);
    return text;
  }();
  auto reader = std::async(std::launch::async, [&] {
    const int handle = listener.Accept();
    ::SSL* server = Net::CreateSSL(handle, context.get(), true);
    std::string received;
    std::vector<char> buffer(65536);
    for (size_t reads = 0; server && received.size() < big.size() && reads < (1u << 16); ++reads) {
      const int count = SSL_read(server, buffer.data(), static_cast<int>(buffer.size()));
      if (count <= 0) break;
      received.append(buffer.data(), static_cast<size_t>(count));
    }
    SSL_free(server);
    ::close(handle);
    return received;
  });
  const int handle = Net::Testing::ConnectLoopback(listener.port());
  auto client = Net::CreateSSLTransportWithSharedContext("client", handle, context, false);
  ASSERT_TRUE(client);
  int error = -1;
  EXPECT_EQ(client->Send(big.data(), big.size(), &error), static_cast<int>(big.size()));
  EXPECT_EQ(error, 0);
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_TRUE(reader.get() == big);
  client->Terminate();
}

// The peer says it closes but keeps the connection and reads nothing more:
// our write is stuck in a full socket buffer, yet Terminate must return.
TEST(SSLSocketTest, TerminateEndsAWriteBlockedAfterThePeersCloseNotify) {
  LogCapture::Get();
  SSL::Initialize();
  Net::Testing::LoopbackListener listener;
  auto context = SSL::CreateContextDH();
  ::SSL* server = nullptr;
  int server_handle = -1;
  std::thread accepting([&] {
    server_handle = listener.Accept();
    server = Net::CreateSSL(server_handle, context.get(), true);
  });
  const int handle = Net::Testing::ConnectLoopback(listener.port());
  auto client = Net::CreateSSLTransportWithSharedContext("client", handle, context, false);
  accepting.join();
  ASSERT_TRUE(client && server);

  const std::string big(8 << 20, 'x');  // more than both socket buffers hold
  Core::Semaphore sent;
  ASSERT_TRUE(client->Send(big.data(), big.size(), [&](size_t count, int error) {
    EXPECT_LT(count, big.size());
    EXPECT_NE(error, 0);
    sent.Post();
  }));
  SSL_shutdown(server);
  ReadWaiter reads;
  ASSERT_TRUE(client->Recv(1, reads.Completion()));
  EXPECT_EQ(reads.Next().error, platform::crt::kECONNRESET);
  EXPECT_FALSE(client->IsOpen());
  client->Terminate();
  EXPECT_TRUE(sent.TimedWait(0));
  SSL_free(server);
  ::close(server_handle);
}

}  // namespace
}  // namespace tarvo::IO
