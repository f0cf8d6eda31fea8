// The driver's half of the shared block pools against a scripted service:
// a user process of the stand-in hands its header in through a control
// request, and both sides move records through the mapped memory.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "drivers/common/MemBuffer.h"
#include "drivers/common/PoolLayout.h"
#include "drivers/common/PoolList.h"
#include "drivers/common/testing/ScriptedPoolService.h"
#include "platform/kernel/FaultInjector.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/PoolAllocator.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Seh.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/UserMappings.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "testing/WaitUntil.h"

namespace {

using namespace ksim;
using ::testing::IsEmpty;
namespace layout = pool_layout;

constexpr uint32_t kTag = 0x74736574;
using pool_testing::ScriptedService;

// The test driver: one device whose control request maps the pool in its
// extension into the calling process and answers with the user address.
struct PoolDevice {
  CPoolList* pool;
};

NtStatus SetupDispatch(DeviceObject* device, Irp* irp) {
  auto* extension = static_cast<PoolDevice*>(device->device_extension);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  NtStatus result = status::kSuccess;
  if (stack->major_function == MajorFunction::kDeviceControl) {
    result = status::kInvalidParameter;
    void* user = extension->pool->Map(stack->parameters.device_io_control.type3_input_buffer);
    if (user && stack->parameters.device_io_control.output_buffer_length >= 8) {
      memcpy(irp->user_buffer, &user, 8);
      irp->io_status.information = 8;
      result = status::kSuccess;
    } else if (user) {
      extension->pool->Unmap();
    }
  }
  irp->io_status.status = result;
  io::CompleteRequest(irp, kIoNoIncrement);
  return result;
}

NtStatus PoolDriverEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &SetupDispatch;
  return status::kSuccess;
}

// A record block: header words, a marker byte at 96, then a fill byte.
std::vector<uint8_t> RecordBlock(uint32_t total_length, uint32_t length, uint32_t bytes,
                                 uint8_t fill) {
  std::vector<uint8_t> block(bytes, fill);
  memcpy(block.data() + layout::kTotalLengthOffset, &total_length, 4);
  memcpy(block.data() + layout::kLengthOffset, &length, 4);
  for (uint32_t i = 8; i < layout::kRecordHeaderBytes && i < bytes; ++i) block[i] = 0x11;
  return block;
}


class PoolListTest : public ksim::testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("pool-list-test");
    driver_ = LoadDriver("pooltest", &PoolDriverEntry);
    UnicodeString name = MakeUnicodeString(u"\\Device\\PoolTest");
    ASSERT_EQ(io::CreateDevice(driver_->driver(), sizeof(PoolDevice), &name, DeviceType::kUnknown,
                               0, false, &device_),
              status::kSuccess);
    device_->flags &= ~DeviceFlags::kDeviceInitializing;
    pool_ = new (kTag) CPoolList();
    pool_->AddRef();
    static_cast<PoolDevice*>(device_->device_extension)->pool = pool_;
    service_process_ = NewUserProcess("service");
    ASSERT_EQ(service_process_->Open("\\Device\\PoolTest", &handle_), status::kSuccess);
  }

  void TearDown() override {
    if (pool_) pool_->Release();
    service_process_->Close(handle_);
    io::DeleteDevice(device_);
    KernelFixture::TearDown();
  }

  // The pool lock as the service takes it, through the driver's view of
  // the pool (the service's view goes early in a tear-down).
  void HoldPoolLock(bool hold) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(pool_->m_Header + layout::kLockOffset),
                     hold ? 1u : 0u, __ATOMIC_SEQ_CST);
  }

  static bool Until(const std::function<bool()>& done) {
    return velmora::test::WaitUntil(done, std::chrono::seconds(20));
  }

  int References(Handle handle) {
    void* body = service_process_->process()->handles().Lookup(handle);
    return kernel().objects().HeaderOf(body)->references.load();
  }

  Image* driver_ = nullptr;
  DeviceObject* device_ = nullptr;
  CPoolList* pool_ = nullptr;
  std::shared_ptr<UserProcess> service_process_;
  Handle handle_ = nullptr;
};

