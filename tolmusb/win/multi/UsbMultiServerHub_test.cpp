#include "tolmusb/win/multi/UsbMultiServerHub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/Core/Buffer.h"
#include "common/Net/SSLContext.h"
#include "common/Net/Transport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Core/WorkLoop.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/multi/MultiConnectManager.h"
#include "tolmusb/win/multi/RequestRecord.h"
#include "tolmusb/win/multi/UsbMultiServerAdapter.h"
#include "tolmusb/win/transport/testing/ScriptedTranslator.h"

namespace tarvo::USB {

struct UsbMultiServerHubTestPeer {
  static void ProcessQueue(UsbMultiServerHub& hub) { hub.ProcessQueue(); }
  static void ReleaseOwner(UsbMultiServerHub& hub) { hub.ReleaseOwner(); }
};

namespace {

using namespace std::chrono_literals;
using Testing::Bytes;
using Testing::FakeUsbDevice;
namespace Record = RequestRecord;

constexpr uint16_t kUrbLength = 40;

// A request record: the header, then `data`.
Bytes MakeRecord(uint32_t irp, uint8_t major, const Bytes& data) {
  Bytes record(Record::kHeaderBytes + data.size(), 0);
  Record::WriteU32(record.data(), 0, static_cast<uint32_t>(record.size()));
  Record::WriteU32(record.data(), 4, static_cast<uint32_t>(record.size()));
  Record::WriteU32(record.data(), Record::kIrpNumberOffset, irp);
  record[Record::kMajorFunctionOffset] = major;
  Record::WriteU32(record.data(), Record::kDataLengthOffset, static_cast<uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), record.begin() + Record::kHeaderBytes);
  return record;
}

// A URB of `length` bytes with `function`, then `tail` bytes of transfer.
Bytes MakeUrb(uint16_t length, uint16_t function, size_t tail = 0) {
  Bytes urb(length + tail, 0);
  std::memcpy(urb.data(), &length, 2);
  std::memcpy(urb.data() + 2, &function, 2);
  return urb;
}

uint32_t IrpOf(const Bytes& record) { return Record::ReadU32(record.data(), Record::kIrpNumberOffset); }
uint32_t TagOf(const Bytes& record) { return Record::ReadU32(record.data(), Record::kTagOffset); }

// A device behind the hub filter: answers each request with its own record
// (Tag kept, as the filter does), filling a SELECT_CONFIGURATION URB with
// a mark of the device; records every request it ran.
class EchoDevice : public ServerTranslator {
 public:
  int Startup() override { return 0; }
  int Shutdown() override {
    std::lock_guard lock(lock_);
    stopped_ = true;
    ++shutdowns_;
    changed_.notify_all();
    return 0;
  }
  void Interrupt() override {
    std::lock_guard lock(lock_);
    stopped_ = true;
    changed_.notify_all();
  }
  bool GetDataFromDriver(CBuffer& buffer) override {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [this] { return stopped_ || (!answers_.empty() && !holding_); });
    if (stopped_) return false;
    Bytes answer = std::move(answers_.front());
    answers_.pop_front();
    buffer.Resize(answer.size() + 8);
    Record::WriteU32(buffer.GetData(), 0, 3);
    Record::WriteU32(buffer.GetData(), 4, static_cast<uint32_t>(answer.size()));
    std::memcpy(buffer.GetData() + 8, answer.data(), answer.size());
    return true;
  }
  bool SendDataToDriver(const uint8_t* data, uint32_t length) override {
    std::lock_guard lock(lock_);
    Bytes answer(data, data + length);
    ran_.push_back({answer, std::chrono::steady_clock::now()});
    const long data_length = Record::DataBytes(answer.data(), answer.size());
    if (data_length > 20 && answer[Record::kMajorFunctionOffset] == Record::kInternalDeviceControl &&
        Record::ReadU16(answer.data() + Record::kHeaderBytes + 2) == Record::kUrbSelectConfiguration) {
      answer[Record::kHeaderBytes + 8] = 0xC5;  // the configuration handle the device gave
    }
    answers_.push_back(std::move(answer));
    changed_.notify_all();
    return true;
  }
  bool CancelIrpToAnswer(const uint8_t*, size_t, CBuffer& urb) override {
    const Bytes other = MakeUrb(kUrbLength + 8, Record::kUrbSelectConfiguration);
    urb.Clear();
    urb.Append(other.data(), other.size());
    urb.GetData()[8] = 0xD6;
    return true;
  }

