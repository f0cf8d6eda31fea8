#include "tolmusb/win/transport/TolmUSBTransport.h"

#include <fcntl.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/SSLContext.h"
#include "common/Net/Transport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "platform/serial/Ports.h"
#include "platform/serial/testing/ChildProgram.h"
#include "platform/serial/testing/Reading.h"
#include "common/Core/Buffer.h"
#include "common/Core/BufferPool.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/ProcessFigures.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/com/testing/ComTesting.h"
#include "tolmusb/win/transport/PacketCodec.h"
#include "tolmusb/win/transport/PacketFormat.h"
#include "tolmusb/win/transport/testing/ScriptedTranslator.h"
#include "tolmusb/win/transport/testing/ZeroRecords.h"

namespace tarvo::USB {

struct TolmUSBTransportTestPeer {
  static void RunOwnerReport(TolmUSBTransport& transport) { transport.RunOwnerReport(); }
};

namespace {

using namespace std::chrono_literals;
using Testing::Bytes;
using Testing::FakeUsbDevice;
using Testing::ScriptedSource;
using Testing::ScriptedTranslator;
using velmora::test::LogCapture;
using velmora::test::WaitUntil;

// The device connections' side: counts every report and lets the test wait
// for them.
class Recorder : public Transport::Delegate {
 public:
  void UTLaunched(uint32_t, int result) override { Note(launched, result); }
  void UTUpdated(uint32_t, const Json::Value& parameters) override {
    std::lock_guard lock(lock_);
    zips_.push_back(parameters["zip"].asString());
  }
  std::vector<std::string> Zips() {
    std::lock_guard lock(lock_);
    return zips_;
  }
  void UTClosed(uint32_t, int) override { Note(closed, 0); }
  void UTTerminated(uint32_t, int) override { Note(terminated, 0); }
  bool UTWantsReconnect(uint32_t) override {
    Note(wants_reconnect, 0);
    // Runs on the transport's own loop: a test may hold the loop here.
    if (reconnect_gate.valid()) reconnect_gate.wait_for(20s);
    return reconnect_answer;
  }
  void UTInactivityTimeout(uint32_t) override { Note(inactivity, 0); }

  // Until `counter` reached `count`.
  bool WaitFor(const int& counter, int count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return counter >= count; });
  }
  int Get(const int& counter) {
    std::lock_guard lock(lock_);
    return counter;
  }

  void Reset() {
    std::lock_guard lock(lock_);
    launched = closed = terminated = wants_reconnect = inactivity = 0;
    launch_result = -1;
    zips_.clear();
    reconnect_gate = {};
  }

  int launched = 0, closed = 0, terminated = 0, wants_reconnect = 0, inactivity = 0;
  int launch_result = -1;
  std::atomic<bool> reconnect_answer{true};
  std::shared_future<void> reconnect_gate;

 private:
  void Note(int& counter, int result) {
    std::lock_guard lock(lock_);
    ++counter;
    if (&counter == &launched) launch_result = result;
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> zips_;
};

// One end of a device connection: its translator, its reports, its transport.
struct End {
  // What this end's transport of connection 7 is made with.
  Transport::Settings Settings(std::shared_ptr<Core::WorkLoop> owner_loop, bool keep_device = false, int kind = 0,
                               Transport::Options options = {}) const {
    return {.connection_id = 7,
            .compression_kind = kind,
            .keep_device = keep_device,
            .network = network,
            .delegate = delegate,
            .owner_loop = std::move(owner_loop),
            .translators = source,
            .options = std::move(options)};
  }

  std::shared_ptr<ScriptedTranslator> translator = std::make_shared<ScriptedTranslator>();
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();
  std::shared_ptr<IO::Transport> network;
  std::shared_ptr<Transport> transport;
};

// Records numbered in their first bytes, so that the receiving end can
// tell loss, order and repeats apart.
Bytes NumberedRecord(uint32_t number, size_t length, bool compressible) {
  Bytes record(length);
  std::mt19937 random(number);
  for (size_t index = 0; index < length; ++index) {
    record[index] = compressible ? static_cast<uint8_t>("bulk-in transfer "[index % 17] + (index / 4096) % 3)
                                 : static_cast<uint8_t>(random());
  }
  Packet::WriteU32(record.data(), number);
  return record;
}

// Record numbers as they arrived, for messages that stay short.
std::vector<uint32_t> Numbers(const std::vector<Bytes>& records) {
  std::vector<uint32_t> numbers;
  for (const Bytes& record : records) numbers.push_back(Packet::ReadU32(record.data()));
  return numbers;
}

void ExpectSameStream(const std::vector<Bytes>& sent, const std::vector<Bytes>& received) {
  ASSERT_EQ(Numbers(sent), Numbers(received));
  for (size_t index = 0; index < sent.size(); ++index) {
    ASSERT_EQ(sent[index], received[index]) << "record " << index;
  }
}

class TolmUSBTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SSL::Initialize();
    Core::Logging::AddWriter(&LogCapture::Get(), 5);
    Core::Logging::AddWriter(Core::Logging::GetStderrWriter(), 5);
    Core::Logging::SetLevel(Core::Logging::kDebug, 5);
  }

  void SetUp() override {
    context_ = SSL::CreateContextDH();
    ASSERT_TRUE(context_);
    owner_loop_->Launch(1);
  }

  void TearDown() override {
    for (End* end : {&sharing_, &using_}) {
      if (end->transport) end->transport->Terminate();
      if (end->network) end->network->Terminate();
    }
    // The last report comes after Terminate; the delegates must see it.
    for (End* end : {&sharing_, &using_}) {
      if (end->transport) {
        EXPECT_TRUE(end->delegate->WaitFor(end->delegate->terminated, 1));
      }
    }
    owner_loop_->Terminate(true);
    // Driver workers and queued reports hold the transports; once these
    // are gone, no thread of theirs runs on past the test.
    for (End* end : {&sharing_, &using_}) {
      std::weak_ptr<Transport> transport = std::exchange(end->transport, nullptr);
      EXPECT_TRUE(velmora::test::WaitUntil([&] { return transport.expired(); }, 20s));
    }
  }

  // Ends both transports and starts the next case afresh.
  void Restart() {
    TearDown();
    for (End* end : {&sharing_, &using_}) {
      end->network.reset();
      end->translator = std::make_shared<ScriptedTranslator>();
      end->source = std::make_shared<ScriptedSource>();
      end->delegate->Reset();
    }
    owner_loop_ = Core::WorkLoop::Create("owner");
    owner_loop_->Launch(1);
  }

  // A new TLS link, its accepting end for the sharing side.
  void Link(int sharing_to_using_buffer_bytes = 0) {
    auto pair = Net::Testing::MakeTransportPair(context_, context_, sharing_to_using_buffer_bytes);
    ASSERT_TRUE(pair.server && pair.client);
    sharing_.network = pair.server;
    using_.network = pair.client;
  }

  // Both ends started over a new link, with their start-ups reported;
  // `configure` sees each transport before it starts.
  void Start(int kind, bool keep_device, Transport::Options options = {}, uint32_t idle_seconds = 0,
             const std::function<void(Transport&)>& configure = nullptr) {
    Link();
    sharing_.source->server = sharing_.translator;
    using_.source->client = using_.translator;
    sharing_.transport = Transport::Create(sharing_.Settings(owner_loop_, keep_device, kind, options));
    using_.transport = Transport::Create(using_.Settings(owner_loop_, keep_device, kind, options));
    if (configure) {
      configure(*sharing_.transport);
      configure(*using_.transport);
    }
    ASSERT_TRUE(sharing_.transport->ShareUsbDevice(device_, idle_seconds));
    ASSERT_TRUE(using_.transport->StartUsbClient(idle_seconds));
    for (End* end : {&sharing_, &using_}) {
      ASSERT_TRUE(end->delegate->WaitFor(end->delegate->launched, 1));
      EXPECT_EQ(0, end->delegate->launch_result);
    }
  }

  // `count` numbered records pushed into each end's driver.
  std::vector<Bytes> PushRecords(End& end, uint32_t first, size_t count, size_t length, bool compressible) {
    std::vector<Bytes> records;
    for (size_t index = 0; index < count; ++index) {
      records.push_back(NumberedRecord(first + static_cast<uint32_t>(index), length, compressible));
      end.translator->Push(records.back());
    }
    return records;
  }

  // Until each end got what the other's driver gave, then compares.
  void ExpectDelivered(const std::vector<Bytes>& to_using, const std::vector<Bytes>& to_sharing) {
    ASSERT_TRUE(using_.translator->WaitForReceived(to_using.size(), 120s));
    ASSERT_TRUE(sharing_.translator->WaitForReceived(to_sharing.size(), 120s));
    ExpectSameStream(to_using, using_.translator->Received());
    ExpectSameStream(to_sharing, sharing_.translator->Received());
  }

  std::shared_ptr<FakeUsbDevice> device_ = std::make_shared<FakeUsbDevice>("USB/VID_1234&PID_5678");
  SSL::ContextPtr context_;
  std::shared_ptr<Core::WorkLoop> owner_loop_ = Core::WorkLoop::Create("owner");
  End sharing_, using_;
};

