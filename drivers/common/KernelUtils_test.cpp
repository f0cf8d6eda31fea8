// The lower half of the driver framework on the kernel stand-in, run as
// code of a test image so that whatever it leaks fails the test.

#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "drivers/common/Event.h"
#include "drivers/common/IoLock.h"
#include "drivers/common/KernelUtils.h"
#include "drivers/common/Locks.h"
#include "drivers/common/MemBuffer.h"
#include "drivers/common/PtrArray.h"
#include "drivers/common/PtrList.h"
#include "drivers/common/RegistryKey.h"
#include "drivers/common/Security.h"
#include "drivers/common/SyncList.h"
#include "drivers/common/Timer.h"
#include "drivers/common/UString.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "drivers/common/testing/NodrakParameters.h"
#include "platform/registry/Registry.h"

namespace {

using namespace ksim;
using ::testing::ElementsAre;

using ksim::testing::kGenerous;

class KernelUtilsTest : public ksim::testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("framework");
  }
};

// Runs `body` on another thread acting as code of the same image, and lets
// the test wait for it with a time-out.
class Runner {
 public:
  template <typename Body>
  explicit Runner(Body body) : image_(ksim::thread::CurrentImage()) {
    thread_ = std::thread([this, body] {
      ksim::thread::SetImage(image_);
      body();
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Runner() { thread_.join(); }
  bool WaitDone(std::chrono::milliseconds timeout = kGenerous) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  Image* image_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class Counted : public virtual CObjectBase {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { (*destroyed_)++; }

 private:
  int* destroyed_;
};

TEST_F(KernelUtilsTest, IoLockCounts) {
  struct Case {
    const char* name;
    int acquires;
    int releases;
    int32_t count;
    int32_t idle_state;
  } cases[] = {
      {"fresh", 0, 0, 1, 1},
      {"acquired twice, released twice", 2, 2, 1, 1},
      {"acquired twice, released once", 2, 1, 2, 0},
      {"acquired once", 1, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CIoLock lock;
    for (int i = 0; i < c.acquires; ++i) lock.Acquire();
    for (int i = 0; i < c.releases; ++i) lock.Release();
    EXPECT_EQ(lock.m_Count, c.count);
    EXPECT_EQ(ke::ReadStateEvent(&lock.m_IdleEvent.m_Event), c.idle_state);
    while (lock.m_Count > 1) lock.Release();
  }
}

TEST_F(KernelUtilsTest, IoLockReleaseAndWaitAtCountOneReturnsAtOnce) {
  CIoLock lock;
  lock.ReleaseAndWait();
  EXPECT_EQ(lock.m_Count, 0);
}

TEST_F(KernelUtilsTest, IoLockReleaseAndWaitWaitsForTheRequestInProgress) {
  CIoLock lock;
  lock.Acquire();
  Runner remover([&] { lock.ReleaseAndWait(); });
  // Even past the first 10-second wait it keeps waiting for the count.
  AdvanceWhenWaiting(1, 10000);
  EXPECT_FALSE(remover.WaitDone(std::chrono::milliseconds(50)));
  lock.Release();
  EXPECT_TRUE(remover.WaitDone());
  EXPECT_EQ(lock.m_Count, 0);
}

TEST_F(KernelUtilsTest, EventWaits) {
  CEvent signalled(EventType::kNotification, true);
  CEvent unsignalled(EventType::kNotification, false);
  EXPECT_TRUE(signalled.Wait(-1));
  EXPECT_FALSE(unsignalled.Wait(0));
  // A finite wait above PASSIVE_LEVEL only polls: no report, no block.
  Irql old = 0;
  ke::RaiseIrql(kDispatchLevel, &old);
  EXPECT_FALSE(unsignalled.Wait(5000));
  ke::LowerIrql(old);
  // At PASSIVE_LEVEL the time-out runs on the kernel clock.
  bool result = true;
  Runner waiter([&] { result = unsignalled.Wait(150); });
  AdvanceWhenWaiting(1, 100);
  EXPECT_FALSE(waiter.WaitDone(std::chrono::milliseconds(50)));
  Advance(50);
  ASSERT_TRUE(waiter.WaitDone());
  EXPECT_FALSE(result);
}

TEST_F(KernelUtilsTest, EventLockAboveDispatchFailsInsteadOfBlocking) {
  CEventLock lock;
  ASSERT_TRUE(lock.Lock(7));
  EXPECT_EQ(lock.Tag, 7);
  Irql old = 0;
  ke::RaiseIrql(kDispatchLevel, &old);
  EXPECT_FALSE(lock.Lock(8));
  ke::LowerIrql(old);
  EXPECT_TRUE(lock.Unlock());
  EXPECT_EQ(lock.Tag, 0);
  EXPECT_TRUE(lock.Lock(9));
  lock.Unlock();
}

TEST_F(KernelUtilsTest, PtrListCursor) {
  CPtrList list;
  int values[5];
  for (int& value : values) list.AddTail(&value);
  struct Step {
    const char* name;
    enum { kGet, kAddHead, kRemoveAt } action;
    int32_t index;
    void* result;            // kGet: the pointer read
    int32_t cursor_index;    // afterwards
    bool cursor_from_before; // kGet: continued from the previous cursor node
  };
  int head = 0;
  Step steps[] = {
      {"first lookup walks from the head", Step::kGet, 1, &values[1], 1, false},
      {"a higher index continues from the cursor", Step::kGet, 2, &values[2], 2, true},
      {"a lower index starts from the head again", Step::kGet, 0, &values[0], 0, false},
      {"a missing index clears the cursor", Step::kGet, 9, nullptr, -1, false},
      {"a missing index removes nothing", Step::kRemoveAt, 9, nullptr, -1, false},
      {"looking up again", Step::kGet, 3, &values[3], 3, false},
      {"AddHead forgets the cursor", Step::kAddHead, 0, nullptr, -1, false},
      {"indexes moved by one", Step::kGet, 4, &values[3], 4, false},
      {"removal forgets the cursor", Step::kRemoveAt, 0, nullptr, -1, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    PTR_LIST_NODE* before = list.m_pCursor;
    switch (step.action) {
      case Step::kGet:
        EXPECT_EQ(list.GetAt(step.index), step.result);
        if (step.cursor_from_before) {
          EXPECT_EQ(list.m_pCursor, before->next);
        }
        break;
      case Step::kAddHead:
        list.AddHead(&head);
        break;
      case Step::kRemoveAt:
        EXPECT_TRUE(list.RemoveAt(step.index));
        break;
    }
    EXPECT_EQ(list.m_CursorIndex, step.cursor_index);
  }
  EXPECT_EQ(list.GetCount(), 5);
  EXPECT_EQ(list.RemoveHead(), &values[0]);
  EXPECT_EQ(list.GetCount(), 4);
}

TEST_F(KernelUtilsTest, PtrListEmptyAndNotEmptyEvents) {
  CPtrList list;
  EXPECT_FALSE(list.WaitEmpty());
  int value = 0;
  list.AddTail(&value);
  list.WaitNotEmpty();
  Runner emptier([&] { EXPECT_TRUE(list.WaitEmpty()); });
  ASSERT_TRUE(kernel().WaitForBlockedWaiters(1, kGenerous));
  EXPECT_EQ(list.RemoveHead(), &value);
  EXPECT_TRUE(emptier.WaitDone());
  EXPECT_EQ(list.RemoveHead(), nullptr);
}

TEST_F(KernelUtilsTest, PtrListsTakeConsecutiveNodeTags) {
  CPtrList first;
  CPtrList second;
  EXPECT_EQ(second.m_pAllocator->m_Tag, first.m_pAllocator->m_Tag + 1);
}

TEST_F(KernelUtilsTest, PtrArrayGrowth) {
  int destroyed = 0;
  {
    CPtrArray<> array;
    struct Case {
      int elements;
      int32_t capacity;
    } cases[] = {{10, 10}, {11, 14}, {14, 14}, {15, 19}, {20, 26}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.elements);
      while (array.GetCount() < c.elements) {
        ASSERT_TRUE(array.Add(new (MakeTag("Test")) Counted(&destroyed)));
      }
      EXPECT_EQ(array.m_Capacity, c.capacity);
      int32_t block_capacity = 0;
      memcpy(&block_capacity, array.m_pBlock, 4);
      EXPECT_EQ(block_capacity, c.capacity);
    }
    EXPECT_EQ(array[20], nullptr);
    EXPECT_EQ(array[-1], nullptr);
    EXPECT_FALSE(array.RemoveAt(20));
    CObjectBase* second = array[1];
    EXPECT_TRUE(array.RemoveAt(0));
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(array[0], second);
    EXPECT_EQ(array.GetCount(), 19);
  }
  EXPECT_EQ(destroyed, 20);
}

TEST_F(KernelUtilsTest, MemBufferGrowth) {
  CMemBuffer buffer(PoolType::kNonPaged, 0);
  EXPECT_EQ(buffer.Append("x", 0), 0);
  EXPECT_EQ(buffer.Grow(100), 100);
  EXPECT_EQ(buffer.m_Capacity, 120);
  memset(buffer.m_pData, 'a', 100);
  // Within the capacity: no reallocation.
  uint8_t* data = buffer.m_pData;
  EXPECT_EQ(buffer.Append("bcdefghijklmnopqrstu", 20), 120);
  EXPECT_EQ(buffer.m_pData, data);
  // Past it: 6/5 of the new length, the content kept.
  EXPECT_EQ(buffer.Append("v", 1), 121);
  EXPECT_EQ(buffer.m_Capacity, 145);
  EXPECT_EQ(buffer.m_pData[99], 'a');
  EXPECT_EQ(buffer.m_pData[100], 'b');
  EXPECT_EQ(buffer.m_pData[120], 'v');
  CMemBuffer initial(PoolType::kPaged, 284);
  EXPECT_EQ(initial.m_Length, 284);
  EXPECT_EQ(initial.m_Capacity, 340);
}

TEST_F(KernelUtilsTest, UStringCopies) {
  CUString wide(u"Parameters");
  EXPECT_EQ(wide.m_PoolType, PoolType::kPaged);
  EXPECT_EQ(wide.m_String.length, 20);
  EXPECT_EQ(wide.m_String.maximum_length, 22);
  EXPECT_EQ(wide.m_String.buffer[10], u'\0');
  UnicodeString suffix = MakeUnicodeString(u"\\Key");
  wide.Append(suffix);
  EXPECT_EQ(ToU16(&wide.m_String), u"Parameters\\Key");
  CUString copy(wide.m_String);
  EXPECT_EQ(copy.m_PoolType, PoolType::kNonPaged);
  EXPECT_EQ(ToU16(&copy.m_String), u"Parameters\\Key");
  // An odd length makes the source invalid: the copy is empty.
  UnicodeString odd{3, 10, wide.m_String.buffer};
  CUString from_odd(odd);
  EXPECT_EQ(from_odd.m_String.length, 0);
  EXPECT_EQ(from_odd.m_String.maximum_length, 10);
  copy.Assign(suffix);
  EXPECT_EQ(ToU16(&copy.m_String), u"\\Key");
  copy.Assign(UnicodeString{0, 0, nullptr});
  EXPECT_EQ(copy.m_String.buffer, nullptr);
}

TEST_F(KernelUtilsTest, RegistryKeyReads) {
  // The machine's own registry, under the fixture's machine root.
  namespace reg = platform::registry;
  reg::Key parameters = driver_testing::NodrakParameters();
  parameters.SetDword(u"PauseAddDel", 250);
  parameters.SetString(u"AsText", u"2");
  std::vector<uint8_t> eight(8, 1);
  parameters.SetValue(u"Wide", reg::REG_DWORD, eight.data(), 8);
  parameters.SetBinary(u"Large", std::vector<uint8_t>(3000, 7));

  CRegistryKey key;
  int32_t untouched = 42;
  EXPECT_EQ(key.QueryDword(u"PauseAddDel", &untouched), status::kUnsuccessful);
  CUString missing(u"\\Registry\\Machine\\System\\Nothing");
  EXPECT_EQ(key.Open(missing), status::kObjectNameNotFound);
  CUString name(u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\nodrak\\Parameters");
  ASSERT_EQ(key.Open(name), status::kSuccess);

  struct Case {
    const char16_t* value;
    NtStatus status;
    int32_t result;  // 42 = the default left alone
  } cases[] = {
      {u"PauseAddDel", status::kSuccess, 250},
      {u"AsText", status::kUnsuccessful, 42},  // REG_SZ is the wrong kind
      {u"Wide", status::kUnsuccessful, 42},    // a DWORD of 8 bytes is too
      {u"Absent", status::kObjectNameNotFound, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.value));
    int32_t result = 42;
    EXPECT_EQ(key.QueryDword(c.value, &result), c.status);
    EXPECT_EQ(result, c.result);
  }
  // A record larger than the first 1024 bytes grows the buffer and comes
  // back whole.
  CMemBuffer buffer(PoolType::kNonPaged, 0);
  ASSERT_EQ(key.QueryValue(u"Large", buffer), status::kSuccess);
  const auto* record = reinterpret_cast<const KeyValueFullInformation*>(buffer.m_pData);
  EXPECT_EQ(record->data_length, 3000u);
  EXPECT_EQ(buffer.m_Length, static_cast<int32_t>(record->data_offset + 3000));
  EXPECT_EQ(buffer.m_pData[record->data_offset + 2999], 7);
  // Reopening closes the previous handle (the ledger would name a leak).
  ASSERT_EQ(key.Open(name), status::kSuccess);
}

struct SyncListProbe {
  std::atomic<int> items{0};
  std::atomic<int> ended{0};
};

void CountUntilStopped(CSyncList* list, void* context) {
  auto* probe = static_cast<SyncListProbe*>(context);
  while (list->WaitRemoveHead()) probe->items++;
  probe->ended++;
}

TEST_F(KernelUtilsTest, SyncListStopEndsBothThreads) {
  SyncListProbe probe;
  auto* list = new (MakeTag("Test")) CSyncList();
  EXPECT_FALSE(list->AddThread());
  ASSERT_TRUE(list->Start(&CountUntilStopped, &probe));
  EXPECT_FALSE(list->Start(&CountUntilStopped, &probe));
  ASSERT_TRUE(list->AddThread());
  int item = 0;
  for (int i = 0; i < 10; ++i) list->AddTail(&item);
  // One stop item ends both threads: each passes it on to the next.
  delete list;
  EXPECT_EQ(probe.ended, 2);
  EXPECT_EQ(probe.items, 10);
}

TEST_F(KernelUtilsTest, SyncListRunsAgainAfterItStopped) {
  SyncListProbe probe;
  CSyncList list;
  ASSERT_TRUE(list.Start(&CountUntilStopped, &probe));
  list.AddTail(nullptr);
  ASSERT_TRUE(list.m_StoppedEvent.Wait(-1));
  ASSERT_TRUE(list.Start(&CountUntilStopped, &probe));
  int item = 0;
  list.AddTail(&item);
  list.AddTail(nullptr);
  ASSERT_TRUE(list.m_StoppedEvent.Wait(-1));
  EXPECT_EQ(probe.items, 1);
  EXPECT_EQ(probe.ended, 2);
}

TEST_F(KernelUtilsTest, DelayMs) {
  EXPECT_TRUE(DelayMs(0));
  Irql old = 0;
  ke::RaiseIrql(kDispatchLevel, &old);
  EXPECT_FALSE(DelayMs(10));
  ke::LowerIrql(old);
  Runner sleeper([] { EXPECT_TRUE(DelayMs(15000)); });
  AdvanceWhenWaiting(1, 14999);
  EXPECT_FALSE(sleeper.WaitDone(std::chrono::milliseconds(20)));
  Advance(1);
  EXPECT_TRUE(sleeper.WaitDone());
}

struct TimerProbe {
  std::atomic<int> runs{0};
  std::atomic<int> irql{-1};
};

void CountRun(Dpc*, void* context, void*, void*) {
  auto* probe = static_cast<TimerProbe*>(context);
  probe->irql = ke::GetCurrentIrql();
  probe->runs++;
}

TEST_F(KernelUtilsTest, TimerRunsItsDpcOnce) {
  TimerProbe probe;
  CTimer timer(MakeTag("Tmr "));
  EXPECT_FALSE(timer.Start(10));  // no DPC yet
  ASSERT_TRUE(timer.SetDpc(&CountRun, &probe));
  EXPECT_FALSE(timer.Start(100));
  EXPECT_TRUE(timer.Start(100));  // already waiting: re-armed
  Advance(99);
  EXPECT_EQ(probe.runs, 0);
  Advance(1);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.irql, kDispatchLevel);
  Advance(1000);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_FALSE(timer.Cancel());
  timer.Start(50);
  EXPECT_TRUE(timer.Cancel());
  Advance(100);
  EXPECT_EQ(probe.runs, 1);
}

void NoteDevice(DeviceObject* device, WORK_ITEM_RECORD* record) {
  *static_cast<DeviceObject**>(record->param) = device;
}

TEST_F(KernelUtilsTest, WorkItemRecordRunsAndFreesItself) {
  Image* driver_image = LoadDriver("workdrv", [](DriverObject*, const UnicodeString*) {
    return status::kSuccess;
  });
  DeviceObject* device = nullptr;
  ASSERT_EQ(io::CreateDevice(driver_image->driver(), 0, nullptr, DeviceType::kUnknown, 0, false,
                             &device),
            status::kSuccess);
  DeviceObject* seen = nullptr;
  WORK_ITEM_RECORD* record = AllocWorkItem(device);
  ASSERT_NE(record, nullptr);
  record->routine = &NoteDevice;
  AddWorkItemParam(record, &seen);
  EXPECT_EQ(record->param_count, 1);
  io::QueueWorkItem(record->item, &WorkItemRoutine, WorkQueueType::kDelayed, record);
  kernel().Flush();
  EXPECT_EQ(seen, device);
  io::DeleteDevice(device);
}

TEST_F(KernelUtilsTest, UserDaclOnADeviceObject) {
  SecurityDescriptor descriptor{};
  EXPECT_EQ(BuildUserDacl(nullptr, &descriptor), nullptr);
  Acl* acl = BuildUserDacl(se::Exports()->world_sid, &descriptor);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->ace_count, 4);
  EXPECT_EQ(descriptor.dacl, acl);
  EXPECT_EQ(descriptor.control & SecurityControl::kDaclPresent, SecurityControl::kDaclPresent);

  Image* driver_image = LoadDriver("secdrv", [](DriverObject*, const UnicodeString*) {
    return status::kSuccess;
  });
  DeviceObject* device = nullptr;
  ASSERT_EQ(io::CreateDevice(driver_image->driver(), 0, nullptr, DeviceType::kUnknown, 0, false,
                             &device),
            status::kSuccess);
  ASSERT_TRUE(ApplySecurityDescriptor(device, &descriptor));
  std::vector<uint8_t> stored = ob::StoredDacl(device);
  ASSERT_EQ(stored.size(), acl->acl_size);
  // Each ACE: allowed, mask GENERIC_READ | GENERIC_WRITE | DELETE, in order.
  const uint8_t* ace = stored.data() + sizeof(Acl);
  const Sid* expected[] = {se::Exports()->local_system_sid, se::Exports()->local_service_sid,
                           se::Exports()->network_service_sid, se::Exports()->world_sid};
  for (const Sid* sid : expected) {
    const auto* allowed = reinterpret_cast<const AccessAllowedAce*>(ace);
    EXPECT_EQ(allowed->header.ace_type, 0);
    EXPECT_EQ(allowed->mask, 0xC0010000u);
    EXPECT_EQ(memcmp(&allowed->sid_start, sid, rtl::LengthSid(sid)), 0);
    ace += allowed->header.ace_size;
  }
  io::DeleteDevice(device);
  ex::FreePoolWithTag(acl, kDaclTag);
}

TEST_F(KernelUtilsTest, PoolAllocTurnsNonPagedIntoNoExecuteOnWindows10) {
  EXPECT_EQ(GetOsVersion(), 1000u);
  void* block = PoolAlloc(PoolType::kNonPaged, 16, MakeTag("Test"));
  ASSERT_NE(block, nullptr);
  ex::FreePoolWithTag(block, MakeTag("Test"));
}

}  // namespace
