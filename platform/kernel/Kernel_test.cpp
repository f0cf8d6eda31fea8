// The kernel stand-in's own rules: completion walking up the stack, the
// guarded probes, the manual clock with timers and DPCs, registry records,
// object lifetimes and the ledger at unload.

#include <gmock/gmock.h>

#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Mdl.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Seh.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/Timers.h"
#include "platform/kernel/Work.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/registry/Registry.h"
#include "platform/sync/BriefSpin.h"
#include "platform/kernel/testing/ToyControlDriver.h"
#include "testing/SetWhileClosing.h"
#include "testing/WaitUntil.h"

namespace ksim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint32_t kKernelTag = MakeTag("KTst");

using testing::EmptyEntry;

// The lower driver of the completion tests: completes with the status in
// io_status.information's low word when asked, or pends.
struct LowerControl {
  NtStatus status = status::kSuccess;
  bool pend = false;
  Irp* held = nullptr;
};
LowerControl g_lower;

NtStatus LowerDispatch(DeviceObject*, Irp* irp) {
  if (g_lower.pend) {
    io::MarkIrpPending(irp);
    g_lower.held = irp;
    return status::kPending;
  }
  irp->io_status.status = g_lower.status;
  io::CompleteRequest(irp, kIoNoIncrement);
  return g_lower.status;
}

NtStatus LowerEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &LowerDispatch;
  return status::kSuccess;
}

struct RoutineProbe {
  int calls = 0;
  DeviceObject* device = nullptr;
  bool pending_returned = false;
  NtStatus answer = status::kMoreProcessingRequired;
};

NtStatus RecordingCompletion(DeviceObject* device, Irp* irp, void* context) {
  auto* probe = static_cast<RoutineProbe*>(context);
  probe->calls++;
  probe->device = device;
  probe->pending_returned = irp->pending_returned;
  return probe->answer;
}

class KernelTest : public testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("kernel-test");
    g_lower = LowerControl{};
  }

  DeviceObject* NewDevice(Image* image) {
    DeviceObject* device = nullptr;
    EXPECT_EQ(io::CreateDevice(image->driver(), 0, nullptr, DeviceType::kUnknown, 0, false, &device),
              status::kSuccess);
    device->flags &= ~DeviceFlags::kDeviceInitializing;
    return device;
  }
};