class TolmUSBTransportBulkTest : public TolmUSBTransportTest, public ::testing::WithParamInterface<int> {};

TEST_P(TolmUSBTransportBulkTest, TwentyMegabytesEachWayArriveIntact) {
  const int kind = GetParam();
  constexpr size_t kRecordBytes = 65536, kRecords = 320;  // 20 MiB
  // Parcels and their acknowledgements ride along with one of the kinds.
  Start(kind, /*keep_device=*/kind == 2);
  const auto to_using = PushRecords(sharing_, 1, kRecords, kRecordBytes, true);
  const auto to_sharing = PushRecords(using_, 100001, kRecords, kRecordBytes, true);
  ExpectDelivered(to_using, to_sharing);
  uint64_t received = 0, sent = 0;
  sharing_.transport->GetTrafficCounters(received, sent);
  if (kind != 0) {
    EXPECT_LT(sent, kRecords * kRecordBytes / 2);
  } else {
    EXPECT_GT(sent, kRecords * kRecordBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Zip, TolmUSBTransportBulkTest, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(Packet::KindName(info.param)); });

TEST_F(TolmUSBTransportTest, SetCompressionTellsThePeerAndBothOwners) {
  Start(0, false);
  using_.transport->SetCompression(2);
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return sharing_.delegate->Zips().size() == 1; }, 20s));
  EXPECT_EQ(std::vector<std::string>{"lz4"}, sharing_.delegate->Zips());
  EXPECT_EQ(std::vector<std::string>{"lz4"}, using_.delegate->Zips());
  // The sharing side now compresses what it sends too.
  PushRecords(sharing_, 1, 20, 65536, true);
  ASSERT_TRUE(using_.translator->WaitForReceived(20, 20s));
  uint64_t received = 0, sent = 0;
  sharing_.transport->GetTrafficCounters(received, sent);
  EXPECT_LT(sent, 20u * 65536 / 2);
}

TEST_F(TolmUSBTransportTest, ALinkCutMidStreamAndRestoredInTimeLosesReordersAndRepeatsNothing) {
  Transport::Options options;
  options.reconnect_seconds = 60;
  // Little room for kept parcels: the senders wait for acknowledgements
  // while the link is down and go on while the resend runs.
  options.kept_parcel_bytes = 1 << 20;
  constexpr size_t kRecordBytes = 32768, kRecords = 600;
  // The link breaks under both ends while a quarter of the records has
  // come and more are on their way.
  using_.translator->SetReceiveHook([this](size_t count) {
    if (count != kRecords / 4) return;
    sharing_.network->Terminate();
    using_.network->Terminate();
  });
  Start(2, true, options);
  const auto to_using = PushRecords(sharing_, 1, kRecords, kRecordBytes, false);
  // The other way, records keep coming from the driver before, during and
  // after the outage, so that some are taken just as the new link arrives.
  std::vector<Bytes> to_sharing;
  for (uint32_t index = 0; index < kRecords; ++index) {
    to_sharing.push_back(NumberedRecord(100001 + index, kRecordBytes, true));
  }
  std::jthread pusher([&] {
    for (const Bytes& record : to_sharing) {
      using_.translator->Push(record);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->wants_reconnect, 1));
  ASSERT_TRUE(using_.delegate->WaitFor(using_.delegate->wants_reconnect, 1));
  EXPECT_TRUE(sharing_.transport->IsReconnecting());
  uint64_t start = 0;
  uint32_t seconds = 0;
  EXPECT_TRUE(using_.transport->GetReconnectInfo(start, seconds));
  EXPECT_EQ(60u, seconds);

  Link();
  ASSERT_TRUE(sharing_.transport->AttachConnection(sharing_.network, ""));
  ASSERT_TRUE(using_.transport->AttachConnection(using_.network, ""));
  EXPECT_FALSE(sharing_.transport->IsReconnecting());
  pusher.join();
  ExpectDelivered(to_using, to_sharing);
  EXPECT_EQ(0, sharing_.delegate->Get(sharing_.delegate->terminated));
  EXPECT_EQ(1, sharing_.delegate->Get(sharing_.delegate->wants_reconnect));
}

TEST_F(TolmUSBTransportTest, ALinkNotRestoredWithinTheWindowReleasesTheDeviceOnBothSides) {
  Transport::Options options;
  options.reconnect_seconds = 1;
  Start(0, true, options);
  PushRecords(sharing_, 1, 5, 500, true);
  ASSERT_TRUE(using_.translator->WaitForReceived(5, 20s));
  sharing_.network->Terminate();
  using_.network->Terminate();
  for (End* end : {&sharing_, &using_}) {
    ASSERT_TRUE(end->delegate->WaitFor(end->delegate->terminated, 1));
    EXPECT_EQ(1, end->translator->shutdowns());
    EXPECT_FALSE(end->transport->IsReconnecting());
  }
  ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->closed, 1));
  EXPECT_EQ(1, sharing_.source->destroyed.load());
}


TEST_F(TolmUSBTransportTest, EncryptedConnectionsCarryRecordsIntactWithEitherCipher) {
  for (Packet::Cipher cipher : {Packet::Cipher::kRc4, Packet::Cipher::kAes256Gcm}) {
    SCOPED_TRACE(static_cast<int>(cipher));
    Start(2, cipher == Packet::Cipher::kAes256Gcm, {}, 0, [cipher](Transport& transport) {
      transport.SetEncryptionKey("symmetric key of the connection");
      transport.SetCipher(cipher);
    });
    const auto to_using = PushRecords(sharing_, 1, 40, 20000, false);
    const auto to_sharing = PushRecords(using_, 100001, 40, 20000, true);
    ExpectDelivered(to_using, to_sharing);
    Restart();
  }
}