  struct Ran {
    Bytes record;
    std::chrono::steady_clock::time_point when;
  };
  std::vector<Ran> Ran_() {
    std::lock_guard lock(lock_);
    return ran_;
  }
  bool WaitForRan(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return ran_.size() >= count; });
  }
  int shutdowns() {
    std::lock_guard lock(lock_);
    return shutdowns_;
  }
  // While holding, requests run but their answers wait.
  void HoldAnswers(bool holding) {
    std::lock_guard lock(lock_);
    holding_ = holding;
    changed_.notify_all();
  }
  std::vector<uint32_t> RanIrps() {
    std::vector<uint32_t> irps;
    for (const Ran& ran : Ran_()) irps.push_back(IrpOf(ran.record));
    return irps;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Bytes> answers_;
  std::vector<Ran> ran_;
  bool stopped_ = false;
  bool holding_ = false;
  int shutdowns_ = 0;
};

// An answer from an adapter's inbox, as its client's transport reads it.
Bytes ReadAnswer(UsbMultiServerAdapter& adapter) {
  CBuffer packet;
  EXPECT_TRUE(adapter.GetDataFromDriver(packet));
  if (packet.GetSize() < 8) return {};
  return Bytes(packet.GetData() + 8, packet.GetData() + packet.GetSize());
}

class UsbMultiServerHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_shared<EchoDevice>();
    hub_ = std::make_shared<UsbMultiServerHub>(std::make_shared<FakeUsbDevice>("USB/VID_0529&PID_0001", true),
                                               [this](const std::shared_ptr<BaseDevice>&) { return device_; });
    first_ = hub_->AddAdapter();
    second_ = hub_->AddAdapter();
    ASSERT_TRUE(first_ && second_);
    ASSERT_EQ(0, first_->Startup());
    ASSERT_EQ(0, second_->Startup());
  }
  void TearDown() override {
    if (!hub_->IsTerminated()) {
      hub_->RemoveAdapter(first_);
      hub_->RemoveAdapter(second_);
    }
    // The reader holds the hub until it has seen the device shut down.
    first_.reset();
    second_.reset();
    std::weak_ptr<UsbMultiServerHub> hub = std::exchange(hub_, nullptr);
    EXPECT_TRUE(velmora::test::WaitUntil([&] { return hub.expired(); }, 20s));
  }
  bool Send(UsbMultiServerAdapter& adapter, const Bytes& record) {
    return adapter.SendDataToDriver(record.data(), record.size());
  }

  std::shared_ptr<EchoDevice> device_;
  std::shared_ptr<UsbMultiServerHub> hub_;
  std::shared_ptr<UsbMultiServerAdapter> first_, second_;
};

TEST_F(UsbMultiServerHubTest, OneClientOwnsTheDeviceUntilIdleAndAnswersGoBackByTag) {
  EXPECT_EQ(1, first_->client_number());
  EXPECT_EQ(2, second_->client_number());
  ASSERT_TRUE(Send(*first_, MakeRecord(1, 14, Bytes(8, 1))));
  const Bytes first_answer = ReadAnswer(*first_);
  EXPECT_EQ(1u, IrpOf(first_answer));
  EXPECT_EQ(1u, TagOf(first_answer));
  EXPECT_EQ(1, hub_->GetOwner());
  const auto owner_done = std::chrono::steady_clock::now();

  // The second client waits for the first to be idle for 1.5 s.
  ASSERT_TRUE(Send(*second_, MakeRecord(2, 14, Bytes(8, 2))));
  EXPECT_EQ(1u, device_->Ran_().size());
  const Bytes second_answer = ReadAnswer(*second_);
  EXPECT_EQ(2u, IrpOf(second_answer));
  EXPECT_EQ(2u, TagOf(second_answer));
  const auto waited = device_->Ran_().at(1).when - owner_done;
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 5000ms);
  EXPECT_EQ(2, hub_->GetOwner());
  // Nothing strayed into the other client's inbox.
  EXPECT_EQ(0u, first_->GetInboxSize());
  EXPECT_EQ(0u, second_->GetInboxSize());
}