TEST_F(KernelTest, CompletionOfADriverAllocatedRequest) {
  Image* lower_image = LoadDriver("lower", &LowerEntry);
  DeviceObject* lower = NewDevice(lower_image);
  struct Case {
    const char* name;
    NtStatus status;
    bool pend;
    bool on_success, on_error;
    NtStatus routine_answer;
    int calls;
    bool pending_returned;
    std::vector<Check> reports;
  } cases[] = {
      {"success stopped by the routine", status::kSuccess, false, true, true,
       status::kMoreProcessingRequired, 1, false, {}},
      {"pended, completed later", status::kSuccess, true, true, true,
       status::kMoreProcessingRequired, 1, true, {}},
      // Not invoked on error: the request walks to the top, which a
      // driver-allocated one must never reach.
      {"error skips a success-only routine", status::kUnsuccessful, false, true, false,
       status::kMoreProcessingRequired, 0, false, {Check::kDriverIrpAtTop}},
      {"routine lets it go on", status::kSuccess, false, true, true, status::kSuccess, 1, false,
       {Check::kDriverIrpAtTop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_lower = LowerControl{c.status, c.pend, nullptr};
    RoutineProbe probe;
    probe.answer = c.routine_answer;
    Irp* irp = io::AllocateIrp(lower->stack_size, false);
    io::GetNextIrpStackLocation(irp)->major_function = MajorFunction::kInternalDeviceControl;
    io::SetCompletionRoutine(irp, &RecordingCompletion, &probe, c.on_success, c.on_error, true);
    NtStatus result = io::CallDriver(lower, irp);
    if (c.pend) {
      EXPECT_EQ(result, status::kPending);
      EXPECT_EQ(probe.calls, 0);
      g_lower.held->io_status.status = c.status;
      io::CompleteRequest(g_lower.held, kIoNoIncrement);
    }
    EXPECT_EQ(probe.calls, c.calls);
    EXPECT_EQ(probe.device, nullptr);  // the routine of the top location has no device
    EXPECT_EQ(probe.pending_returned, c.pending_returned);
    EXPECT_EQ(ChecksOf(TakeReports()), c.reports);
    io::FreeIrp(irp);
  }
  // Freed requests are retired: a second free is caught.
  Irp* irp = io::AllocateIrp(1, false);
  io::FreeIrp(irp);
  io::FreeIrp(irp);
  EXPECT_THAT(ChecksOf(TakeReports()), ElementsAre(Check::kDoubleCompletion));
  io::DeleteDevice(lower);
}

TEST_F(KernelTest, OutOfStackLocationsIsReported) {
  Image* lower_image = LoadDriver("lower", &LowerEntry);
  DeviceObject* lower = NewDevice(lower_image);
  Irp* irp = io::AllocateIrp(1, false);
  io::SetNextIrpStackLocation(irp);  // a driver that used up the only location
  EXPECT_EQ(io::CallDriver(lower, irp), status::kInsufficientResources);
  EXPECT_THAT(ChecksOf(TakeReports()), ElementsAre(Check::kStackExhausted));
  io::FreeIrp(irp);
  io::DeleteDevice(lower);
}

TEST_F(KernelTest, ThreadedBufferedRequestCopiesBack) {
  Image* lower_image = LoadDriver("lower", [](DriverObject* driver, const UnicodeString*) {
    driver->major_function[MajorFunction::kDeviceControl] = [](DeviceObject*, Irp* irp) {
      memcpy(irp->system_buffer, "answer", 6);
      irp->io_status.status = status::kSuccess;
      irp->io_status.information = 6;
      io::CompleteRequest(irp, kIoNoIncrement);
      return status::kSuccess;
    };
    return status::kSuccess;
  });
  DeviceObject* lower = NewDevice(lower_image);
  Event event;
  ke::InitializeEvent(&event, EventType::kNotification, false);
  IoStatusBlock iosb{};
  char output[10];
  memset(output, '-', sizeof(output));
  Irp* irp = io::BuildDeviceIoControlRequest(CtlCode(0x22, 1, IoctlMethod::kBuffered, 0), lower,
                                             (void*)"in", 2, output, sizeof(output), false, &event,
                                             &iosb);
  EXPECT_EQ(io::CallDriver(lower, irp), status::kSuccess);
  EXPECT_EQ(iosb.information, 6u);
  EXPECT_EQ(std::string(output, 10), "answer----");
  EXPECT_EQ(ke::ReadStateEvent(&event), 1);
  io::DeleteDevice(lower);
}

TEST_F(KernelTest, GuardedProbes) {
  long page = sysconf(_SC_PAGESIZE);
  void* guarded = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(guarded, MAP_FAILED);
  char local[16] = {};
  struct Case {
    const char* name;
    int action;
    NtStatus code;
  } cases[] = {
      // The system process has no user ranges: every probe fails.
      {"probe of a kernel address", 0, status::kAccessViolation},
      {"misaligned probe", 1, status::kDatatypeMisalignment},
      {"raise", 2, status::kInsufficientResources},
      {"fault on a guard page", 3, status::kAccessViolation},
      {"nothing raised", 4, status::kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volatile NtStatus caught = status::kSuccess;
    KSIM_TRY {
      switch (c.action) {
        case 0: ProbeForRead(local, sizeof(local), 1); break;
        case 1: ProbeForRead(local + 1, 4, 4); break;
        case 2: seh::Raise(status::kInsufficientResources);
        case 3: caught = static_cast<NtStatus>(*static_cast<volatile uint32_t*>(guarded)); break;
        default: break;
      }
    } KSIM_EXCEPT(code) {
      caught = code;
    } KSIM_END_TRY
    EXPECT_EQ(static_cast<NtStatus>(caught), c.code);
  }
  // Nested: the inner handler takes the fault, the outer body goes on.
  volatile int outer_steps = 0;
  KSIM_TRY {
    KSIM_TRY {
      seh::Raise(status::kAccessViolation);
    } KSIM_EXCEPT(code) {
      outer_steps = code == status::kAccessViolation ? 1 : -1;
    } KSIM_END_TRY
    outer_steps = outer_steps + 1;
  } KSIM_EXCEPT(code) {
    outer_steps = -10;
  } KSIM_END_TRY
  EXPECT_EQ(outer_steps, 2);
  munmap(guarded, page);
}

struct DpcLog {
  std::vector<int> order;
  std::atomic<int> irql{-1};
};
DpcLog* g_dpc_log = nullptr;

void LogDpc(Dpc*, void* context, void*, void*) {
  g_dpc_log->order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(context)));
  g_dpc_log->irql = ke::GetCurrentIrql();
}

TEST_F(KernelTest, ManualClockExpiresTimersInDueOrder) {
  DpcLog log;
  g_dpc_log = &log;
  Timer timers[3];
  Dpc dpcs[3];
  const int due_ms[3] = {30, 10, 20};
  for (int i = 0; i < 3; ++i) {
    ke::InitializeTimer(&timers[i]);
    ke::InitializeDpc(&dpcs[i], &LogDpc, reinterpret_cast<void*>(intptr_t{due_ms[i]}));
    EXPECT_FALSE(ke::SetTimer(&timers[i], -due_ms[i] * 10000LL, &dpcs[i]));
  }
  Timer periodic;
  Dpc periodic_dpc;
  ke::InitializeTimer(&periodic);
  ke::InitializeDpc(&periodic_dpc, &LogDpc, reinterpret_cast<void*>(intptr_t{1}));
  ke::SetTimerEx(&periodic, -25 * 10000LL, 25, &periodic_dpc);
  EXPECT_TRUE(ke::CancelTimer(&timers[2]));
  Advance(29);
  EXPECT_THAT(log.order, ElementsAre(10, 1));
  Advance(51);
  EXPECT_THAT(log.order, ElementsAre(10, 1, 30, 1, 1));
  EXPECT_EQ(log.irql, kDispatchLevel);
  EXPECT_TRUE(ke::ReadStateTimer(&timers[0]));
  EXPECT_FALSE(ke::ReadStateTimer(&timers[2]));
  int64_t poll = 0;
  EXPECT_EQ(ke::WaitForSingleObject(&timers[0], 0, 0, false, &poll), status::kSuccess);
  EXPECT_TRUE(ke::CancelTimer(&periodic));
  EXPECT_FALSE(ke::CancelTimer(&periodic));
  // An hour passes at once.
  int64_t before = 0;
  ke::QuerySystemTime(&before);
  Advance(3600 * 1000);
  int64_t after = 0;
  ke::QuerySystemTime(&after);
  EXPECT_EQ(after - before, 3600LL * 1000 * 10000);
  g_dpc_log = nullptr;
}

struct DpcCount {
  std::mutex mutex;
  std::condition_variable ran;
  int runs = 0;
  bool at_dispatch = true;
};

void CountDpc(Dpc*, void* context, void*, void*) {
  auto* count = static_cast<DpcCount*>(context);
  std::lock_guard<std::mutex> lock(count->mutex);
  if (ke::GetCurrentIrql() != kDispatchLevel) count->at_dispatch = false;
  count->runs++;
  count->ran.notify_all();
}

// DPCs queued back to back, each as the last has run (the processors look
// for the next instead of sleeping), and after pauses longer than the look
// (a processor asleep is woken): each runs once, at DISPATCH_LEVEL.
TEST_F(KernelTest, DpcsQueuedCloseTogetherOrApartEachRunOnce) {
  DpcCount count;
  Dpc dpc;
  ke::InitializeDpc(&dpc, &CountDpc, &count);
  constexpr int kRuns = 400;
  for (int i = 0; i < kRuns; ++i) {
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ke::InsertQueueDpc(&dpc, nullptr, nullptr));
    std::unique_lock<std::mutex> lock(count.mutex);
    ASSERT_TRUE(count.ran.wait_for(lock, std::chrono::seconds(20), [&] { return count.runs == i + 1; }))
        << "run " << i;
  }
  std::lock_guard<std::mutex> lock(count.mutex);
  EXPECT_EQ(count.runs, kRuns);
  EXPECT_TRUE(count.at_dispatch);
}