TEST_F(TolmUSBTransportTest, AKeyMismatchUnderAesGcmDropsTheConnection) {
  int index = 0;
  Start(0, false, {}, 0, [&index](Transport& transport) {
    transport.SetEncryptionKey(index++ == 0 ? "one key" : "another key");
    transport.SetCipher(Packet::Cipher::kAes256Gcm);
  });
  PushRecords(using_, 1, 1, 500, true);
  ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->terminated, 1));
  EXPECT_EQ(0u, sharing_.translator->Received().size());
  EXPECT_TRUE(LogCapture::Get().Contains("conn_id:7", "failed its authentication"));
}

TEST_F(TolmUSBTransportTest, ASharedDeviceThatComesBackIsResetAndTheClientStartsAgain) {
  Transport::Options options;
  options.attach_timeout_ms = 5000;
  Start(0, false, options);
  LogCapture::Get().Clear();
  sharing_.translator->PushGone();
  // The device watcher reaches the transport as the device's owner.
  std::shared_ptr<BaseDevice::Owner> owner = device_->GetOwner();
  ASSERT_TRUE(owner);
  owner->OnDeviceDetached([] { ADD_FAILURE() << "the device was given up"; });
  owner->OnDeviceDetached(nullptr);
  EXPECT_TRUE(LogCapture::Get().Contains("conn_id:7", "RESET packet is scheduled already."));
  // The driver worker found no data and waits for the device.
  ASSERT_TRUE(LogCapture::Get().WaitForLine("conn_id:7", "no data.", 20s));
  bool keep = false;
  owner->OnDeviceAttached(keep);
  EXPECT_TRUE(LogCapture::Get().Contains("conn_id:7", "Canceled device attach timeout."));
  ASSERT_TRUE(LogCapture::Get().WaitForLine("conn_id:7", "Got RESET packet", 20s));
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return using_.translator->starts() == 2; }, 20s));
  EXPECT_EQ(1, using_.translator->shutdowns());
  // Records flow again both ways on the same connection.
  const auto to_using = PushRecords(sharing_, 1, 3, 1000, true);
  const auto to_sharing = PushRecords(using_, 11, 3, 1000, true);
  ExpectDelivered(to_using, to_sharing);
  EXPECT_EQ(0, sharing_.delegate->Get(sharing_.delegate->terminated));
  EXPECT_EQ(0, using_.delegate->Get(using_.delegate->terminated));
}

TEST_F(TolmUSBTransportTest, ASharedDeviceThatStaysAwayIsGivenUp) {
  Transport::Options options;
  options.attach_timeout_ms = 300;
  Start(0, false, options);
  std::atomic<int> given_up{0};
  device_->GetOwner()->OnDeviceDetached([&] { ++given_up; });
  ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->terminated, 1));
  ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->closed, 1));
  EXPECT_EQ(1, given_up.load());
  EXPECT_EQ(1, sharing_.source->destroyed.load());
}

// The device watcher takes the owner of a shared device and calls it a
// moment later (the device was unplugged or came back); the connection may
// end in between, as its peer left, and its owner let go of it: what the
// watcher took keeps the connection whole until its call is over.
TEST_F(TolmUSBTransportTest, ADeviceEventForAConnectionThatEndedMeanwhileFindsItWhole) {
  Start(0, false);
  auto owner = device_->GetOwner();
  ASSERT_TRUE(owner);
  sharing_.transport->Terminate();
  ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->terminated, 1));
  EXPECT_EQ(device_->GetOwner(), nullptr) << "an ended connection no longer owns the device";
  const std::weak_ptr<Transport> ended = std::exchange(sharing_.transport, nullptr);
  EXPECT_FALSE(velmora::test::WaitUntil([&] { return ended.expired(); }, 2s)) << "the watcher's hold keeps it";
  bool keep = false;
  owner->OnDeviceAttached(keep);
  owner->OnDeviceDetached([] { ADD_FAILURE() << "an ended connection has no device to give up"; });
  owner = nullptr;
  EXPECT_TRUE(ended.expired());
}

TEST_F(TolmUSBTransportTest, NoTrafficWithinTheIdleTimeOutIsReported) {
  Start(0, false, {}, 1);
  bool activity = false;
  uint32_t idle = 0;
  using_.transport->GetStatus(activity, idle);
  EXPECT_TRUE(activity);
  EXPECT_EQ(1u, idle);
  using_.transport->GetStatus(activity, idle);
  EXPECT_FALSE(activity);
  ASSERT_TRUE(using_.delegate->WaitFor(using_.delegate->inactivity, 1, 10s));
  ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->inactivity, 1, 10s));
}

TEST_F(TolmUSBTransportTest, ALostLinkEndsTheConnectionWhenNoNewOneIsWantedOrKept) {
  struct Case {
    const char* name;
    bool keep_device;
    bool disable_keep;
    bool reconnect_answer;
    int wants_reconnect;
  } kCases[] = {
      {"not kept", false, false, true, 0},
      {"keeping switched off", true, true, true, 0},
      {"no new link to be had", true, false, false, 1},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    sharing_.delegate->reconnect_answer = test.reconnect_answer;
    Start(0, test.keep_device);
    if (test.disable_keep) sharing_.transport->DisableKeepDevice();
    EXPECT_EQ(test.keep_device && !test.disable_keep, sharing_.transport->IsKeepDevice());
    sharing_.network->Terminate();
    ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->terminated, 1));
    EXPECT_EQ(test.wants_reconnect, sharing_.delegate->Get(sharing_.delegate->wants_reconnect));
    Restart();
  }
}


// The sharing end alone, its peer the test writing raw bytes.
class TolmUSBTransportRawPeerTest : public TolmUSBTransportTest {
 protected:
  void SetUp() override {
    TolmUSBTransportTest::SetUp();
    Link();
    sharing_.source->server = sharing_.translator;
    sharing_.transport = Transport::Create(sharing_.Settings(owner_loop_));
    ASSERT_TRUE(sharing_.transport->ShareUsbDevice(std::make_shared<FakeUsbDevice>("USB/VID_1234&PID_5678"), 0));
    ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->launched, 1));
  }
  void Write(uint32_t type_word, uint32_t size, const Bytes& body = {}) {
    Bytes bytes(8);
    Packet::WriteHeader(bytes.data(), type_word, size);
    bytes.insert(bytes.end(), body.begin(), body.end());
    ASSERT_EQ(static_cast<int>(bytes.size()), using_.network->Send(bytes.data(), bytes.size()));
  }
};

TEST_F(TolmUSBTransportRawPeerTest, AHeaderAnnouncingTooLargeABodyDropsTheConnectionUnread) {
  Write(Packet::kRequest, 0x7FFFFFFF);
  ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->terminated, 1));
  EXPECT_TRUE(LogCapture::Get().Contains("conn_id:7", "over the limit"));
  EXPECT_TRUE(sharing_.translator->Received().empty());
}