TEST_F(PoolListTest, DriverRecordsReadByTheServiceThroughTheMapping) {
  ScriptedService service(service_process_, 256, 3);
  ASSERT_EQ(service.Setup(handle_), status::kSuccess);
  ASSERT_NE(service.pool(), nullptr);
  EXPECT_TRUE(service_process_->WaitEvent(service.active(), std::chrono::milliseconds(0)));
  // A second set-up of the mapped pool is refused and changes nothing.
  uint8_t* first = service.pool();
  EXPECT_EQ(service.Setup(handle_), status::kInvalidParameter);
  // Four records through three blocks: the fourth waits for space.
  std::thread writer([this] {
    for (uint8_t i = 1; i <= 4; ++i) {
      uint8_t* block = pool_->AcquireWriteBlock();
      ASSERT_NE(block, nullptr);
      std::vector<uint8_t> record = RecordBlock(100 + i, 100 + i, 100 + i, i);
      memcpy(block, record.data(), record.size());
      pool_->CommitWriteBlock();
    }
  });
  // The service reads through its own address, which is not the driver's.
  for (uint8_t i = 1; i <= 4; ++i) {
    std::vector<uint8_t> bytes = service.Read();
    ASSERT_EQ(bytes.size(), 100u + i);
    EXPECT_EQ(bytes.back(), i);
  }
  writer.join();
  EXPECT_EQ(first, service.pool());
  EXPECT_NE(first, pool_->m_Base);
  pool_->Unmap();
  EXPECT_FALSE(service_process_->WaitEvent(service.active(), std::chrono::milliseconds(0)));
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PoolListTest, TheRoomForARecordCountsTheBlocksItIsCutInto) {
  // 256-byte blocks carry 160 bytes of a record after its header.
  ScriptedService service(service_process_, 256, 3);
  EXPECT_FALSE(pool_->HasRoomFor(0)) << "before the pool is mapped";
  ASSERT_EQ(service.Setup(handle_), status::kSuccess);
  struct Case {
    uint32_t data_length;
    bool room;
  };
  // One block is taken before the second row.
  const Case empty[] = {{0, true}, {480, true}, {481, false}, {0xFFFFFFFF, false}};
  const Case one_filled[] = {{0, true}, {320, true}, {321, false}};
  for (const Case& c : empty) EXPECT_EQ(pool_->HasRoomFor(c.data_length), c.room) << c.data_length;
  const std::vector<uint8_t> header(layout::kRecordHeaderBytes, 0);
  ASSERT_TRUE(pool_->WriteRecord(header.data(), nullptr, 0));
  for (const Case& c : one_filled) {
    EXPECT_EQ(pool_->HasRoomFor(c.data_length), c.room) << c.data_length;
  }
  pool_->Unmap();
  EXPECT_FALSE(pool_->HasRoomFor(0)) << "after the tear-down";
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PoolListTest, ARecordInTwoPartsReachesTheServiceWholeWhereverTheBlocksCutIt) {
  // 256-byte blocks carry 160 bytes of a record after its header; the
  // service reads as the driver writes, so records longer than the pool go.
  ScriptedService service(service_process_, 256, 3);
  ASSERT_EQ(service.Setup(handle_), status::kSuccess);
  struct Case {
    uint32_t head;
    uint32_t tail;
  };
  const Case cases[] = {{0, 0},   {0, 1},   {1, 0},    {160, 0},  {0, 160}, {159, 1},  {1, 159},
                        {160, 1}, {1, 160}, {161, 159}, {100, 541}, {320, 320}, {48, 1000}};
  std::vector<uint8_t> header(layout::kRecordHeaderBytes, 0x5A);
  for (const Case& c : cases) {
    std::vector<uint8_t> head(c.head), tail(c.tail);
    for (uint32_t i = 0; i < c.head; ++i) head[i] = static_cast<uint8_t>(i * 3 + 1);
    for (uint32_t i = 0; i < c.tail; ++i) tail[i] = static_cast<uint8_t>(i * 5 + 2);
    std::future<bool> written = std::async(std::launch::async, [&] {
      return pool_->WriteRecord(header.data(), head.data(), c.head, tail.data(), c.tail);
    });
    const std::vector<uint8_t> record = service.ReadRecord();
    ASSERT_TRUE(written.get()) << c.head << "+" << c.tail;
    ASSERT_EQ(record.size(), layout::kRecordHeaderBytes + c.head + c.tail) << c.head << "+" << c.tail;
    std::vector<uint8_t> data(head);
    data.insert(data.end(), tail.begin(), tail.end());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), record.begin() + layout::kRecordHeaderBytes))
        << c.head << "+" << c.tail;
  }
  pool_->Unmap();
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PoolListTest, ServiceRecordsJoinedByTheDriver) {
  ScriptedService service(service_process_, 128, 4);
  ASSERT_EQ(service.Setup(handle_), status::kSuccess);
  CMemBuffer* buffer = new (kTag) CMemBuffer(PoolType::kNonPaged, 0);
  buffer->AddRef();
  // One record cut into three blocks of 128 (32 data bytes each but the
  // last), a single-block record, and an empty block.
  service.Write(RecordBlock(128, layout::kContinued, 128, 0xA1));
  service.Write(RecordBlock(128, layout::kContinued, 128, 0xA2));
  service.Write(RecordBlock(777, 96 + 10, 106, 0xA3));
  ASSERT_TRUE(pool_->ReadRecord(buffer));
  ASSERT_EQ(buffer->m_Length, 96 + 32 + 32 + 10);
  uint32_t total, length;
  memcpy(&total, buffer->m_pData, 4);
  memcpy(&length, buffer->m_pData + 4, 4);
  EXPECT_EQ(total, 170u);
  EXPECT_EQ(length, 170u);
  EXPECT_EQ(buffer->m_pData[96], 0xA1);
  EXPECT_EQ(buffer->m_pData[96 + 32], 0xA2);
  EXPECT_EQ(buffer->m_pData[96 + 64], 0xA3);
  service.Write(RecordBlock(555, 96 + 4, 100, 0xB1));
  ASSERT_TRUE(pool_->ReadRecord(buffer));
  ASSERT_EQ(buffer->m_Length, 100);
  memcpy(&total, buffer->m_pData, 4);
  EXPECT_EQ(total, 555u);  // kept as the writer set it
  service.Write(RecordBlock(0, 0, 8, 0));
  EXPECT_TRUE(pool_->ReadRecord(buffer));
  EXPECT_EQ(buffer->m_Length, 0);
  // Blocks the driver must drop: a length beyond the block, and a last
  // piece too short to hold its header.
  for (const std::vector<uint8_t>& bad :
       {RecordBlock(0, 129, 8, 0), RecordBlock(128, layout::kContinued, 128, 0xC1)}) {
    service.Write(bad);
    if (bad[4] == 0xFF) service.Write(RecordBlock(50, 50, 50, 0xC2));
    EXPECT_FALSE(pool_->ReadRecord(buffer));
  }
  buffer->Release();
  pool_->Unmap();
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PoolListTest, RefusedHeadersAndFailedStepsLeaveNothingBehind) {
  Handle not_an_event = nullptr;
  ASSERT_EQ(service_process_->Open("\\Device\\PoolTest", &not_an_event), status::kSuccess);
  struct Case {
    const char* name;
    std::function<void(ScriptedService*)> damage;
    Fault fault;
    int nth;
  } cases[] = {
      {"no blocks", [](ScriptedService* s) { s->Put32(layout::kBlockCountOffset, 0); },
       Fault::kPool, 0},
      {"a block past the end",
       [](ScriptedService* s) { s->Put32(layout::kBlockOffsetsOffset + 4, 10000); }, Fault::kPool,
       0},
      {"a block inside the header",
       [](ScriptedService* s) { s->Put32(layout::kBlockOffsetsOffset, 20); }, Fault::kPool, 0},
      {"blocks smaller than a record header",
       [](ScriptedService* s) { s->Put32(layout::kBlockSizeOffset, 95); }, Fault::kPool, 0},
      {"space event that is no event",
       [not_an_event](ScriptedService* s) {
         s->Put(layout::kSpaceEventOffset, reinterpret_cast<uint64_t>(not_an_event));
       },
       Fault::kPool, 0},
      {"no memory for the offsets", nullptr, Fault::kPool, 1},
      {"no pool memory", nullptr, Fault::kPool, 2},
      {"no MDL", nullptr, Fault::kMdl, 1},
      {"pages not locked", nullptr, Fault::kLockPages, 1},
      {"not mapped", nullptr, Fault::kUserMapping, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service(service_process_, 200, 2);
    if (c.damage) c.damage(&service);
    if (c.nth) kernel().faults().Inject(c.fault, c.nth, c.fault == Fault::kPool ? kPoolListTag : 0);
    EXPECT_EQ(service.Setup(handle_), status::kInvalidParameter);
    kernel().faults().Clear();
    EXPECT_FALSE(pool_->IsMapped());
    EXPECT_TRUE(kernel().pool().Holdings(driver_).empty());
    EXPECT_EQ(driver_->Count(Holding::kMapping), 0);
    EXPECT_EQ(driver_->Count(Holding::kMdl), 0);
    for (Handle event : {service.data(), service.space(), service.active()}) {
      EXPECT_EQ(References(event), 1);
    }
  }
  // The same object maps after all that.
  ScriptedService service(service_process_, 200, 2);
  EXPECT_EQ(service.Setup(handle_), status::kSuccess);
  pool_->Unmap();
  service_process_->Close(not_an_event);
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PoolListTest, TearDownWaitsForTheServiceAndWakesWaitingWriters) {
  ScriptedService service(service_process_, 128, 1);
  ASSERT_EQ(service.Setup(handle_), status::kSuccess);
  uint8_t* block = pool_->AcquireWriteBlock();
  ASSERT_NE(block, nullptr);
  memcpy(block, RecordBlock(100, 100, 100, 1).data(), 100);
  pool_->CommitWriteBlock();
  // The pool is full: a second writer waits for space.
  auto waiting_writer = std::async(std::launch::async, [this] {
    return pool_->AcquireWriteBlock();
  });
  // The service holds the only block while the pool is torn down from a
  // system thread (not the service's): the tear-down waits for it.
  ASSERT_EQ(service.Read(true).size(), 100u);
  std::atomic<bool> unmapped{false};
  std::thread tear_down([this, &unmapped] {
    pool_->Unmap();
    unmapped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(unmapped.load());
  service.Release();
  tear_down.join();
  EXPECT_TRUE(unmapped.load());
  ASSERT_EQ(waiting_writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting_writer.get(), nullptr);
  EXPECT_EQ(driver_->Count(Holding::kMapping), 0);
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PoolListTest, AHeaderFoundUnsoundAllocatesNothing) {
  // Were anything allocated for the refused header, the failure armed here
  // would be spent on it and the sound set-up after it would map.
  ScriptedService announced(service_process_, 200, 2);
  announced.Put32(layout::kTotalSizeOffset, 0xFFFFFF00);
  announced.Put32(layout::kBlockSizeOffset, 95);
  kernel().faults().Inject(Fault::kPool, 1, kPoolListTag);
  EXPECT_EQ(announced.Setup(handle_), status::kInvalidParameter);
  ScriptedService sound(service_process_, 200, 2);
  EXPECT_EQ(sound.Setup(handle_), status::kInvalidParameter);
  kernel().faults().Clear();
  EXPECT_EQ(sound.Setup(handle_), status::kSuccess);
  pool_->Unmap();
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PoolListTest, AWriterThatGetsTheLockAfterTheTearDownBeganGetsNoBlock) {
  ScriptedService service(service_process_, 128, 2);
  ASSERT_EQ(service.Setup(handle_), status::kSuccess);
  // The service holds the pool lock while the writer finds a free block
  // and the tear-down takes the pool away.
  HoldPoolLock(true);
  auto writer = std::async(std::launch::async, [this] { return pool_->AcquireWriteBlock(); });
  ASSERT_TRUE(Until([this] { return __atomic_load_n(&pool_->m_Inside, __ATOMIC_SEQ_CST) == 1; }));
  std::thread tear_down([this] { pool_->Unmap(); });
  ASSERT_TRUE(Until([this] { return __atomic_load_n(&pool_->m_Base, __ATOMIC_SEQ_CST) == nullptr; }));
  HoldPoolLock(false);
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(writer.get(), nullptr);
  tear_down.join();
  EXPECT_FALSE(pool_->IsMapped());
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PoolListTest, TearDownKeepsThePoolUntilACommitHasReleasedTheLock) {
  ScriptedService service(service_process_, 128, 2);
  ASSERT_EQ(service.Setup(handle_), status::kSuccess);
  ASSERT_NE(pool_->AcquireWriteBlock(), nullptr);
  // The commit waits for the lock the service holds; the service clears
  // the writer's bit itself, which is where a commit stands between
  // clearing it and releasing the lock.
  HoldPoolLock(true);
  std::thread commit([this] { pool_->CommitWriteBlock(); });
  ASSERT_TRUE(Until([this] { return __atomic_load_n(&pool_->m_Inside, __ATOMIC_SEQ_CST) == 1; }))
      << "the commit is not counted as inside the pool";
  __atomic_and_fetch(pool_->m_Header + layout::kFlagsOffset,
                     static_cast<uint8_t>(~layout::kWriterBusy), __ATOMIC_SEQ_CST);
  std::atomic<bool> unmapped{false};
  std::thread tear_down([this, &unmapped] {
    pool_->Unmap();
    unmapped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(unmapped.load()) << "the pool memory went while a commit still held its lock";
  HoldPoolLock(false);
  commit.join();
  tear_down.join();
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PoolListTest, ServiceDeathDropsItsViewsWithTheLedgerClean) {
  ScriptedService service(service_process_, 128, 2);
  ASSERT_EQ(service.Setup(handle_), status::kSuccess);
  uint8_t* user = service.pool();
  service_process_->Kill();
  EXPECT_FALSE(service_process_->process()->ContainsUserRange(user, 1));
  // The driver tears its pool down later, from its own thread.
  std::thread([this] { pool_->Unmap(); }).join();
  EXPECT_EQ(driver_->Count(Holding::kMapping), 0);
  EXPECT_TRUE(kernel().pool().Holdings(driver_).empty());
  EXPECT_THAT(TakeReports(), IsEmpty());
}

}  // namespace