// Several processors, some looking for the next DPC and some asleep, and
// DPCs queued from several threads at once with gaps shorter than a look,
// as long and longer: an inserter wakes a sleeper only for what the lookers
// will not take, and still every DPC runs.
TEST_F(KernelTest, DpcsQueuedFromManyThreadsAllRun) {
  constexpr int kInserters = 3;
  constexpr int kEach = 150;
  const std::chrono::microseconds gaps[] = {std::chrono::microseconds(0), std::chrono::microseconds(50),
                                            platform::sync::BriefSpin::kLooking,
                                            platform::sync::BriefSpin::kStreaming * 2};
  Image* image = EnterTestImage("dpc-inserters");
  DpcCount count;
  std::vector<std::vector<Dpc>> dpcs(kInserters, std::vector<Dpc>(kEach));
  std::vector<std::thread> inserters;
  for (auto& mine : dpcs) {
    inserters.emplace_back([&] {
      thread::SetImage(image);
      for (int i = 0; i < kEach; ++i) {
        ke::InitializeDpc(&mine[i], &CountDpc, &count);
        EXPECT_TRUE(ke::InsertQueueDpc(&mine[i], nullptr, nullptr));
        std::this_thread::sleep_for(gaps[i % std::size(gaps)]);
      }
    });
  }
  for (std::thread& inserter : inserters) inserter.join();
  std::unique_lock<std::mutex> lock(count.mutex);
  EXPECT_TRUE(count.ran.wait_for(lock, std::chrono::seconds(30), [&] { return count.runs == kInserters * kEach; }))
      << count.runs << " of " << kInserters * kEach << " ran";
  EXPECT_TRUE(count.at_dispatch);
}