TEST_F(TolmUSBTransportRawPeerTest, ASizeWithItsTopBitSetCarriesNoBody) {
  Write(0x80000027, 0x80000000);  // SetCompress "lz4"
  const Bytes record = NumberedRecord(1, 200, false);
  Write(Packet::kRequest, static_cast<uint32_t>(record.size()), record);
  ASSERT_TRUE(sharing_.translator->WaitForReceived(1, 20s));
  EXPECT_EQ(std::vector<Bytes>{record}, sharing_.translator->Received());
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return sharing_.delegate->Zips() == std::vector<std::string>{"lz4"}; }, 20s));
}

// --- The test's own end of the link, speaking the wire.

Bytes Frame(uint32_t type_word, const Bytes& body) {
  Bytes bytes(Packet::kHeaderBytes);
  Packet::WriteHeader(bytes.data(), type_word, static_cast<uint32_t>(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

Bytes Parcel(uint64_t number, const Bytes& inner) {
  Bytes body(Packet::kParcelNumberBytes);
  Packet::WriteU64(body.data(), number);
  body.insert(body.end(), inner.begin(), inner.end());
  return Frame(Packet::kNumberedParcel, body);
}

// A parcel of the using side with a small request, numbered in the record.
Bytes SmallParcel(uint64_t number) { return Parcel(number, Frame(Packet::kRequest, NumberedRecord(number, 8, false))); }

Bytes Parcels(const std::vector<uint64_t>& numbers) {
  Bytes bytes;
  for (uint64_t number : numbers) {
    const Bytes parcel = SmallParcel(number);
    bytes.insert(bytes.end(), parcel.begin(), parcel.end());
  }
  return bytes;
}

struct WirePacket {
  bool read = false;
  uint32_t type_word = 0;
  Bytes body;
};

// The next packet on `network`; `read` false when none came in time.
WirePacket ReadPacket(const std::shared_ptr<IO::Transport>& network) {
  auto done = std::make_shared<std::promise<WirePacket>>();
  const bool queued = network->RecvExact(Packet::kHeaderBytes, [network, done](const uint8_t* data, size_t size,
                                                                                int error) {
    if (error != 0 || size != Packet::kHeaderBytes) return done->set_value({});
    const uint32_t type_word = Packet::ReadU32(data);
    const uint32_t length = Packet::ReadU32(data + 4);
    if (length == 0) return done->set_value({true, type_word, {}});
    if (!network->RecvExact(length, [done, type_word](const uint8_t* body, size_t count, int failure) {
          if (failure != 0) return done->set_value({});
          done->set_value({true, type_word, Bytes(body, body + count)});
        })) {
      done->set_value({});
    }
  });
  if (!queued) return {};
  auto result = done->get_future();
  if (result.wait_for(20s) != std::future_status::ready) return {};
  return result.get();
}

// The number of a parcel as the wire carries it without a seal.
uint64_t ParcelNumber(const WirePacket& packet) {
  return packet.body.size() >= 8 ? Packet::ReadU64(packet.body.data()) : 0;
}

// One transport, its peer the test on the other end of the link.
class TolmUSBTransportWireTest : public TolmUSBTransportTest {
 protected:
  End& StartAgainstWire(bool sharing_side, bool keep_device, Transport::Options options = {},
                        const std::function<void(Transport&)>& configure = nullptr,
                        int sharing_to_using_buffer_bytes = 0) {
    Link(sharing_to_using_buffer_bytes);
    End& end = sharing_side ? sharing_ : using_;
    wire_ = sharing_side ? using_.network : sharing_.network;
    (sharing_side ? end.source->server : end.source->client) = end.translator;
    end.transport = Transport::Create(end.Settings(owner_loop_, keep_device, 0, options));
    if (configure) configure(*end.transport);
    EXPECT_TRUE(sharing_side ? end.transport->ShareUsbDevice(device_, 0) : end.transport->StartUsbClient(0));
    EXPECT_TRUE(end.delegate->WaitFor(end.delegate->launched, 1));
    return end;
  }
  void WriteWire(const Bytes& bytes) {
    EXPECT_EQ(static_cast<int>(bytes.size()), wire_->Send(bytes.data(), bytes.size()));
  }
  std::shared_ptr<IO::Transport> wire_;
};

using SteadyClock = std::chrono::steady_clock;

// Parcels with gaps cost about what parcels in order cost, and a peer that
// opens one gap more than the bound loses the connection.
TEST_F(TolmUSBTransportWireTest, ParcelsWithGapsCostLittleAndOneGapTooManyEndsTheConnection) {
  constexpr uint64_t kStart = Packet::kUsingCounterStart;
  constexpr size_t kGaps = ReceivedParcels::kMaxGaps;
  std::vector<uint64_t> contiguous, gapped, too_many;
  for (uint64_t index = 1; index <= 2 * kGaps; ++index) contiguous.push_back(kStart + index);
  for (uint64_t index = 0; index < kGaps; ++index) gapped.push_back(kStart + 2 + 2 * index);
  for (uint64_t index = kGaps; index > 0; --index) gapped.push_back(kStart + 1 + 2 * (index - 1));
  // Above all of those, every other number: the last opens a gap too many.
  for (uint64_t index = 0; index <= kGaps; ++index) too_many.push_back(kStart + 2 * kGaps + 2 + 2 * index);
  const auto deliver = [&](End& end, const std::vector<uint64_t>& numbers, size_t total) {
    const auto start = SteadyClock::now();
    WriteWire(Parcels(numbers));
    EXPECT_TRUE(end.translator->WaitForReceived(total, 120s));
    return SteadyClock::now() - start;
  };
  const auto contiguous_time = deliver(StartAgainstWire(true, false), contiguous, contiguous.size());
  Restart();
  End& end = StartAgainstWire(true, false);
  const auto gapped_time = deliver(end, gapped, gapped.size());
  EXPECT_LT(gapped_time, 20 * contiguous_time + 2s);

  LogCapture::Get().Clear();
  WriteWire(Parcels(too_many));
  ASSERT_TRUE(end.delegate->WaitFor(end.delegate->terminated, 1));
  EXPECT_TRUE(LogCapture::Get().Contains("conn_id:7", "too far ahead"));
  EXPECT_EQ(2 * kGaps + kGaps, end.translator->Received().size());
}

// A PacketCodec::Delegate that keeps nothing: the test's codec only makes
// genuine packets of the using side.
class Discard : public PacketCodec::Delegate {
  void OnRecord(const uint8_t*, size_t) override {}
  void OnReset() override {}
  void OnSetCompress(int) override {}
  void OnAcknowledge(uint64_t) override {}
};

// One packet each, from a peer (or a party on the path) that means harm:
// the connection ends and nothing of it reaches the driver.
TEST_F(TolmUSBTransportWireTest, HostilePacketsEndTheConnectionAndReachNoDriver) {
  const std::string key = "symmetric key of the connection";
  Discard discard;
  Core::Logging::Logger logger("conn_id:8", 5);
  // The genuine peer's codec, and one whose cipher offer was stripped.
  PacketCodec genuine(logger, discard, 1 << 20), stripped(logger, discard, 1 << 20);
  for (PacketCodec* codec : {&genuine, &stripped}) {
    codec->SetSide(Packet::Side::kUsing);
    codec->SetCounter(Packet::kUsingCounterStart);
    codec->SetKey(key, false);
    codec->SetEncryption(true);
  }
  genuine.SetCipher(Packet::Cipher::kAes256Gcm);
  const auto parcel_of = [](PacketCodec& codec, const Bytes& record) {
    const Bytes request = Frame(Packet::kRequest, record);
    CBuffer packet(request.data(), request.size());
    uint64_t number = 0;
    auto parcel = codec.MakeOutgoingParcel(packet, true, number);
    Bytes bytes(parcel->GetData(), parcel->GetData() + parcel->GetSize());
    CBufferPool::Instance()->ReturnBuffer(parcel);
    return bytes;
  };
  auto acks = genuine.MakeAcks({10001});
  const Bytes genuine_ack(acks->GetData(), acks->GetData() + acks->GetSize());
  CBufferPool::Instance()->ReturnBuffer(acks);
  const Bytes genuine_parcel = parcel_of(genuine, NumberedRecord(1, 300, true));
  Bytes plain_ack(8);
  Packet::WriteU64(plain_ack.data(), 10001);
  const Bytes bomb = Frame(0x80000013, Testing::DeflatedZeroRecord(1000, 16u << 20));

  struct Case {
    const char* name;
    bool keyed;
    std::vector<Bytes> packets;
    size_t delivered;
    const char* message;
  } kCases[] = {
      {"a parcel far ahead", false, {SmallParcel(Packet::kUsingCounterStart + ReceivedParcels::kMaxAhead + 1)}, 0,
       "too far ahead"},
      {"a zlib bomb", false, {bomb}, 0, "uncompression error"},
      {"a forged plain acknowledgement", true, {Frame(Packet::kNumberedAck, plain_ack)}, 0, "an unencrypted packet"},
      {"a forged plain RESET", true, {Frame(Packet::kReset, {})}, 0, "an unencrypted packet"},
      {"a replayed sealed acknowledgement", true, {genuine_ack, genuine_ack}, 0, "replayed or out of place"},
      {"a sealed parcel, then a bit flipped in it", true, {genuine_parcel, [&] {
         Bytes flipped = genuine_parcel;
         flipped[40] ^= 1;
         return flipped;
       }()},
       1, "failed its authentication"},
      {"an RC4 parcel where the offer was stripped", true, {parcel_of(stripped, NumberedRecord(2, 300, true))}, 0,
       "an unencrypted packet"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    End& end = StartAgainstWire(true, false, {}, [&](Transport& transport) {
      if (!test.keyed) return;
      transport.SetEncryptionKey(key);
      transport.SetCipher(Packet::Cipher::kAes256Gcm);
    });
    LogCapture::Get().Clear();
    for (const Bytes& packet : test.packets) WriteWire(packet);
    ASSERT_TRUE(end.delegate->WaitFor(end.delegate->terminated, 1));
    EXPECT_TRUE(LogCapture::Get().Contains("conn_id:7", test.message));
    EXPECT_FALSE(LogCapture::Get().Contains("conn_id:7", "Got RESET packet"));
    EXPECT_EQ(test.delivered, end.translator->Received().size());
    Restart();
  }
}

// On a kept sealed connection, a packet anyone on the path could make (here
// a plain acknowledgement of the parcel in flight) drops the link alone:
// the connection asks for a new link, and the parcel goes out again on it.
TEST_F(TolmUSBTransportWireTest, AForgedPacketOnAKeptSealedConnectionDropsOnlyTheLink) {
  End& end = StartAgainstWire(true, true, {}, [](Transport& transport) {
    transport.SetEncryptionKey("symmetric key of the connection");
    transport.SetCipher(Packet::Cipher::kAes256Gcm);
  });
  end.translator->Push(NumberedRecord(1, 100, false));
  const WirePacket sent = ReadPacket(wire_);
  ASSERT_EQ(Packet::kNumberedParcel, sent.type_word & Packet::kTypeMask);
  Bytes forged_ack(8);
  Packet::WriteU64(forged_ack.data(), ParcelNumber(sent));
  WriteWire(Frame(Packet::kNumberedAck, forged_ack));
  ASSERT_TRUE(end.delegate->WaitFor(end.delegate->wants_reconnect, 1));
  EXPECT_TRUE(LogCapture::Get().Contains("conn_id:7", "an unencrypted packet"));
  Link();
  wire_ = using_.network;
  ASSERT_TRUE(end.transport->AttachConnection(sharing_.network, ""));
  const WirePacket resent = ReadPacket(wire_);
  EXPECT_EQ(sent.type_word, resent.type_word);
  EXPECT_EQ(sent.body, resent.body) << "the kept parcel, as it was sealed";
  EXPECT_EQ(0, end.delegate->Get(end.delegate->terminated));
}

// A peer that sends parcels and reads nothing back: their acknowledgements
// wait in a bounded list, and past it the link goes, with the process grown
// by little.
TEST_F(TolmUSBTransportWireTest, APeerThatReadsNoAcknowledgementsLosesItsLink) {
  sharing_.translator = std::make_shared<ScriptedTranslator>(0, ScriptedTranslator::Keep::kCountOnly);
  // Small socket buffers on the way back: the acknowledgements soon stop.
  End& end = StartAgainstWire(true, false, {}, nullptr, 16384);
  const int64_t before = velmora::test::LiveHeapBytes();
  int64_t most_grown = 0;
  // Some 20,000 parcels fill the buffers and the list; the bound on the
  // batches only ends a run where nothing is bounded.
  constexpr size_t kBatch = 5000, kMostBatches = 40;
  uint64_t next = Packet::kUsingCounterStart + 1;
  size_t batches = 0;
  for (; batches < kMostBatches && end.delegate->Get(end.delegate->terminated) == 0; ++batches) {
    std::vector<uint64_t> numbers;
    for (size_t index = 0; index < kBatch; ++index) numbers.push_back(next++);
    const Bytes bytes = Parcels(numbers);
    if (wire_->Send(bytes.data(), bytes.size()) < 0) break;
    most_grown = std::max(most_grown, velmora::test::LiveHeapBytes() - before);
  }
  ASSERT_TRUE(end.delegate->WaitFor(end.delegate->terminated, 1)) << batches << " batches sent";
  EXPECT_TRUE(LogCapture::Get().Contains("conn_id:7", "reads none of"));
  EXPECT_LT(most_grown, 32 << 20) << "bytes grown at most, " << batches << " batches sent";
}

// Kept parcels go out on a new link before any taken meanwhile, also when
// the driver gives a record between the new link's arrival and its resend.
TEST_F(TolmUSBTransportWireTest, ANewLinkCarriesTheKeptParcelsBeforeAnyNewOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  sharing_.delegate->reconnect_gate = released;
  End& end = StartAgainstWire(true, true);
  for (uint32_t number = 1; number <= 3; ++number) end.translator->Push(NumberedRecord(number, 100, false));
  for (uint64_t number = 10001; number <= 10003; ++number) {
    EXPECT_EQ(number, ParcelNumber(ReadPacket(wire_))) << "none acknowledged: all stay kept";
  }
  // The link breaks; the new one arrives while the transport's loop is
  // busy (asking its owner for the new link), so its resend waits.
  wire_->Terminate();
  ASSERT_TRUE(end.delegate->WaitFor(end.delegate->wants_reconnect, 1));
  Link();
  wire_ = using_.network;
  ASSERT_TRUE(end.transport->AttachConnection(sharing_.network, ""));
  end.translator->Push(NumberedRecord(4, 100, false));
  ASSERT_TRUE(end.translator->WaitForReads(5, 20s)) << "the worker is done with record 4";
  release.set_value();
  std::vector<uint64_t> order;
  for (int index = 0; index < 4; ++index) order.push_back(ParcelNumber(ReadPacket(wire_)));
  EXPECT_EQ((std::vector<uint64_t>{10001, 10002, 10003, 10004}), order);
}

// A new link that arrives while a RESET restarts the using side's
// translator is read from once, when the translator is up again: records on
// it reach the new translator whole and in order.
TEST_F(TolmUSBTransportWireTest, ANewLinkDuringARestartAfterAResetIsReadOnceTheTranslatorIsUp) {
  std::promise<void> release;
  End& end = StartAgainstWire(false, true);
  end.translator->HoldShutdown(release.get_future().share());
  WriteWire(Frame(Packet::kReset, {}));
  ASSERT_TRUE(WaitUntil([&] { return end.translator->shutdowns() == 1; }, 20s));
  Link();
  wire_ = sharing_.network;
  ASSERT_TRUE(end.transport->AttachConnection(using_.network, ""));
  std::vector<Bytes> records;
  for (uint32_t number = 1; number <= 3; ++number) {
    records.push_back(NumberedRecord(number, 200, false));
    WriteWire(Frame(Packet::kRequest, records.back()));
  }
  release.set_value();
  ASSERT_TRUE(end.translator->WaitForReceived(records.size(), 20s));
  ExpectSameStream(records, end.translator->Received());
  EXPECT_EQ(2, end.translator->starts());
  EXPECT_EQ(0, end.delegate->Get(end.delegate->terminated));
}

// The resend is written from the transport's own loop: the owner's attach
// returns while the new link's peer has not read a byte of it, also where
// the old link held less than a record for its peer that read nothing, as a
// path of 1500-byte packets does.
TEST_F(TolmUSBTransportWireTest, AttachingReturnsWhileTheNewLinksPeerReadsNothing) {
  constexpr size_t kRecords = 24, kRecordBytes = 1 << 20;  // far more than the socket holds
  struct Case {
    const char* name;
    int old_link_buffer_bytes;
  } kCases[] = {
      {"the old link with loopback's own buffers", 0},
      {"the old link with buffers far smaller than a record", 16384},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    End& end = StartAgainstWire(true, true, {}, nullptr, test.old_link_buffer_bytes);
    end.translator->Push(NumberedRecord(1, kRecordBytes, false), kRecords);
    // The first record taken breaks the link mid-stream; its write may
    // never end while the peer reads nothing, so no later read is awaited.
    ASSERT_TRUE(end.translator->WaitForReads(1, 20s));
    wire_->Terminate();
    ASSERT_TRUE(end.delegate->WaitFor(end.delegate->wants_reconnect, 1));
    ASSERT_TRUE(end.translator->WaitForReads(kRecords + 1, 20s)) << "all kept while no link is there";
    Link();
    wire_ = using_.network;
    auto attached =
        std::async(std::launch::async, [&] { return end.transport->AttachConnection(sharing_.network, ""); });
    const bool returned = attached.wait_for(20s) == std::future_status::ready;
    if (!returned) wire_->Terminate();  // which ends a write blocked on it
    ASSERT_TRUE(returned) << "the attach waited for the peer to read";
    EXPECT_TRUE(attached.get());
    for (uint64_t number = 10001; number < 10001 + kRecords; ++number) {
      ASSERT_EQ(number, ParcelNumber(ReadPacket(wire_)));
    }
    Restart();
  }
}

// Each side's parcels start one above its counter start, and a parcel
// numbered at or below the peer's start is taken for a repeat.
TEST_F(TolmUSBTransportWireTest, EachSidesParcelsStartAboveItsCounterStart) {
  struct Case {
    bool sharing_side;
    uint64_t first_sent;
    uint64_t peer_start;
  } kCases[] = {
      {true, Packet::kSharingCounterStart + 1, Packet::kUsingCounterStart},
      {false, Packet::kUsingCounterStart + 1, Packet::kSharingCounterStart},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.sharing_side ? "sharing" : "using");
    End& end = StartAgainstWire(test.sharing_side, true);
    end.translator->Push(NumberedRecord(1, 50, false));
    const WirePacket first = ReadPacket(wire_);
    EXPECT_EQ(Packet::kNumberedParcel, first.type_word);
    EXPECT_EQ(test.first_sent, ParcelNumber(first));
    WriteWire(Parcels({test.peer_start, test.peer_start + 1}));
    ASSERT_TRUE(end.translator->WaitForReceived(1, 20s));
    // Both are acknowledged, one at a time or together.
    std::vector<uint64_t> acknowledged;
    for (int reads = 0; reads < 2 && acknowledged.size() < 2; ++reads) {
      const WirePacket ack = ReadPacket(wire_);
      ASSERT_EQ(Packet::kNumberedAck, ack.type_word);
      for (size_t at = 0; at + 8 <= ack.body.size(); at += 8) acknowledged.push_back(Packet::ReadU64(&ack.body[at]));
    }
    EXPECT_EQ((std::vector<uint64_t>{test.peer_start, test.peer_start + 1}), acknowledged);
    EXPECT_EQ(std::vector<uint32_t>{static_cast<uint32_t>(test.peer_start + 1)},
              Numbers(end.translator->Received()));
    Restart();
  }
}

// The reconnect window, on a clock the test moves: 180 s, and a new link
// within it cancels its end.
TEST_F(TolmUSBTransportTest, TheReconnectWindowIsOneHundredAndEightySeconds) {
  struct Case {
    const char* name;
    bool attach;
  } kCases[] = {
      {"a new link a millisecond before the end", true},
      {"no new link", false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    auto clock = std::make_shared<velmora::test::ManualClock>();
    Transport::Options options;
    options.clock = clock;
    Start(0, true, options);
    sharing_.network->Terminate();
    using_.network->Terminate();
    ASSERT_TRUE(WaitUntil([&] { return clock->PendingDelays() == std::vector<uint64_t>{180000, 180000}; }, 20s));
    clock->Advance(179999);
    for (End* end : {&sharing_, &using_}) {
      EXPECT_TRUE(end->transport->IsReconnecting());
      EXPECT_EQ(0, end->delegate->Get(end->delegate->terminated));
    }
    if (test.attach) {
      Link();
      ASSERT_TRUE(sharing_.transport->AttachConnection(sharing_.network, ""));
      ASSERT_TRUE(using_.transport->AttachConnection(using_.network, ""));
    }
    clock->Advance(1);
    if (!test.attach) {
      for (End* end : {&sharing_, &using_}) ASSERT_TRUE(end->delegate->WaitFor(end->delegate->terminated, 1));
    } else {
      clock->Advance(3600000);
      ExpectDelivered(PushRecords(sharing_, 1, 3, 100, true), PushRecords(using_, 11, 3, 100, true));
      EXPECT_EQ(0, sharing_.delegate->Get(sharing_.delegate->terminated));
      EXPECT_EQ(0, using_.delegate->Get(using_.delegate->terminated));
    }
    Restart();
  }
}

// The attach time-out, on a clock the test moves: a device back within it
// cancels it; one that stays away is given up when it ends.
TEST_F(TolmUSBTransportTest, ADeviceBackInTimeCancelsTheAttachTimeOut) {
  for (bool comes_back : {true, false}) {
    SCOPED_TRACE(comes_back ? "comes back" : "stays away");
    auto clock = std::make_shared<velmora::test::ManualClock>();
    Transport::Options options;
    options.clock = clock;
    Start(0, false, options);
    std::atomic<int> given_up{0};
    device_->GetOwner()->OnDeviceDetached([&] { ++given_up; });
    EXPECT_EQ(std::vector<uint64_t>{10000}, clock->PendingDelays());
    clock->Advance(9999);
    if (comes_back) {
      bool keep = false;
      device_->GetOwner()->OnDeviceAttached(keep);
    }
    clock->Advance(60000);
    EXPECT_EQ(comes_back ? 0 : 1, given_up.load());
    if (comes_back) {
      EXPECT_EQ(0, sharing_.delegate->Get(sharing_.delegate->terminated));
    } else {
      EXPECT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->terminated, 1));
    }
    Restart();
  }
}

// A link handed over without the key (one that could not be decoded, say)
// leaves a keyed connection encrypted: it never falls back to plaintext.
TEST_F(TolmUSBTransportTest, ANewLinkHandedOverWithoutTheKeyKeepsTheConnectionEncrypted) {
  const std::string key = "symmetric key of the connection";
  for (Packet::Cipher cipher : {Packet::Cipher::kRc4, Packet::Cipher::kAes256Gcm}) {
    SCOPED_TRACE(static_cast<int>(cipher));
    Start(0, true, {}, 0, [&](Transport& transport) {
      transport.SetEncryptionKey(key);
      transport.SetCipher(cipher);
    });
    auto to_using = PushRecords(sharing_, 1, 3, 300, true);
    auto to_sharing = PushRecords(using_, 11, 3, 300, true);
    ExpectDelivered(to_using, to_sharing);
    sharing_.network->Terminate();
    using_.network->Terminate();
    ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->wants_reconnect, 1));
    ASSERT_TRUE(using_.delegate->WaitFor(using_.delegate->wants_reconnect, 1));
    Link();
    ASSERT_TRUE(sharing_.transport->AttachConnection(sharing_.network, key));
    ASSERT_TRUE(using_.transport->AttachConnection(using_.network, ""));
    for (const Bytes& record : PushRecords(sharing_, 4, 3, 300, true)) to_using.push_back(record);
    for (const Bytes& record : PushRecords(using_, 14, 3, 300, true)) to_sharing.push_back(record);
    ExpectDelivered(to_using, to_sharing);
    EXPECT_EQ(0, sharing_.delegate->Get(sharing_.delegate->terminated));
    Restart();
  }
}

}  // namespace
}  // namespace tarvo::USB

