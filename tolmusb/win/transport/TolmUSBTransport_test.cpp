#include "tolmusb/win/transport/TolmUSBTransport.h"

#include <fcntl.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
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
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/com/testing/ComTesting.h"
#include "tolmusb/win/transport/PacketFormat.h"
#include "tolmusb/win/transport/testing/ScriptedTranslator.h"

namespace tarvo::USB {
namespace {

using namespace std::chrono_literals;
using Testing::Bytes;
using Testing::FakeUsbDevice;
using Testing::ScriptedSource;
using Testing::ScriptedTranslator;
using velmora::test::LogCapture;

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
  }

  int launched = 0, closed = 0, terminated = 0, wants_reconnect = 0, inactivity = 0;
  int launch_result = -1;
  std::atomic<bool> reconnect_answer{true};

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
  void Link() {
    auto pair = Net::Testing::MakeTransportPair(context_, context_);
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
    sharing_.transport = Transport::Create(7, kind, keep_device, sharing_.network, sharing_.delegate, owner_loop_,
                                           sharing_.source, options);
    using_.transport = Transport::Create(7, kind, keep_device, using_.network, using_.delegate, owner_loop_,
                                         using_.source, options);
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
  BaseDevice::Owner* owner = device_->GetOwner();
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
    sharing_.transport =
        Transport::Create(7, 0, false, sharing_.network, sharing_.delegate, owner_loop_, sharing_.source);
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
    sharing_.transport = Transport::Create(7, 0, true, sharing_.network, sharing_.delegate, owner_loop_,
                                           sharing_.source, options);
    using_.transport =
        Transport::Create(7, 0, true, using_.network, using_.delegate, owner_loop_, using_.source, options);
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
    auto transport = Transport::Create(7, 0, true, sharing_.network, delegate, owner_loop_, sharing_.source);
    EXPECT_FALSE(transport->ShareComDevice(one.device, 0));
    EXPECT_FALSE(transport->IsKeepDevice());
    transport->Terminate();
    EXPECT_TRUE(delegate->WaitFor(delegate->terminated, 1));
  }
}

}  // namespace
}  // namespace tarvo::USB