// The owner's follow-ups go to the device at once, ahead of the waiting
// client, and each keeps the device: the release comes 1.5 s after the
// owner's last answer, however long it kept on.
TEST_F(UsbMultiServerHubTest, TheOwnersFollowUpsKeepTheDeviceUntilItsLastAnswer) {
  ASSERT_TRUE(Send(*first_, MakeRecord(1, 14, Bytes(8, 1))));
  ReadAnswer(*first_);
  ASSERT_TRUE(Send(*second_, MakeRecord(900, 14, Bytes(8, 2))));
  const auto started = std::chrono::steady_clock::now();
  uint32_t irp = 1;
  // Longer than the idle time, one follow-up after each answer.
  while (std::chrono::steady_clock::now() - started < 1800ms && irp < 20000) {
    ASSERT_TRUE(Send(*first_, MakeRecord(++irp, 14, Bytes(8, 1))));
    EXPECT_EQ(device_->Ran_().size(), irp) << "a follow-up of the owner waited";
    ReadAnswer(*first_);
  }
  const auto owner_done = std::chrono::steady_clock::now();
  ReadAnswer(*second_);
  const auto ran = device_->Ran_();
  ASSERT_EQ(ran.size(), irp + 1);
  EXPECT_EQ(IrpOf(ran.back().record), 900u);
  EXPECT_GE(ran.back().when - owner_done, 1400ms);
}

// A client that takes the device over from the queue sends its new records
// behind its own waiting ones.
TEST_F(UsbMultiServerHubTest, ANewOwnersRecordsFollowItsWaitingOnes) {
  ASSERT_TRUE(Send(*first_, MakeRecord(1, 14, Bytes(8, 1))));
  ReadAnswer(*first_);
  // Answers held: the release hands the device to the second client with
  // one of its records sent and the other still waiting.
  device_->HoldAnswers(true);
  ASSERT_TRUE(Send(*second_, MakeRecord(21, 14, Bytes(8, 2))));
  ASSERT_TRUE(Send(*second_, MakeRecord(22, 14, Bytes(8, 2))));
  ASSERT_TRUE(device_->WaitForRan(2, 10s));
  EXPECT_EQ(2, hub_->GetOwner());
  ASSERT_TRUE(Send(*second_, MakeRecord(23, 14, Bytes(8, 2))));
  device_->HoldAnswers(false);
  ASSERT_TRUE(device_->WaitForRan(4, 10s));
  EXPECT_EQ(device_->RanIrps(), (std::vector<uint32_t>{1, 21, 22, 23}));
  for (uint32_t expected : {21u, 22u, 23u}) EXPECT_EQ(IrpOf(ReadAnswer(*second_)), expected);
}

// The records of a client that left never reach the device.
TEST_F(UsbMultiServerHubTest, ALeavingClientTakesItsWaitingRecordsAlong) {
  auto third = hub_->AddAdapter();
  ASSERT_TRUE(third);
  ASSERT_TRUE(Send(*first_, MakeRecord(1, 14, Bytes(8, 1))));
  ReadAnswer(*first_);
  ASSERT_TRUE(Send(*second_, MakeRecord(21, 14, Bytes(8, 2))));
  ASSERT_TRUE(Send(*third, MakeRecord(31, 14, Bytes(8, 3))));
  EXPECT_TRUE(hub_->RemoveAdapter(second_));
  EXPECT_EQ(IrpOf(ReadAnswer(*third)), 31u);
  EXPECT_EQ(device_->RanIrps(), (std::vector<uint32_t>{1, 31}));
  EXPECT_TRUE(hub_->RemoveAdapter(third));
}

// A client that does not own the device may queue so many bytes; past
// them its records are refused.
TEST(UsbMultiServerHubBoundTest, WhatAWaitingClientMayQueueIsBounded) {
  auto device = std::make_shared<EchoDevice>();
  UsbMultiServerHub::Options options;
  options.max_queued_bytes = 1000;
  auto hub = std::make_shared<UsbMultiServerHub>(std::make_shared<FakeUsbDevice>("USB/VID_0529&PID_0001", true),
                                                 [device](const std::shared_ptr<BaseDevice>&) { return device; },
                                                 options);
  auto owner = hub->AddAdapter();
  auto waiting = hub->AddAdapter();
  ASSERT_TRUE(owner && waiting);
  const Bytes record = MakeRecord(1, 14, Bytes(300, 1));  // 396 bytes
  ASSERT_TRUE(owner->SendDataToDriver(record.data(), record.size()));
  EXPECT_TRUE(waiting->SendDataToDriver(record.data(), record.size()));
  EXPECT_TRUE(waiting->SendDataToDriver(record.data(), record.size()));
  EXPECT_FALSE(waiting->SendDataToDriver(record.data(), record.size())) << "a third would pass 1000 bytes";
  // The owner is not bounded: its records go to the device.
  EXPECT_TRUE(owner->SendDataToDriver(record.data(), record.size()));
  EXPECT_EQ(device->Ran_().size(), 2u);
  hub->RemoveAdapter(owner);
  hub->RemoveAdapter(waiting);
}

