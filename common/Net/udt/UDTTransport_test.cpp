// The whole set-up between two UDP sockets on loopback, each given the
// other's endpoint as the two nodes of a punched hole would be.
#include "common/Net/udt/UDTTransport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <udt/udt.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Semaphore.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/JSON/testing/EventQueue.h"
#include "common/Net/udt/UDTConnect.h"
#include "common/Net/udt/UDTRole.h"
#include "common/Net/udt/testing/UDTPeers.h"
#include "common/Net/udt/testing/UDTRelay.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"

namespace tarvo::Net {
namespace {

using velmora::test::LogCapture;
using Testing::LoopbackUdp;

constexpr uint64_t kWaitMs = 30000;

std::string EndpointText(const UDTEndpoint& endpoint) {
  return endpoint.AddressText() + ":" + std::to_string(endpoint.port);
}

// Waits for log lines that have no other sign.
bool WaitForLogCount(const std::string& text, size_t count) {
  return LogCapture::Get().WaitForCount(text, count, std::chrono::milliseconds(kWaitMs));
}

// Bytes that no zero block can be mistaken for: the first one is `seed`.
std::string Pattern(size_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 131 + i / 4093);
  return bytes;
}

std::string Letters(size_t size) {
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

struct ReadResult {
  std::string data;
  int error = -12345;
};

// One read of at most `length` bytes; error -12345 when none completed.
ReadResult ReadOnce(IO::Transport& transport, size_t length) {
  struct State {
    std::mutex lock;
    ReadResult result;
    Core::Semaphore done;
  };
  auto state = std::make_shared<State>();
  const bool queued = transport.Recv(length, [state](const uint8_t* data, size_t count, int error) {
    std::lock_guard guard(state->lock);
    state->result = {std::string(reinterpret_cast<const char*>(data), count), error};
    state->done.Post();
  });
  if (!queued || !state->done.TimedWait(kWaitMs)) return {};
  std::lock_guard guard(state->lock);
  return state->result;
}

// Collects `total` bytes with chained reads after the handshake's blocks.
class StreamReader : public std::enable_shared_from_this<StreamReader> {
 public:
  StreamReader(std::shared_ptr<IO::Transport> transport, size_t total)
      : transport_(std::move(transport)), total_(total) {}

  void Start() {
    received_ = Testing::ReadFirstBlockAfterHandshake(*transport_, kWaitMs);
    if (received_.empty()) {
      done_.Post();
      return;
    }
    ReadMore();
  }
  // The bytes read, once all came or the stream failed.
  std::string Wait() {
    EXPECT_TRUE(done_.TimedWait(kWaitMs * 4)) << "the stream did not complete";
    std::lock_guard guard(lock_);
    return received_;
  }

 private:
  void ReadMore() {
    auto self = shared_from_this();
    const bool queued = transport_->Recv(1 << 20, [self](const uint8_t* data, size_t count, int error) {
      bool finished = error != 0;
      {
        std::lock_guard guard(self->lock_);
        self->received_.append(reinterpret_cast<const char*>(data), count);
        finished = finished || self->received_.size() >= self->total_;
      }
      if (finished) {
        self->done_.Post();
      } else {
        self->ReadMore();
      }
    });
    if (!queued) done_.Post();
  }

  std::shared_ptr<IO::Transport> transport_;
  const size_t total_;
  std::mutex lock_;
  std::string received_;
  Core::Semaphore done_;
};

class UDTTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
  }
  void TearDown() override {
    if (pair_.first) pair_.first->Terminate();
    if (pair_.second) pair_.second->Terminate();
  }

  void MakePair(LoopbackUdp& first, LoopbackUdp& second, const UDTTransportLimits& limits = {}) {
    pair_ = Testing::MakeUDTTransportPair(first, second, limits);
    ASSERT_TRUE(pair_.first && pair_.second);
  }