// Only one processor looks for the next DPC: DPCs queued two at a time
// while it looks need a sleeping processor woken for the second, and
// each runs exactly once.
TEST_F(KernelTest, DpcsQueuedInPairsBothRun) {
  constexpr int kPairs = 300;
  DpcCount count;
  Dpc first;
  Dpc second;
  ke::InitializeDpc(&first, &CountDpc, &count);
  ke::InitializeDpc(&second, &CountDpc, &count);
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(ke::InsertQueueDpc(&first, nullptr, nullptr));
    ASSERT_TRUE(ke::InsertQueueDpc(&second, nullptr, nullptr));
    std::unique_lock<std::mutex> lock(count.mutex);
    ASSERT_TRUE(count.ran.wait_for(lock, std::chrono::seconds(20), [&] { return count.runs >= 2 * (i + 1); }))
        << "pair " << i << ": " << count.runs << " ran";
    ASSERT_EQ(count.runs, 2 * (i + 1)) << "pair " << i;
  }
  EXPECT_TRUE(count.at_dispatch);
}

TEST_F(KernelTest, RegistryValueRecords) {
  namespace reg = platform::registry;
  reg::Key test_key;
  ASSERT_EQ(reg::Key::Create(reg::Hive::kLocalMachine, u"Software\\Test", reg::KEY_ALL_ACCESS,
                             test_key),
            reg::ERROR_SUCCESS);
  test_key.SetDword(u"Answer", 42);
  UnicodeString path = MakeUnicodeString(u"\\Registry\\Machine\\Software\\Test");
  ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &path,
                              ObjAttribute::kKernelHandle, nullptr, nullptr};
  Handle key = nullptr;
  ASSERT_EQ(zw::OpenKey(&key, Access::kGenericRead, &attributes), status::kSuccess);
  UnicodeString name = MakeUnicodeString(u"Answer");  // 12 bytes of name
  struct Case {
    int32_t information_class;
    uint32_t length;
    NtStatus status;
    uint32_t whole;
  } cases[] = {
      {KeyValueInformationClass::kFull, 19, status::kBufferTooSmall, 36},
      {KeyValueInformationClass::kFull, 20, status::kBufferOverflow, 36},
      {KeyValueInformationClass::kFull, 36, status::kSuccess, 36},
      {KeyValueInformationClass::kPartial, 11, status::kBufferTooSmall, 16},
      {KeyValueInformationClass::kPartial, 16, status::kSuccess, 16},
      {KeyValueInformationClass::kBasic, 24, status::kSuccess, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.information_class * 100 + c.length);
    uint8_t buffer[64];
    memset(buffer, 0xEE, sizeof(buffer));
    uint32_t whole = 0;
    EXPECT_EQ(zw::QueryValueKey(key, &name, c.information_class, buffer, c.length, &whole),
              c.status);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(buffer[c.length], 0xEE);  // nothing written past the buffer
    if (c.status == status::kBufferOverflow) {
      EXPECT_EQ(buffer[4], RegType::kDword);
    }
  }
  uint8_t full[64];
  uint32_t whole = 0;
  ASSERT_EQ(zw::QueryValueKey(key, &name, KeyValueInformationClass::kFull, full, sizeof(full),
                              &whole),
            status::kSuccess);
  const auto* record = reinterpret_cast<const KeyValueFullInformation*>(full);
  EXPECT_EQ(record->data_offset, 32u);
  EXPECT_EQ(full[record->data_offset], 42);
  EXPECT_EQ(zw::Close(key), status::kSuccess);
}