namespace tarvo::USB {
namespace {

namespace serial = platform::serial;
using velmora::test::WaitUntil;

// A port name of this process that passes the port name check.
std::string PortName(const char* base) { return base + std::to_string(getpid()); }

Bytes AllByteValues() {
  Bytes bytes(256);
  for (size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<uint8_t>(at);
  return bytes;
}

// A real port on a pty shared by one end, whose cable the test holds, and a
// virtual port made by the other end for an application of the test.
class TolmUSBTransportSerialTest : public TolmUSBTransportTest {
 protected:
  void SetUp() override {
    TolmUSBTransportTest::SetUp();
    ASSERT_TRUE(pair_.ready());
    link_ = serial::RegisterPort(Core::Tools::Utf8StringToUtf16(port_name_), pair_.port_path());
    cable_ = open(pair_.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(cable_, 0);
    port_->SetProperties(port_name_, port_name_, port_name_, "", "", "", false);
  }
  void TearDown() override {
    application_.reset();
    TolmUSBTransportTest::TearDown();
    close(cable_);
    serial::UnregisterPort(Core::Tools::Utf8StringToUtf16(port_name_));
  }

  // Both ends started over a new link, the device connection asking to keep
  // the device (which a serial port never is).
  void StartSerial(const std::string& virtual_name) {
    Link();
    Transport::Options options;
    options.com_timing = COM::Testing::QuickTiming();
    sharing_.transport = Transport::Create(sharing_.Settings(owner_loop_, true, 0, options));
    using_.transport = Transport::Create(using_.Settings(owner_loop_, true, 0, options));
    ASSERT_TRUE(sharing_.transport->ShareComDevice(port_, 0));
    ASSERT_TRUE(using_.transport->StartComClient(virtual_name, 0));
    for (End* end : {&sharing_, &using_}) {
      ASSERT_TRUE(end->delegate->WaitFor(end->delegate->launched, 1));
      EXPECT_EQ(0, end->delegate->launch_result);
    }
  }

  // The application's port, once the using end has made it.
  std::shared_ptr<serial::Port> OpenVirtualPort(const std::string& name) {
    std::shared_ptr<serial::Port> port;
    WaitUntil(
        [&] {
          int error = 0;
          port = serial::OpenPortAs(Core::Tools::Utf8StringToUtf16(name), u"terminal.exe", error);
          return port != nullptr;
        },
        10s);
    return port;
  }

  speed_t RealPortSpeed() const {
    termios settings{};
    const int watcher = open(pair_.port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    tcgetattr(watcher, &settings);
    close(watcher);
    return cfgetospeed(&settings);
  }

  void ExpectBytesCrossBothWays(serial::Port& application) {
    const Bytes bytes = AllByteValues();
    ASSERT_EQ(application.Write(bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(serial::testing::ReadFromFd(cable_, bytes.size()), bytes);
    ASSERT_EQ(write(cable_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(serial::testing::ReadFromPort(application, bytes.size()), bytes);
  }

  // Writes chunks through `write` (the bytes it took; 0 when none) until it
  // takes nothing for a second: whatever it feeds is then full. The bytes
  // written.
  static size_t FillUntilNothingMoreGoes(const std::function<size_t(const uint8_t*, size_t)>& write) {
    const Bytes chunk(64 << 10, 0x5A);
    size_t written = 0;
    for (auto quiet_since = std::chrono::steady_clock::now(), deadline = quiet_since + 60s;
         std::chrono::steady_clock::now() - quiet_since < 1s && std::chrono::steady_clock::now() < deadline;) {
      const size_t put = write(chunk.data(), chunk.size());
      if (put > 0) {
        written += put;
        quiet_since = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return written;
  }

  // Ends `transport` and tells whether that returned within 10 s, while the
  // peer's `peer_network` reads nothing; past that the peer's side is ended,
  // which ends any send waiting on it, so the test always goes on.
  static bool EndsWithoutWaitingForThePeer(Transport& transport, IO::Transport& peer_network) {
    auto ended = std::async(std::launch::async, [&] { transport.Terminate(); });
    const bool returned = ended.wait_for(10s) == std::future_status::ready;
    if (!returned) peer_network.Terminate();
    ended.wait();
    return returned;
  }

  const std::string port_name_ = PortName("COM3_");
  velmora::test::TempFolder folder_{"velmora-com"};
  serial::testing::PtyPair pair_{folder_.path()};
  std::shared_ptr<serial::SerialLink> link_;
  int cable_ = -1;
  std::shared_ptr<COM::Device> port_ = std::make_shared<COM::Device>();
  std::shared_ptr<serial::Port> application_;
};

TEST_F(TolmUSBTransportSerialTest, ASharedPortIsUsedAsAVirtualPortAndReleasedWhenTheOtherEndGoes) {
  const std::string virtual_name = PortName("COM7_");
  StartSerial(virtual_name);
  EXPECT_FALSE(sharing_.transport->IsKeepDevice());
  EXPECT_FALSE(using_.transport->IsKeepDevice());
  application_ = OpenVirtualPort(virtual_name);
  ASSERT_TRUE(application_);
  ASSERT_TRUE(application_->SetBaudRate(19200));
  EXPECT_TRUE(WaitUntil([&] { return RealPortSpeed() == B19200; }, 10s)) << "the real port takes the application's speed";
  ExpectBytesCrossBothWays(*application_);
  // A send is counted once its write returns, which may come after the
  // other end has read the bytes.
  uint64_t received = 0, sent = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        sharing_.transport->GetTrafficCounters(received, sent);
        return received >= 256u && sent >= 256u;
      },
      10s))
      << "received " << received << ", sent " << sent;

  application_.reset();
  using_.transport->Terminate();
  EXPECT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->closed, 1)) << "the port is released";
  EXPECT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->terminated, 1));
}

// A USB serial adapter pulled out under a connection: the sharing side
// gives the connection up, and with it the using side its virtual port.
TEST_F(TolmUSBTransportSerialTest, AnUnpluggedRealPortEndsTheConnectionOnBothSides) {
  const std::string virtual_name = PortName("COM7_");
  StartSerial(virtual_name);
  application_ = OpenVirtualPort(virtual_name);
  ASSERT_TRUE(application_);
  ExpectBytesCrossBothWays(*application_);
  LogCapture::Get().Clear();
  pair_.Unplug();
  ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->terminated, 1, 10s)) << "the sharing side ends";
  EXPECT_TRUE(LogCapture::Get().Contains("conn_id:7", "failed to wait device, terminating connection"));
  EXPECT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->closed, 1)) << "the port is released";
  EXPECT_TRUE(using_.delegate->WaitFor(using_.delegate->terminated, 1)) << "the using side follows";
  EXPECT_TRUE(WaitUntil([&] { return !serial::virtual_driver::Exists(Core::Tools::Utf8StringToUtf16(virtual_name)); },
                        10s))
      << "its virtual port goes";
}