  // The pair set up through `relay` between them, its tampering set first.
  void MakePairThroughRelay(LoopbackUdp& master, LoopbackUdp& slave, Testing::UDTRelay& relay) {
    auto slave_side = std::async(std::launch::async, [&] {
      return CreateUDTTransportWithLimits(slave.handle(), slave.endpoint(), relay.slave_facing(), {});
    });
    pair_.first = CreateUDTTransportWithLimits(master.handle(), master.endpoint(), relay.master_facing(), {});
    pair_.second = slave_side.get();
    ASSERT_TRUE(pair_.first && pair_.second);
    master.Release();
    slave.Release();
  }

  Testing::UDTTransportPair pair_;
};

TEST_F(UDTTransportTest, RolesFollowTheAddressesThenThePorts) {
  struct Case {
    const char* name;
    const char* first_address;
    const char* second_address;
  } kCases[] = {
      {"greater address is Master", "127.0.0.2", "127.0.0.1"},
      {"smaller address is Slave", "127.0.0.1", "127.0.0.3"},
      {"equal addresses: greater port is Master", "127.0.0.1", "127.0.0.1"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    LogCapture::Get().Clear();
    LoopbackUdp first(test.first_address), second(test.second_address);
    ASSERT_GE(first.handle(), 0);
    ASSERT_GE(second.handle(), 0);
    ASSERT_NO_FATAL_FAILURE(MakePair(first, second));

    const bool first_is_master = ChooseUDTRole(first.endpoint(), second.endpoint()) == UDTRole::kMaster;
    const LoopbackUdp& master = first_is_master ? first : second;
    const LoopbackUdp& slave = first_is_master ? second : first;
    LogCapture& log = LogCapture::Get();
    EXPECT_EQ(log.Count("Establishing UDT Master connection: " + EndpointText(master.endpoint()) + " -> " +
                        EndpointText(slave.endpoint())),
              1u);
    EXPECT_EQ(log.Count("Establishing UDT Slave connection: " + EndpointText(slave.endpoint()) + " -> " +
                        EndpointText(master.endpoint())),
              1u);
    EXPECT_EQ(log.Count("Performing UDT's connect: " + EndpointText(slave.endpoint())), 1u);
    EXPECT_TRUE(log.Contains("", "Got UDT's incomming connection: " + EndpointText(master.endpoint())));
    EXPECT_EQ(log.Count("UDT-specific Master handshake complete"), 1u);
    EXPECT_EQ(log.Count("UDT-specific Slave handshake complete"), 1u);

    // Each transport is named after its peer and keeps mode 0.
    EXPECT_EQ(pair_.first->GetName(), EndpointText(second.endpoint()));
    EXPECT_EQ(pair_.second->GetName(), EndpointText(first.endpoint()));
    for (const auto& transport : {pair_.first, pair_.second}) {
      EXPECT_EQ(transport->GetKind(), 2);
      EXPECT_EQ(transport->GetMode(), 0);
      EXPECT_TRUE(transport->IsOpen());
    }
    pair_.first->Terminate();
    pair_.second->Terminate();
  }
}

TEST_F(UDTTransportTest, TwentyMegabytesCrossIntactBothWays) {
  static constexpr size_t kTotal = 20u << 20;
  static constexpr size_t kChunk = 256u << 10;
  LoopbackUdp first, second;
  ASSERT_NO_FATAL_FAILURE(MakePair(first, second));

  const std::string first_sends = Pattern(kTotal, 1);
  const std::string second_sends = Pattern(kTotal, 2);
  auto first_reader = std::make_shared<StreamReader>(pair_.first, kTotal);
  auto second_reader = std::make_shared<StreamReader>(pair_.second, kTotal);
  std::thread first_reading([&] { first_reader->Start(); });
  std::thread second_reading([&] { second_reader->Start(); });
  // One side sends synchronously, the other queues every chunk at once.
  std::thread second_sending([&] {
    for (size_t offset = 0; offset < kTotal; offset += kChunk) {
      EXPECT_EQ(pair_.second->Send(second_sends.data() + offset, kChunk), static_cast<int>(kChunk));
    }
  });
  for (size_t offset = 0; offset < kTotal; offset += kChunk) {
    ASSERT_TRUE(pair_.first->Send(first_sends.data() + offset, kChunk, [](size_t count, int error) {
      EXPECT_EQ(count, kChunk);
      EXPECT_EQ(error, 0);
    }));
  }
  second_sending.join();
  first_reading.join();
  second_reading.join();

  const std::string at_second = second_reader->Wait();
  const std::string at_first = first_reader->Wait();
  ASSERT_EQ(at_second.size(), kTotal);
  ASSERT_EQ(at_first.size(), kTotal);
  EXPECT_TRUE(at_second == first_sends) << "bytes from the first end arrived changed";
  EXPECT_TRUE(at_first == second_sends) << "bytes from the second end arrived changed";

  uint64_t bytes_in = 0, bytes_out = 0;
  pair_.first->GetTraffic(bytes_in, bytes_out);
  EXPECT_GE(bytes_in, kTotal + kUDTHandshakeBlockSize);
  EXPECT_GE(bytes_out, kTotal + kUDTHandshakeBlockSize);
}

TEST_F(UDTTransportTest, FramedMessagesCrossTheTransport) {
  using JSON::Testing::Event;
  using JSON::Testing::EventQueue;
  LoopbackUdp first, second;
  ASSERT_NO_FATAL_FAILURE(MakePair(first, second));
  auto first_loop = Core::WorkLoop::Create("first-owner");
  auto second_loop = Core::WorkLoop::Create("second-owner");
  first_loop->Launch();
  second_loop->Launch();
  EventQueue first_events, second_events;
  // Each end's framed reader takes the handshake's extra zero blocks as
  // keep-alive frames.
  auto first_link = JSON::Connection::Create(pair_.first, "First", "f");
  auto second_link = JSON::Connection::Create(pair_.second, "Second", "s");
  auto answering = [&](const std::string& cmd, const std::string& tag, const Json::Value& packet) {
    second_events.Push({Event::kRequest, packet, cmd, 0});
    Json::Value payload;
    payload["echo"] = packet["data"];
    second_link->Respond(cmd, tag, "OK", payload);
  };
  ASSERT_TRUE(first_link->Launch(first_events.Requests(), first_events.Failures(), first_loop));
  ASSERT_TRUE(second_link->Launch(answering, second_events.Failures(), second_loop));

  // Small bodies go as CBOR, large ones compressed.
  for (const size_t size : {16u, 300000u}) {
    SCOPED_TRACE(size);
    Json::Value request;
    request["cmd"] = "ping_dev";
    request["data"] = Letters(size);
    first_link->SendRequest(request, first_events.Responses(), first_events.Errors());
    const Event seen = second_events.Next();
    EXPECT_EQ(seen.kind, Event::kRequest);
    EXPECT_EQ(seen.text, "ping_dev");
    const Event answer = first_events.Next();
    ASSERT_EQ(answer.kind, Event::kResponse);
    EXPECT_EQ(answer.packet["err"], "OK");
    EXPECT_EQ(answer.packet["echo"], request["data"]);
  }
  first_link->Close();
  second_link->Close();
  first_loop->Terminate(true);
  second_loop->Terminate(true);
}

TEST_F(UDTTransportTest, MasterRetriesWhenTheSlaveComesLate) {
  LoopbackUdp master("127.0.0.2"), slave("127.0.0.1");
  auto master_side = std::async(std::launch::async, [&] {
    return CreateUDTTransportWithLimits(master.handle(), master.endpoint(), slave.endpoint(), {});
  });
  // The first attempt times out unanswered; the Slave starts during the
  // second.
  ASSERT_TRUE(WaitForLogCount("Performing UDT's connect: " + EndpointText(slave.endpoint()), 2));
  pair_.second = CreateUDTTransportWithLimits(slave.handle(), slave.endpoint(), master.endpoint(), {});
  pair_.first = master_side.get();
  ASSERT_TRUE(pair_.first && pair_.second);
  master.Release();
  slave.Release();
  EXPECT_EQ(LogCapture::Get().Count("UDT::connect("), 0u) << "a time-out is no error";

  const std::string hello = "hello from the Master";
  EXPECT_EQ(pair_.first->Send(hello.data(), hello.size()), static_cast<int>(hello.size()));
  EXPECT_EQ(Testing::ReadFirstBlockAfterHandshake(*pair_.second, kWaitMs), hello.substr(0, kUDTHandshakeBlockSize));
}

// The Slave's port went to the account server and through the NATs on the
// way: a stranger that connects to it before the peer must get no link, and
// must not keep the peer from getting its own.
TEST_F(UDTTransportTest, SlaveTakesTheLinkOnlyFromThePeerOfTheHole) {
  LoopbackUdp slave("127.0.0.1"), peer("127.0.0.2"), stranger("127.0.0.3");
  auto slave_side = std::async(std::launch::async, [&] {
    return CreateUDTTransportWithLimits(slave.handle(), slave.endpoint(), peer.endpoint(), {});
  });
  ASSERT_TRUE(WaitForLogCount("Waiting for UDT's incomming connection", 1));
  UDTTransportLimits brief_handshake;
  brief_handshake.handshake.master_cycles = 20;
  const auto intruder =
      CreateUDTTransportWithLimits(stranger.handle(), stranger.endpoint(), slave.endpoint(), brief_handshake);
  EXPECT_EQ(intruder, nullptr) << "a stranger got the Slave's link";
  if (intruder) intruder->Terminate();

  pair_.first = CreateUDTTransportWithLimits(peer.handle(), peer.endpoint(), slave.endpoint(), {});
  pair_.second = slave_side.get();
  ASSERT_TRUE(pair_.first && pair_.second) << "the peer was kept out";
  peer.Release();
  slave.Release();
  const std::string hello = "->slave!";
  ASSERT_EQ(pair_.first->Send(hello.data(), hello.size()), static_cast<int>(hello.size()));
  EXPECT_EQ(Testing::ReadFirstBlockAfterHandshake(*pair_.second, kWaitMs), hello);
}

TEST_F(UDTTransportTest, MasterGivesUpAfterTwoUnansweredAttempts) {
  LoopbackUdp master("127.0.0.2"), slave("127.0.0.1");
  EXPECT_EQ(CreateUDTTransportWithLimits(master.handle(), master.endpoint(), slave.endpoint(), {}), nullptr);
  LogCapture& log = LogCapture::Get();
  EXPECT_EQ(log.Count("Performing UDT's connect: " + EndpointText(slave.endpoint())), 2u);
  EXPECT_EQ(log.Count("UDT's connect complete"), 0u);
  EXPECT_EQ(log.Count("handshake started"), 0u);
}

TEST_F(UDTTransportTest, UnusableUdpSocketFailsAtBinding) {
  LoopbackUdp peer;
  EXPECT_EQ(IO::CreateUDTTransport(-1, peer.endpoint().address, 1, peer.endpoint().address, peer.endpoint().port),
            nullptr);
  EXPECT_TRUE(LogCapture::Get().Contains("", "UDT::bind2() failed: "));
  EXPECT_EQ(LogCapture::Get().Count("Performing UDT's connect"), 0u);
}

size_t OpenDescriptorCount() {
  size_t count = 0;
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return 0;
  while (readdir(folder)) ++count;
  closedir(folder);
  return count;
}

// The library closes the UDP socket it was bound to once it has collected
// its last UDT socket on it, after the set-up has returned. Were that the
// caller's own descriptor, the caller's close would hit whatever reused
// the number in between.
TEST_F(UDTTransportTest, FailedSetUpLeavesTheCallersUdpSocketToTheCaller) {
  LoopbackUdp slave("127.0.0.1"), absent_master("127.0.0.2");
  const size_t descriptors_before = OpenDescriptorCount();
  UDTTransportLimits limits;
  limits.accept_limit_ms = 300;
  EXPECT_EQ(CreateUDTTransportWithLimits(slave.handle(), slave.endpoint(), absent_master.endpoint(), limits), nullptr);
  EXPECT_TRUE(LogCapture::Get().Contains("", "No UDT connection came within 300 ms"));

  // Wait until the library has let go of everything it opened.
  const uint64_t deadline = Core::Tools::SteadyClockNow() + kWaitMs;
  velmora::test::WaitUntil([&] { return OpenDescriptorCount() <= descriptors_before; },
                           std::chrono::milliseconds(kWaitMs));
  ASSERT_EQ(OpenDescriptorCount(), descriptors_before);
  // The caller's socket still receives. The library's reader may still be
  // finishing its last wait on the socket and take a datagram: send again.
  const std::string datagram = "still mine";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = slave.endpoint().address;
  to.sin_port = htons(slave.endpoint().port);
  timeval wait{0, 100000};
  ASSERT_EQ(setsockopt(slave.handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)), 0);
  std::string received;
  while (received != datagram) {
    ASSERT_LT(Core::Tools::SteadyClockNow(), deadline) << "nothing reached the caller's socket";
    ASSERT_EQ(sendto(absent_master.handle(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
    char buffer[64];
    const ssize_t count = recv(slave.handle(), buffer, sizeof(buffer), 0);
    ASSERT_TRUE(count >= 0 || errno == EAGAIN || errno == EINTR) << "the socket was closed under the caller";
    received.assign(buffer, count > 0 ? static_cast<size_t>(count) : 0);
  }
}

// The Slave's echo here comes only after three blocks; the Master repeats
// its block until then, and those blocks precede its first real data.
TEST_F(UDTTransportTest, SlowEchoLeavesZeroBlocksBeforeTheMastersData) {
  LoopbackUdp master("127.0.0.2"), slave("127.0.0.1");
  auto master_side = std::async(std::launch::async, [&] {
    return CreateUDTTransportWithLimits(master.handle(), master.endpoint(), slave.endpoint(), {});
  });
  const UDTHandle raw_slave = ConnectUDT(slave.handle(), master.endpoint(), UDTRole::kSlave, kWaitMs);
  ASSERT_NE(raw_slave, kNoUDTSocket);
  auto receive_exactly = [raw_slave](size_t size) {
    std::string bytes(size, 'x');
    for (size_t got = 0; got < size;) {
      const int count = UDT::recv(raw_slave, bytes.data() + got, static_cast<int>(size - got), 0);
      if (count <= 0) return std::string();
      got += static_cast<size_t>(count);
    }
    return bytes;
  };
  EXPECT_EQ(receive_exactly(3 * kUDTHandshakeBlockSize), std::string(3 * kUDTHandshakeBlockSize, '\0'));
  const std::string echo(kUDTHandshakeBlockSize, '\0');
  ASSERT_EQ(UDT::send(raw_slave, echo.data(), static_cast<int>(echo.size()), 0), static_cast<int>(echo.size()));
  pair_.first = master_side.get();
  ASSERT_TRUE(pair_.first);
  master.Release();

  const std::string data = "realdata";
  ASSERT_EQ(pair_.first->Send(data.data(), data.size()), static_cast<int>(data.size()));
  std::string block;
  size_t zero_blocks = 0;
  while ((block = receive_exactly(kUDTHandshakeBlockSize)) == echo) ++zero_blocks;
  EXPECT_EQ(block, data);
  EXPECT_LT(zero_blocks, 100u - 3u) << "the Master stops repeating once the echo is in";
  UDT::close(raw_slave);
}

// The library sends a lost packet again only after its peer has been silent
// for a whole retransmission time-out, which the Master's repeated blocks
// never are: a lost echo must not leave the Master waiting to its end.
TEST_F(UDTTransportTest, LostEchoIsSentAgain) {
  LoopbackUdp master("127.0.0.3"), slave("127.0.0.1");
  Testing::UDTRelay relay(master.endpoint(), slave.endpoint());
  ASSERT_TRUE(relay.ok());
  ASSERT_EQ(ChooseUDTRole(master.endpoint(), relay.master_facing()), UDTRole::kMaster);
  ASSERT_EQ(ChooseUDTRole(slave.endpoint(), relay.slave_facing()), UDTRole::kSlave);
  // The Slave's first echo of the handshake's block is lost on the way.
  std::atomic<int> lost{0};
  relay.SetTamper([&lost](Testing::UDTRelay::Way way, std::vector<uint8_t>& datagram) {
    const bool echo = way == Testing::UDTRelay::Way::kToMaster && Testing::IsUDTData(datagram) &&
                      datagram.size() == Testing::kUDTHeaderBytes + kUDTHandshakeBlockSize;
    if (!echo) return true;
    int none = 0;
    return !lost.compare_exchange_strong(none, 1);
  });

  ASSERT_NO_FATAL_FAILURE(MakePairThroughRelay(master, slave, relay));
  EXPECT_EQ(lost.load(), 1);

  // Either stream may hold further zero blocks before the first real data.
  const std::string to_slave = "->slave!", to_master = "->master";
  EXPECT_EQ(pair_.first->Send(to_slave.data(), to_slave.size()), static_cast<int>(to_slave.size()));
  EXPECT_EQ(pair_.second->Send(to_master.data(), to_master.size()), static_cast<int>(to_master.size()));
  EXPECT_EQ(Testing::ReadFirstBlockAfterHandshake(*pair_.second, kWaitMs), to_slave);
  EXPECT_EQ(Testing::ReadFirstBlockAfterHandshake(*pair_.first, kWaitMs), to_master);
}

// A link whose peer acknowledges nothing more (a party on the path loses
// every datagram) ends at once: closing it must not wait for the bytes it
// could not deliver, on the thread that ends it.
TEST_F(UDTTransportTest, TerminateReturnsAtOnceWhileThePeerAcknowledgesNothing) {
  LoopbackUdp master("127.0.0.3"), slave("127.0.0.1");
  Testing::UDTRelay relay(master.endpoint(), slave.endpoint());
  ASSERT_TRUE(relay.ok());
  std::atomic<bool> cut{false};
  relay.SetTamper([&cut](Testing::UDTRelay::Way, std::vector<uint8_t>&) { return !cut; });
  ASSERT_NO_FATAL_FAILURE(MakePairThroughRelay(master, slave, relay));

  cut = true;
  const std::string data(4000, 'x');
  ASSERT_EQ(pair_.first->Send(data.data(), data.size()), static_cast<int>(data.size()));
  auto ended = std::async(std::launch::async, [&] { pair_.first->Terminate(); });
  const bool at_once = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Else the peer's acknowledgements let the close return.
  cut = false;
  EXPECT_TRUE(at_once) << "the close waited for the peer";
}

// A path that loses everything from some moment on (a NAT mapping that
// expired, a network that went away): the side whose bytes wait for an
// acknowledgement finds its link lost, as the library would without our
// fixed retransmission time-out, and its owner can end the connection or
// get a new link; the side with nothing in flight has nothing to wait for
// and keeps its link.
TEST_F(UDTTransportTest, APathThatLosesEverythingEndsTheLinkOfTheSideAwaitingAnAcknowledgement) {
  LoopbackUdp master("127.0.0.3"), slave("127.0.0.1");
  Testing::UDTRelay relay(master.endpoint(), slave.endpoint());
  ASSERT_TRUE(relay.ok());
  // The quiet side sends too (the other side's read must be past the
  // handshake's blocks), so the cut waits until the master has acknowledged
  // the last data packet it was sent: the quiet side then has nothing in
  // flight. Sequence numbers as UDT4 puts them on the wire: a data packet's
  // first word, and, after an ACK's 16-byte header, the next one expected.
  std::atomic<bool> cut{false};
  std::atomic<uint32_t> last_to_master{0}, acknowledged{0};
  relay.SetTamper([&](Testing::UDTRelay::Way way, std::vector<uint8_t>& datagram) {
    auto word = [&datagram](size_t at) {
      return uint32_t{datagram[at]} << 24 | uint32_t{datagram[at + 1]} << 16 | uint32_t{datagram[at + 2]} << 8 |
             datagram[at + 3];
    };
    if (way == Testing::UDTRelay::Way::kToMaster && datagram.size() >= 16 && !(word(0) & 0x80000000u)) {
      last_to_master = word(0);
    }
    if (way == Testing::UDTRelay::Way::kToSlave && datagram.size() >= 20 && (word(0) >> 16) == 0x8002u) {
      acknowledged = word(16);
    }
    return !cut;
  });
  ASSERT_NO_FATAL_FAILURE(MakePairThroughRelay(master, slave, relay));
  const std::string to_master = "->master", to_slave = "->slave!";
  ASSERT_EQ(pair_.second->Send(to_master.data(), to_master.size()), static_cast<int>(to_master.size()));
  ASSERT_EQ(pair_.first->Send(to_slave.data(), to_slave.size()), static_cast<int>(to_slave.size()));
  ASSERT_EQ(Testing::ReadFirstBlockAfterHandshake(*pair_.first, kWaitMs), to_master);
  ASSERT_EQ(Testing::ReadFirstBlockAfterHandshake(*pair_.second, kWaitMs), to_slave);
  ASSERT_TRUE(velmora::test::WaitUntil(
      [&] { return static_cast<int32_t>(acknowledged.load() - last_to_master.load()) > 0; },
      std::chrono::milliseconds(kWaitMs)))
      << "the master never acknowledged the quiet side's data";

  cut = true;
  struct PendingRead {
    Core::Semaphore done;
    std::atomic<int> error{0};
  };
  auto sender = std::make_shared<PendingRead>(), quiet = std::make_shared<PendingRead>();
  for (const auto& [transport, read] : {std::pair{pair_.first, sender}, std::pair{pair_.second, quiet}}) {
    ASSERT_TRUE(transport->Recv(100, [read](const uint8_t*, size_t, int error) {
      read->error = error;
      read->done.Post();
    }));
  }
  const std::string data(4000, 'x');
  ASSERT_EQ(pair_.first->Send(data.data(), data.size()), static_cast<int>(data.size()));
  // The library's own bound is 16 s; the rest is room for a loaded machine.
  ASSERT_TRUE(sender->done.TimedWait(60000)) << "the link of the side awaiting an acknowledgement was kept";
  EXPECT_EQ(sender->error, CUDTException::ECONNLOST);
  EXPECT_TRUE(LogCapture::Get().Contains("", "the link is lost"));
  EXPECT_FALSE(quiet->done.TimedWait(0)) << "a link with nothing in flight was judged";
}

TEST_F(UDTTransportTest, TerminateEndsReadsOnBothEnds) {
  LoopbackUdp first, second;
  ASSERT_NO_FATAL_FAILURE(MakePair(first, second));
  // Zero blocks of a slow handshake may still come before the first data:
  // read up to a block of the other end's, so that the read below meets
  // nothing but the end.
  const std::string marker = "->first!";
  ASSERT_EQ(pair_.second->Send(marker.data(), marker.size()), static_cast<int>(marker.size()));
  ASSERT_EQ(Testing::ReadFirstBlockAfterHandshake(*pair_.first, kWaitMs), marker);
  Core::Semaphore local_done;
  int local_error = 0;
  ASSERT_TRUE(pair_.first->Recv(100, [&](const uint8_t*, size_t, int error) {
    local_error = error;
    local_done.Post();
  }));
  pair_.first->Terminate();
  // Terminate returns only after the pending read has failed.
  EXPECT_TRUE(local_done.TimedWait(0));
  EXPECT_NE(local_error, 0);
  EXPECT_FALSE(pair_.first->IsOpen());
  EXPECT_FALSE(pair_.first->Recv(1, [](const uint8_t*, size_t, int) { ADD_FAILURE() << "a refused read completed"; }));
  EXPECT_TRUE(LogCapture::Get().Contains("", "We're dead."));

  // The other end reads what is left of the handshake, then the end.
  ReadResult remote;
  while ((remote = ReadOnce(*pair_.second, 100)).error == 0) {
    EXPECT_EQ(remote.data, std::string(remote.data.size(), '\0'));
  }
  EXPECT_NE(remote.error, -12345) << "the end of the stream never showed";
  EXPECT_TRUE(remote.data.empty());
}

}  // namespace
}  // namespace tarvo::Net