TEST_F(KernelTest, RegistryKeysEnumeratedAndWritten) {
  namespace reg = platform::registry;
  reg::Key control;
  ASSERT_EQ(reg::Key::Create(reg::Hive::kLocalMachine,
                             u"System\\CurrentControlSet\\Control\\Ksim\\Beta",
                             reg::KEY_ALL_ACCESS, control),
            reg::ERROR_SUCCESS);
  reg::Key alpha;
  reg::Key::Create(reg::Hive::kLocalMachine, u"System\\CurrentControlSet\\Control\\Ksim\\alpha",
                   reg::KEY_ALL_ACCESS, alpha);
  uint32_t number = 7;
  EXPECT_EQ(rtl::WriteRegistryValue(RtlRegistry::kControl, u"Ksim\\Beta", u"Written",
                                    RegType::kDword, &number, 4),
            status::kSuccess);
  uint32_t read = 0;
  EXPECT_EQ(control.GetDword(u"Written", read), reg::ERROR_SUCCESS);
  EXPECT_EQ(read, 7u);
  EXPECT_EQ(rtl::WriteRegistryValue(RtlRegistry::kControl, u"Ksim\\Missing", u"Written",
                                    RegType::kDword, &number, 4),
            status::kObjectNameNotFound);

  UnicodeString path = MakeUnicodeString(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Ksim");
  ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &path,
                              ObjAttribute::kKernelHandle, nullptr, nullptr};
  Handle key = nullptr;
  ASSERT_EQ(zw::OpenKey(&key, Access::kGenericRead, &attributes), status::kSuccess);
  std::vector<std::u16string> names;
  uint8_t buffer[64];
  uint32_t whole = 0;
  for (uint32_t index = 0;; ++index) {
    NtStatus result = zw::EnumerateKey(key, index, KeyInformationClass::kBasic, buffer,
                                       sizeof(buffer), &whole);
    if (result == status::kNoMoreEntries) break;
    ASSERT_EQ(result, status::kSuccess);
    const auto* record = reinterpret_cast<const KeyBasicInformation*>(buffer);
    names.emplace_back(record->name, record->name_length / 2);
  }
  EXPECT_THAT(names, ElementsAre(u"alpha", u"Beta"));
  EXPECT_EQ(zw::EnumerateKey(key, 0, KeyInformationClass::kBasic, buffer, 17, &whole),
            status::kBufferOverflow);
  EXPECT_EQ(whole, 26u);
  EXPECT_EQ(zw::Close(key), status::kSuccess);
}