// The device sends while the other end reads nothing (its link stalled):
// the port's events wait in their sends, and ending the connection must
// not wait with them.
TEST_F(TolmUSBTransportSerialTest, EndingTheConnectionDoesNotWaitForAPeerThatReadsNothing) {
  Link(64 << 10);
  Transport::Options options;
  options.com_timing = COM::Testing::QuickTiming();
  sharing_.transport = Transport::Create(sharing_.Settings(owner_loop_, false, 0, options));
  ASSERT_TRUE(sharing_.transport->ShareComDevice(port_, 0));
  ASSERT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->launched, 1));
  ASSERT_EQ(0, sharing_.delegate->launch_result);
  // The link, the port and the cable full.
  const size_t written = FillUntilNothingMoreGoes([&](const uint8_t* data, size_t size) {
    const ssize_t put = write(cable_, data, size);
    return put > 0 ? static_cast<size_t>(put) : size_t{0};
  });
  ASSERT_GT(written, size_t{256} << 10) << "more than the link holds";
  EXPECT_TRUE(EndsWithoutWaitingForThePeer(*sharing_.transport, *using_.network))
      << "Terminate waited for the peer to read";
  EXPECT_TRUE(sharing_.delegate->WaitFor(sharing_.delegate->closed, 1)) << "the port is released";
}