TEST_F(UsbMultiServerHubTest, AOneByteZeroControlTransferFreesTheDeviceSoon) {
  Bytes control = MakeUrb(kUrbLength, Record::kUrbControlTransfer, 1);
  ASSERT_TRUE(Send(*first_, MakeRecord(1, Record::kInternalDeviceControl, control)));
  ReadAnswer(*first_);
  const auto owner_done = std::chrono::steady_clock::now();
  ASSERT_TRUE(Send(*second_, MakeRecord(2, 14, Bytes(8, 2))));
  ReadAnswer(*second_);
  EXPECT_LT(device_->Ran_().at(1).when - owner_done, 1000ms);
}

TEST_F(UsbMultiServerHubTest, ARepeatedSelectConfigurationIsAnsweredFromTheSavedCopies) {
  const Bytes select = MakeRecord(1, Record::kInternalDeviceControl, MakeUrb(kUrbLength, 0));
  ASSERT_TRUE(Send(*first_, select));
  EXPECT_EQ(0xC5, ReadAnswer(*first_)[Record::kHeaderBytes + 8]);

  // Same URB length: the first answer's copy, without the device.
  ASSERT_TRUE(Send(*first_, select));
  EXPECT_EQ(0xC5, ReadAnswer(*first_)[Record::kHeaderBytes + 8]);
  // The length of the other layout: the filter's copy.
  ASSERT_TRUE(Send(*first_, MakeRecord(3, Record::kInternalDeviceControl, MakeUrb(kUrbLength + 8, 0))));
  EXPECT_EQ(0xD6, ReadAnswer(*first_)[Record::kHeaderBytes + 8]);
  // Neither: the device.
  ASSERT_TRUE(Send(*first_, MakeRecord(4, Record::kInternalDeviceControl, MakeUrb(kUrbLength + 16, 0))));
  EXPECT_EQ(0xC5, ReadAnswer(*first_)[Record::kHeaderBytes + 8]);
  EXPECT_EQ(2u, device_->Ran_().size());
}

TEST_F(UsbMultiServerHubTest, MalformedRecordsNeitherReachTheDeviceAsUrbsNorOverrun) {
  // Shorter than a header: refused, never queued.
  EXPECT_FALSE(Send(*first_, Bytes(95, 0)));
  EXPECT_FALSE(Send(*second_, Bytes(91, 0)));
  // A DataLength past the record's end, and a URB longer than its data:
  // run as they are, never read as URBs (nothing saved from them).
  Bytes overlong = MakeRecord(5, Record::kInternalDeviceControl, MakeUrb(kUrbLength, 0));
  Record::WriteU32(overlong.data(), Record::kDataLengthOffset, 4096);
  Bytes urb_past_data = MakeRecord(6, Record::kInternalDeviceControl, MakeUrb(kUrbLength, 0));
  Record::WriteU32(urb_past_data.data(), Record::kHeaderBytes, 0xFFFF);
  for (const Bytes& record : {overlong, urb_past_data}) {
    ASSERT_TRUE(Send(*first_, record));
    ReadAnswer(*first_);
  }
  const Bytes select = MakeRecord(7, Record::kInternalDeviceControl, MakeUrb(kUrbLength, 0));
  ASSERT_TRUE(Send(*first_, select));
  ReadAnswer(*first_);
  // The device ran all three: nothing had been saved to answer the last.
  EXPECT_EQ(3u, device_->Ran_().size());
}