struct BlockedItem {
  Event go;
  std::atomic<uint32_t> seen_type{0};
};

TEST_F(KernelTest, QueuedWorkItemKeepsItsDevice) {
  Image* image = LoadDriver("worker", &EmptyEntry);
  DeviceObject* device = NewDevice(image);
  device->device_type = 0x1234;
  BlockedItem item_state;
  ke::InitializeEvent(&item_state.go, EventType::kNotification, false);
  IoWorkItem* item = io::AllocateWorkItem(device);
  io::QueueWorkItem(
      item,
      [](DeviceObject* queued, void* context) {
        auto* state = static_cast<BlockedItem*>(context);
        ke::WaitForSingleObject(&state->go, 0, 0, false, nullptr);
        state->seen_type = queued->device_type;
      },
      WorkQueueType::kDelayed, &item_state);
  // Deleted while the item waits: the memory stays until the item is done.
  io::DeleteDevice(device);
  ke::SetEvent(&item_state.go, 0, false);
  kernel().Flush();
  EXPECT_EQ(item_state.seen_type, 0x1234u);
  io::FreeWorkItem(item);
}

TEST_F(KernelTest, LedgerNamesWhatAnImageLeftBehind) {
  struct Case {
    const char* name;
    DriverInitialize entry;
    const char* text;
  } cases[] = {
      {"pool", [](DriverObject*, const UnicodeString*) {
         ex::AllocatePool(PoolType::kPaged, 10, MakeTag("Lost"));
         return status::kSuccess;
       }, "pool tag 'Lost'"},
      {"device", [](DriverObject* driver, const UnicodeString*) {
         DeviceObject* device = nullptr;
         return io::CreateDevice(driver, 0, nullptr, DeviceType::kUnknown, 0, false, &device);
       }, "1 device objects"},
      {"IRP", [](DriverObject*, const UnicodeString*) {
         io::AllocateIrp(2, false);
         return status::kSuccess;
       }, "1 IRPs"},
      {"symbolic link", [](DriverObject*, const UnicodeString*) {
         UnicodeString link = MakeUnicodeString(u"\\DosDevices\\Lost");
         UnicodeString target = MakeUnicodeString(u"\\Device\\Lost");
         return io::CreateSymbolicLink(&link, &target);
       }, "1 symbolic links"},
      {"timer", [](DriverObject*, const UnicodeString*) {
         static Timer timer;
         ke::InitializeTimer(&timer);
         ke::SetTimer(&timer, -10000000, nullptr);
         return status::kSuccess;
       }, "1 waiting timer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image* image = LoadDriver(std::string("leaky-") + c.name, c.entry);
    ASSERT_NE(image, nullptr);
    UnloadDriver(image);
    std::vector<Report> reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].check, Check::kLeak);
    EXPECT_THAT(reports[0].text, HasSubstr(std::string("leaky-") + c.name));
    EXPECT_THAT(reports[0].text, HasSubstr(c.text));
  }
}