TEST_F(TolmUSBTransportSerialTest, ARenamedVirtualPortCarriesOnOverTheSameLink) {
  const std::string first = PortName("COM7_"), second = PortName("COM8_");
  StartSerial(first);
  using_.transport->SetComPortName(second);
  application_ = OpenVirtualPort(second);
  ASSERT_TRUE(application_);
  int error = 0;
  EXPECT_FALSE(serial::OpenPortAs(Core::Tools::Utf8StringToUtf16(first), u"terminal.exe", error))
      << "the old name is gone";
  ExpectBytesCrossBothWays(*application_);
  EXPECT_EQ(sharing_.delegate->Get(sharing_.delegate->terminated), 0);
}

// A rename while the other end reads nothing: the old port's last bytes
// wait in their send for the peer, and the rename waits for them, but
// ending the connection must not.
TEST_F(TolmUSBTransportSerialTest, EndingTheConnectionDuringARenameDoesNotWaitForAPeerThatReadsNothing) {
  const std::string first = PortName("COM7_"), second = PortName("COM8_");
  Link();
  Transport::Options options;
  options.com_timing = COM::Testing::QuickTiming();
  using_.transport = Transport::Create(using_.Settings(owner_loop_, false, 0, options));
  ASSERT_TRUE(using_.transport->StartComClient(first, 0));
  ASSERT_TRUE(using_.delegate->WaitFor(using_.delegate->launched, 1));
  application_ = OpenVirtualPort(first);
  ASSERT_TRUE(application_);
  serial::Timeouts timeouts;
  timeouts.write_constant = 100;
  ASSERT_TRUE(application_->SetTimeouts(timeouts));
  // The link and the port full.
  const size_t written =
      FillUntilNothingMoreGoes([&](const uint8_t* data, size_t size) { return application_->Write(data, size); });
  ASSERT_GT(written, size_t{256} << 10) << "more than the link holds";
  using_.transport->SetComPortName(second);
  EXPECT_TRUE(EndsWithoutWaitingForThePeer(*using_.transport, *sharing_.network))
      << "Terminate waited for the peer to read";
  EXPECT_TRUE(using_.delegate->WaitFor(using_.delegate->terminated, 1));
}