TEST_F(UsbMultiServerHubTest, TheLastAdapterShutsTheDeviceDownAndTheManagerStartsAfresh) {
  EXPECT_TRUE(hub_->RemoveAdapter(first_));
  EXPECT_FALSE(hub_->IsTerminated());
  EXPECT_TRUE(hub_->RemoveAdapter(second_));
  EXPECT_TRUE(hub_->IsTerminated());
  EXPECT_EQ(1, device_->shutdowns());
  EXPECT_FALSE(hub_->RemoveAdapter(second_));
  EXPECT_FALSE(hub_->AddAdapter());

  auto dongle = std::make_shared<FakeUsbDevice>("USB/VID_0529&PID_0001", true);
  auto plain = std::make_shared<FakeUsbDevice>("USB/VID_1&PID_2", false);
  MultiConnectManager manager([](const std::shared_ptr<BaseDevice>&) { return std::make_shared<EchoDevice>(); });
  auto a = manager.GetServerTranslator(dongle);
  auto b = manager.GetServerTranslator(dongle);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  // A plain device serves one connection.
  auto only = manager.GetServerTranslator(plain);
  ASSERT_TRUE(only);
  EXPECT_FALSE(manager.GetServerTranslator(plain));
  manager.DestroyServerTranslator(plain->GetId(), only);
  EXPECT_TRUE(manager.GetServerTranslator(plain));
  manager.DestroyServerTranslator(dongle->GetId(), a);
  manager.DestroyServerTranslator(dongle->GetId(), b);
  auto fresh = manager.GetServerTranslator(dongle);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(1, std::static_pointer_cast<UsbMultiServerAdapter>(fresh)->client_number());
  manager.DestroyServerTranslator(dongle->GetId(), fresh);
}


// --- Two using nodes, each over its own TLS link and device transport, on
// --- one device shared through the hub.

class ManagerSource : public TranslatorSource {
 public:
  explicit ManagerSource(std::shared_ptr<MultiConnectManager> manager) : manager_(std::move(manager)) {}
  std::shared_ptr<NetTranslator> MakeClientTranslator() override { return nullptr; }
  std::shared_ptr<NetTranslator> GetServerTranslator(const std::shared_ptr<BaseDevice>& device) override {
    return manager_->GetServerTranslator(device);
  }
  void DestroyServerTranslator(const std::string& id, const std::shared_ptr<NetTranslator>& translator) override {
    manager_->DestroyServerTranslator(id, translator);
  }

 private:
  std::shared_ptr<MultiConnectManager> manager_;
};

class Quiet : public Transport::Delegate {
 public:
  void UTLaunched(uint32_t, int result) override { launched = result == 0; }
  void UTUpdated(uint32_t, const Json::Value&) override {}
  void UTClosed(uint32_t, int) override {}
  void UTTerminated(uint32_t, int) override { terminated = true; }
  bool UTWantsReconnect(uint32_t) override { return false; }
  void UTInactivityTimeout(uint32_t) override {}
  std::atomic<bool> launched{false};
  std::atomic<bool> terminated{false};
};

// One connection: the using node's translator and both transports.
struct Connection {
  std::shared_ptr<Testing::ScriptedTranslator> client = std::make_shared<Testing::ScriptedTranslator>();
  std::shared_ptr<Quiet> sharing_reports = std::make_shared<Quiet>();
  std::shared_ptr<Quiet> using_reports = std::make_shared<Quiet>();
  Net::Testing::TransportPair link;
  std::shared_ptr<Transport> sharing, user;
};