TEST_F(KernelTest, ImageFileLoadsAndReallyUnloads) {
  Image* image = LoadImageFile(KSIM_TOY_IMAGE, "ksimtoy");
  ASSERT_NE(image, nullptr);
  auto process = NewUserProcess("service");
  Handle handle = nullptr;
  ASSERT_EQ(process->Open("\\\\.\\KsimToy", &handle), status::kSuccess);
  uint8_t input[2] = {0x5A, 0x00};
  uint8_t output[2] = {};
  uint64_t information = 0;
  EXPECT_EQ(process->DeviceIoControl(handle, toy::kIoctlTransform, input, 2, output, 2,
                                     &information, nullptr),
            status::kSuccess);
  EXPECT_EQ(output[0], 0x00);
  EXPECT_EQ(output[1], 0x5A);
  EXPECT_EQ(process->DeviceIoControl(handle, toy::kIoctlLeakPool, nullptr, 0, nullptr, 0, nullptr,
                                     nullptr),
            status::kSuccess);
  EXPECT_EQ(process->Close(handle), status::kSuccess);
  UnloadDriver(image);
  std::vector<Report> reports = TakeReports();
  ASSERT_THAT(ChecksOf(reports), ElementsAre(Check::kLeak));
  EXPECT_THAT(reports[0].text, HasSubstr("'Leak'"));
  EXPECT_EQ(dlopen(KSIM_TOY_IMAGE, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// A program's thread may close an event while another one still sets it
// (a request's completion, after its caller saw the result): the set
// reaches the event or nothing, never the freed event or the descriptor
// that took its number.
TEST_F(KernelTest, AnEventClosedWhileAnotherThreadSetsItNeverSignalsTheNextDescriptor) {
  auto process = NewUserProcess("service");
  const int strays = velmora::test::SetsThatReachedANewDescriptor(
      {[&] { return reinterpret_cast<uintptr_t>(process->CreateEvent(true, false)); },
       [&](uintptr_t event) { process->SetEvent(reinterpret_cast<Handle>(event)); },
       [&](uintptr_t event) { process->Close(reinterpret_cast<Handle>(event)); }});
  EXPECT_EQ(strays, 0) << "a set went to the socket that took a closed event's number";
}

TEST_F(KernelTest, SpinLockMisuse) {
  SpinLock lock;
  ke::InitializeSpinLock(&lock);
  Irql old = ke::AcquireSpinLockRaiseToDpc(&lock);
  EXPECT_EQ(ke::GetCurrentIrql(), kDispatchLevel);
  std::thread other([&] { ke::ReleaseSpinLockFromDpcLevel(&lock); });
  other.join();
  EXPECT_THAT(ChecksOf(TakeReports()), ElementsAre(Check::kSpinLock));
  // The owner's own release now finds the lock free: reported too, and the
  // IRQL still goes back down.
  ke::ReleaseSpinLock(&lock, old);
  EXPECT_THAT(ChecksOf(TakeReports()), ElementsAre(Check::kSpinLock));
  EXPECT_EQ(ke::GetCurrentIrql(), kPassiveLevel);
  // Recursion is reported instead of spinning for ever.
  old = ke::AcquireSpinLockRaiseToDpc(&lock);
  ke::AcquireSpinLockAtDpcLevel(&lock);
  EXPECT_THAT(ChecksOf(TakeReports()), ElementsAre(Check::kSpinLock));
  ke::ReleaseSpinLockFromDpcLevel(&lock);
  ke::ReleaseSpinLock(&lock, old);
  TakeReports();
  Irql ignored = 0;
  ke::RaiseIrql(kDispatchLevel, &ignored);
  ke::RaiseIrql(kPassiveLevel, &ignored);
  EXPECT_THAT(ChecksOf(TakeReports()), ElementsAre(Check::kIrql));
  ke::LowerIrql(kPassiveLevel);
}


// A pool of threads on one synchronization event, as a driver's workers
// wait for their next item: each signal is taken by exactly one of them,
// whether they are looking at the event when it comes (signals in quick
// succession) or asleep (a pause between signals).
TEST_F(KernelTest, SynchronizationEventSignalReachesOneOfManyWaiters) {
  constexpr int kWaiters = 5;
  constexpr int kSignals = 3000;
  Event ready;
  ke::InitializeEvent(&ready, EventType::kSynchronization, false);
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      for (;;) {
        ke::WaitForSingleObject(&ready, 0, 0, false, nullptr);
        if (stop) break;
        taken++;
      }
      ended++;
    });
  }
  for (int signal = 1; signal <= kSignals; ++signal) {
    if (signal % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ke::SetEvent(&ready, 0, false);
    // Looked for at first, so that the waiters' waits stay short and they
    // look at the event too.
    auto signal_taken = [&] { return taken >= signal; };
    if (!platform::sync::LookFor(signal_taken, std::chrono::milliseconds(1)) &&
        !velmora::test::WaitUntil(signal_taken, testing::kGenerous)) {
      ADD_FAILURE() << "signal " << signal << " was not taken";
      break;
    }
  }
  EXPECT_EQ(taken.load(), kSignals);
  EXPECT_EQ(ke::ReadStateEvent(&ready), 0);
  stop = true;
  // Each signal now ends one waiter.
  for (int left = kWaiters; left > 0; --left) {
    ke::SetEvent(&ready, 0, false);
    EXPECT_TRUE(velmora::test::WaitUntil([&] { return ended == kWaiters - left + 1; }, testing::kGenerous));
  }
  for (std::thread& waiter : waiters) waiter.join();
}

// How often the calling thread has given its processor away to wait.
long VoluntarySwitches() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  const std::string key = "voluntary_ctxt_switches:";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Keeps the calling thread on one processor for its life.
void StayOn(int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// A thread woken by a signaller on its own processor runs at once, while
// the signaller is still inside the signal: woken with the wait's lock
// still held, it blocked on the lock and needed a second wake, two trips
// through the scheduler for each signal where one does.
TEST_F(KernelTest, AWaiterWokenOnItsSignallersProcessorSleepsOncePerSignal) {
  constexpr int kRounds = 200;
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int processor = 0;
  while (!CPU_ISSET(processor, &allowed)) ++processor;
  Event ready;
  ke::InitializeEvent(&ready, EventType::kSynchronization, false);
  std::atomic<int> taken{0};
  std::atomic<long> switches{-1};
  std::thread waiter([&] {
    StayOn(processor);
    const long before = VoluntarySwitches();
    for (int round = 0; round < kRounds; ++round) {
      ke::WaitForSingleObject(&ready, 0, 0, false, nullptr);
      taken++;
    }
    switches = VoluntarySwitches() - before;
  });
  std::thread signaller([&] {
    StayOn(processor);
    for (int round = 0; round < kRounds; ++round) {
      // Long enough apart that the waiter sleeps instead of looking; the
      // signaller keeps the processor meanwhile, so that the waiter, which
      // has not run, is the one the scheduler runs as soon as it is woken.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      while (std::chrono::steady_clock::now() < until) {
      }
      ke::SetEvent(&ready, 0, false);
      if (!velmora::test::WaitUntil([&] { return taken > round; }, testing::kGenerous)) break;
    }
  });
  signaller.join();
  waiter.join();
  ASSERT_EQ(taken.load(), kRounds);
  // One sleep a signal; a few more for the processor's other work.
  EXPECT_LE(switches.load(), kRounds + kRounds / 10) << "voluntary switches of the waiter";
}

// A test's proof that a call still waits: the thread is seen asleep only
// while nothing has woken it. A signal or a clock advance wakes it; one that
// goes back to waiting (its event still clear) is asleep again, one whose
// event was set goes on and is never seen asleep.
TEST_F(KernelTest, AThreadIsSeenAsleepOnlyWhileNothingHasWokenIt) {
  Event answer;
  ke::InitializeEvent(&answer, EventType::kNotification, false);
  std::atomic<int> rounds{0};
  std::thread waiter([&] {
    for (int round = 0; round < 1000; ++round) {
      int64_t step = -100 * 10000LL;  // 100 ms of the kernel clock
      if (ke::WaitForSingleObject(&answer, 0, 0, false, &step) == status::kSuccess) break;
      rounds++;
    }
  });
  const std::thread::id id = waiter.get_id();
  EXPECT_TRUE(kernel().WaitForThreadAsleep(id, testing::kGenerous));
  // Its time-out passes: it looks again and sleeps again.
  kernel().Advance(100);
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return rounds >= 1; }, testing::kGenerous));
  EXPECT_TRUE(kernel().WaitForThreadAsleep(id, testing::kGenerous));
  // Its event is set: it goes on, and is not seen asleep from then on.
  ke::SetEvent(&answer, 0, false);
  EXPECT_FALSE(kernel().WaitForThreadAsleep(id, std::chrono::milliseconds(0)));
  waiter.join();
  // A thread that never waits is never seen asleep.
  EXPECT_FALSE(kernel().WaitForThreadAsleep(std::this_thread::get_id(), std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace ksim