TEST_F(TolmUSBTransportSerialTest, OnlyAPortWithAValidNameIsShared) {
  auto dashed = std::make_shared<COM::Device>();
  dashed->SetProperties("COM3-1", "COM3-1", "COM3-1", "", "", "", false);
  struct Case {
    const char* what;
    std::shared_ptr<BaseDevice> device;
  } cases[] = {
      {"a USB device", device_},
      {"a name with a character outside the port name set", dashed},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    const auto delegate = std::make_shared<Recorder>();
    Link();
    Transport::Settings settings = sharing_.Settings(owner_loop_, true);
    settings.delegate = delegate;
    auto transport = Transport::Create(settings);
    EXPECT_FALSE(transport->ShareComDevice(one.device, 0));
    EXPECT_FALSE(transport->IsKeepDevice());
    transport->Terminate();
    EXPECT_TRUE(delegate->WaitFor(delegate->terminated, 1));
  }
}

#ifndef NDEBUG
// The launch, update and close reports run on the owner loop: one run from
// another thread is a fault the debug build stops at once.
TEST(TolmUSBTransportDeathTest, AnOwnerReportOffTheOwnerLoopAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto owner = Core::WorkLoop::Create("owner:test");
        owner->Launch();
        Transport::Settings settings;
        settings.connection_id = 7;
        settings.owner_loop = owner;
        auto transport = std::make_shared<TolmUSBTransport>(settings);
        TolmUSBTransportTestPeer::RunOwnerReport(*transport);
      },
      "TolmUSBTransport::RunOwnerReport.*runs outside its work loop 'owner:test'");
}
#endif

}  // namespace
}  // namespace tarvo::USB