TEST(UsbMultiServerHubOverLinksTest, TwoUsingNodesShareOneDeviceInTurnAndGetTheirOwnAnswers) {
  SSL::Initialize();
  const auto context = SSL::CreateContextDH();
  auto owner_loop = Core::WorkLoop::Create("owner");
  owner_loop->Launch(1);
  auto device = std::make_shared<EchoDevice>();
  auto manager = std::make_shared<MultiConnectManager>([device](const std::shared_ptr<BaseDevice>&) { return device; });
  auto sharing_source = std::make_shared<ManagerSource>(manager);
  auto dongle = std::make_shared<FakeUsbDevice>("USB/VID_0529&PID_0001", true);

  Connection connections[2];
  uint32_t id = 1;
  for (Connection& connection : connections) {
    connection.link = Net::Testing::MakeTransportPair(context, context);
    ASSERT_TRUE(connection.link.server && connection.link.client);
    auto client_source = std::make_shared<Testing::ScriptedSource>();
    client_source->client = connection.client;
    auto make = [&](std::shared_ptr<IO::Transport> network, std::shared_ptr<Transport::Delegate> reports,
                    std::shared_ptr<TranslatorSource> source) {
      return Transport::Create({.connection_id = id,
                                .compression_kind = 2,
                                .keep_device = false,
                                .network = std::move(network),
                                .delegate = reports,
                                .owner_loop = owner_loop,
                                .translators = std::move(source),
                                .options = {}});
    };
    connection.sharing = make(connection.link.server, connection.sharing_reports, sharing_source);
    connection.user = make(connection.link.client, connection.using_reports, client_source);
    ASSERT_TRUE(connection.sharing->ShareUsbDevice(dongle, 0));
    ASSERT_TRUE(connection.user->StartUsbClient(0));
    ++id;
  }
  for (Connection& connection : connections) {
    ASSERT_TRUE(velmora::test::WaitUntil([&] { return connection.sharing_reports->launched && connection.using_reports->launched; }, 20s));
  }

  // The first node takes the device; the second's request waits for it to
  // go idle; each gets its own answers back.
  connections[0].client->Push(MakeRecord(11, 14, Bytes(300, 1)));
  ASSERT_TRUE(connections[0].client->WaitForReceived(1, 20s));
  const auto first_done = std::chrono::steady_clock::now();
  connections[1].client->Push(MakeRecord(21, 14, Bytes(300, 2)));
  connections[0].client->Push(MakeRecord(12, 14, Bytes(300, 1)));
  ASSERT_TRUE(connections[0].client->WaitForReceived(2, 20s));
  ASSERT_TRUE(connections[1].client->WaitForReceived(1, 20s));
  const auto ran = device->Ran_();
  ASSERT_EQ(3u, ran.size());
  EXPECT_EQ((std::vector<uint32_t>{11, 12, 21}),
            (std::vector<uint32_t>{IrpOf(ran[0].record), IrpOf(ran[1].record), IrpOf(ran[2].record)}));
  EXPECT_GE(ran[2].when - first_done, 1400ms);
  std::vector<uint32_t> first_irps, second_irps;
  for (const Bytes& answer : connections[0].client->Received()) first_irps.push_back(IrpOf(answer));
  for (const Bytes& answer : connections[1].client->Received()) second_irps.push_back(IrpOf(answer));
  EXPECT_EQ((std::vector<uint32_t>{11, 12}), first_irps);
  EXPECT_EQ((std::vector<uint32_t>{21}), second_irps);

  // The first node leaves; the device stays with the second.
  connections[0].sharing->Terminate();
  connections[0].user->Terminate();
  EXPECT_EQ(0, device->shutdowns());
  connections[1].client->Push(MakeRecord(22, 14, Bytes(300, 2)));
  ASSERT_TRUE(connections[1].client->WaitForReceived(2, 20s));
  connections[1].sharing->Terminate();
  connections[1].user->Terminate();
  EXPECT_EQ(1, device->shutdowns());
  for (Connection& connection : connections) {
    connection.link.server->Terminate();
    ASSERT_TRUE(velmora::test::WaitUntil(
        [&] { return connection.sharing_reports->terminated && connection.using_reports->terminated; }, 20s));
  }
  owner_loop->Terminate(true);
  // No thread of the transports runs on past the test.
  for (Connection& connection : connections) {
    for (auto* transport : {&connection.sharing, &connection.user}) {
      std::weak_ptr<Transport> gone = std::exchange(*transport, nullptr);
      EXPECT_TRUE(velmora::test::WaitUntil([&] { return gone.expired(); }, 20s));
    }
  }
}

#ifndef NDEBUG
// The queue and the owner's release run on the hub's loop only: a step run
// from another thread is a fault the debug build stops at once.
TEST(UsbMultiServerHubDeathTest, AStepOffTheHubsLoopAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct Case {
    const char* step;
    void (*run)(UsbMultiServerHub&);
  } cases[] = {{"ProcessQueue", &UsbMultiServerHubTestPeer::ProcessQueue},
               {"ReleaseOwner", &UsbMultiServerHubTestPeer::ReleaseOwner}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.step);
    EXPECT_DEATH(
        {
          auto hub = std::make_shared<UsbMultiServerHub>(std::make_shared<FakeUsbDevice>("USB/VID_0529&PID_0001", true),
                                                         [](const std::shared_ptr<BaseDevice>&) { return nullptr; });
          test.run(*hub);
        },
        std::string("UsbMultiServerHub::") + test.step + ".*runs outside its work loop 'multi:");
  }
}
#endif

}  // namespace
}  // namespace tarvo::USB
