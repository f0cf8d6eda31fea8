// The I/O manager's rules a driver relies on without seeing them: pending
// carried up through levels without a completion routine, completion
// routines called for a cancel, requests that stay readable while their
// dispatch returns or are sent again before it does, checks of a dispatch's
// result that a completion or reuse on another thread never misleads, and
// the driver's device list under concurrent change.

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/IrpTracker.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/Timers.h"
#include "platform/kernel/testing/KernelFixture.h"

namespace ksim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::EmptyEntry;

// A lower driver that pends every request with a cancel routine that
// completes it as cancelled.
Irp* g_held = nullptr;

void CancelHeld(DeviceObject*, Irp* irp) {
  io::ReleaseCancelSpinLock(irp->cancel_irql);
  g_held = nullptr;
  irp->io_status.status = status::kCancelled;
  io::CompleteRequest(irp, kIoNoIncrement);
}

NtStatus PendingDispatch(DeviceObject*, Irp* irp) {
  io::MarkIrpPending(irp);
  g_held = irp;
  io::SetCancelRoutine(irp, &CancelHeld);
  return status::kPending;
}

// A middle driver that passes requests down with no completion routine
// and returns what the lower one returned, as most filters do.
NtStatus PassDownDispatch(DeviceObject* device, Irp* irp) {
  io::CopyCurrentIrpStackLocationToNext(irp);
  return io::CallDriver(device->internal.attached_to, irp);
}

NtStatus PendingEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &PendingDispatch;
  return status::kSuccess;
}

NtStatus PassDownEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &PassDownDispatch;
  return status::kSuccess;
}

// Makes `irp` an internal control request for the next level down, with
// `routine` called however it ends.
void SendOnWith(Irp* irp, CompletionRoutine routine) {
  io::GetNextIrpStackLocation(irp)->major_function = MajorFunction::kInternalDeviceControl;
  io::SetCompletionRoutine(irp, routine, nullptr, true, true, true);
}

struct Probe {
  int calls = 0;
  bool pending_returned = false;
};

NtStatus CountingCompletion(DeviceObject*, Irp* irp, void* context) {
  auto* probe = static_cast<Probe*>(context);
  probe->calls++;
  probe->pending_returned = irp->pending_returned;
  io::FreeIrp(irp);
  return status::kMoreProcessingRequired;
}

class IoRulesTest : public testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("io-test");
    g_held = nullptr;
  }

  DeviceObject* NewDevice(Image* image) {
    DeviceObject* device = nullptr;
    EXPECT_EQ(io::CreateDevice(image->driver(), 0, nullptr, DeviceType::kUnknown, 0, false,
                               &device),
              status::kSuccess);
    device->flags &= ~DeviceFlags::kDeviceInitializing;
    return device;
  }

  // Sends a driver-allocated request with the probe as its top routine.
  NtStatus Send(DeviceObject* top, Probe* probe, bool on_success, bool on_error,
                bool on_cancel) {
    Irp* irp = io::AllocateIrp(top->stack_size, false);
    io::GetNextIrpStackLocation(irp)->major_function = MajorFunction::kInternalDeviceControl;
    io::SetCompletionRoutine(irp, &CountingCompletion, probe, on_success, on_error, on_cancel);
    return io::CallDriver(top, irp);
  }
};

TEST_F(IoRulesTest, PendingCarriedUpThroughALevelWithoutRoutine) {
  DeviceObject* lower = NewDevice(LoadDriver("pending", &PendingEntry));
  DeviceObject* middle = NewDevice(LoadDriver("passdown", &PassDownEntry));
  io::AttachDeviceToDeviceStack(middle, lower);
  Probe probe;
  EXPECT_EQ(Send(middle, &probe, true, true, true), status::kPending);
  ASSERT_NE(g_held, nullptr);
  io::SetCancelRoutine(g_held, nullptr);
  g_held->io_status.status = status::kSuccess;
  io::CompleteRequest(g_held, kIoNoIncrement);
  EXPECT_EQ(probe.calls, 1);
  // The middle level returned PENDING without marking; the mark of the
  // level below must have been carried up to it.
  EXPECT_TRUE(probe.pending_returned);
  EXPECT_THAT(TakeReports(), IsEmpty());
  io::DetachDevice(lower);
  io::DeleteDevice(middle);
  io::DeleteDevice(lower);
}

TEST_F(IoRulesTest, CancelInvokesARoutineAskedOnlyForCancel) {
  DeviceObject* lower = NewDevice(LoadDriver("pending", &PendingEntry));
  Probe probe;
  EXPECT_EQ(Send(lower, &probe, false, false, true), status::kPending);
  ASSERT_NE(g_held, nullptr);
  EXPECT_TRUE(io::CancelIrp(g_held));
  EXPECT_EQ(probe.calls, 1);
  // Not called, the request would have reached the top of its stack.
  EXPECT_THAT(TakeReports(), IsEmpty());
  io::DeleteDevice(lower);
}

// Completes its request, then retires enough others to push it out of the
// quarantine before returning.
NtStatus CompleteAndFlushDispatch(DeviceObject*, Irp* irp) {
  io::CompleteRequest(irp, kIoNoIncrement);
  for (size_t i = 0; i <= IrpTracker::kQuarantineLimit; ++i) io::FreeIrp(io::AllocateIrp(1, false));
  return status::kSuccess;
}

NtStatus FlushingEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &CompleteAndFlushDispatch;
  return status::kSuccess;
}

TEST_F(IoRulesTest, RequestOutlivesItsQuarantineWhileItsDispatchReturns) {
  DeviceObject* device = NewDevice(LoadDriver("flushing", &FlushingEntry));
  Probe probe;
  // Under AddressSanitizer, reading the freed request here would abort.
  EXPECT_EQ(Send(device, &probe, true, true, true), status::kSuccess);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_THAT(TakeReports(), IsEmpty());
  io::DeleteDevice(device);
}

// A lower driver that pends the first request it is sent, completes it
// from a DPC and returns only once the request's owner has sent it again
// (its completion routine reuses it); later requests it completes at once.
struct Resending {
  DeviceObject* lower = nullptr;
  Dpc dpc;
  std::atomic<int> sends{0};
  std::atomic<bool> resent{false};
  int completions = 0;
};
Resending* g_resending = nullptr;

void CompleteFromDpc(Dpc*, void*, void* irp, void*) {
  static_cast<Irp*>(irp)->io_status.status = status::kSuccess;
  io::CompleteRequest(static_cast<Irp*>(irp), kIoNoIncrement);
}

NtStatus CompleteLaterDispatch(DeviceObject*, Irp* irp) {
  if (g_resending->sends++ > 0) {
    irp->io_status.status = status::kSuccess;
    io::CompleteRequest(irp, kIoNoIncrement);
    return status::kSuccess;
  }
  io::MarkIrpPending(irp);
  ke::InsertQueueDpc(&g_resending->dpc, irp, nullptr);
  for (int wait = 0; wait < 5000 && !g_resending->resent; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status::kPending;
}

NtStatus CompleteLaterEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &CompleteLaterDispatch;
  return status::kSuccess;
}

NtStatus ResendOnceCompletion(DeviceObject*, Irp* irp, void*) {
  if (g_resending->completions++ > 0) {
    io::FreeIrp(irp);
    return status::kMoreProcessingRequired;
  }
  io::ReuseIrp(irp, status::kNotSupported);
  SendOnWith(irp, &ResendOnceCompletion);
  io::CallDriver(g_resending->lower, irp);
  g_resending->resent = true;
  return status::kMoreProcessingRequired;
}

TEST_F(IoRulesTest, ARequestSentAgainBeforeItsFirstDispatchReturnedIsCheckedAsTheNewRequest) {
  Resending resending;
  g_resending = &resending;
  resending.lower = NewDevice(LoadDriver("complete-later", &CompleteLaterEntry));
  ke::InitializeDpc(&resending.dpc, &CompleteFromDpc, nullptr);
  Irp* irp = io::AllocateIrp(resending.lower->stack_size, false);
  SendOnWith(irp, &ResendOnceCompletion);
  EXPECT_EQ(io::CallDriver(resending.lower, irp), status::kPending);
  EXPECT_TRUE(resending.resent);
  EXPECT_EQ(resending.completions, 2);
  // The first dispatch marked its request pending: the reuse cleared that
  // mark before the dispatch returned, which is no fault of the driver's.
  EXPECT_THAT(TakeReports(), IsEmpty());
  g_resending = nullptr;
  io::DeleteDevice(resending.lower);
}

// A lower driver that hands each request it pends to another thread,
// which completes it while the dispatch is still returning. How long the
// dispatch takes to return after the hand-over moves from round to round,
// so that in some rounds the completion falls exactly on the I/O manager's
// look at what the dispatch left behind.
struct Racing {
  std::atomic<Irp*> handed{nullptr};
  std::atomic<uint32_t> round{0};
  std::atomic<bool> completed{false};
  std::atomic<bool> stop{false};
  // How far the dispatch's return moves, in looks at `stop`: a window that
  // the completion alone reaches needs less than one it reaches only after
  // the owner's routine.
  uint32_t sweep = 1;
};
Racing* g_racing = nullptr;

NtStatus HandOverDispatch(DeviceObject*, Irp* irp) {
  io::MarkIrpPending(irp);
  const uint32_t delay = g_racing->round.fetch_add(1) % g_racing->sweep;
  g_racing->handed.store(irp);
  for (uint32_t spin = 0; spin < delay; ++spin) (void)g_racing->stop.load();
  return status::kPending;
}

NtStatus HandOverEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &HandOverDispatch;
  return status::kSuccess;
}

// The owner's routine, once its request has come back up.
NtStatus NoteCompleted(DeviceObject*, Irp*, void*) {
  g_racing->completed.store(true);
  return status::kMoreProcessingRequired;
}

// The same, reusing the request at once for its next round, as a driver
// that repeats a transfer does.
NtStatus ReuseForTheNextRound(DeviceObject*, Irp* irp, void*) {
  io::ReuseIrp(irp, status::kNotSupported);
  SendOnWith(irp, &ReuseForTheNextRound);
  g_racing->completed.store(true);
  return status::kMoreProcessingRequired;
}

class RacingTest : public IoRulesTest {
 protected:
  void SetUp() override {
    IoRulesTest::SetUp();
    g_racing = &racing_;
    image_ = LoadDriver("hand-over", &HandOverEntry);
    lower_ = NewDevice(image_);
  }
  void TearDown() override {
    g_racing = nullptr;
    io::DeleteDevice(lower_);
    IoRulesTest::TearDown();
  }

  // Sends `irp` to `top` round after round, each once the last one came
  // back, with `prepare` before each send; every round must come back, and
  // nothing be reported.
  void RunRounds(DeviceObject* top, Irp* irp, const std::function<void()>& prepare) {
    std::thread completer([this] {
      thread::SetImage(image_);
      thread::SetIrql(kDispatchLevel);
      while (!racing_.stop.load()) {
        Irp* handed = racing_.handed.exchange(nullptr);
        if (!handed) {
          // On a machine of few processors the dispatch's thread may need
          // this one's to hand the next request over.
          std::this_thread::yield();
          continue;
        }
        handed->io_status.status = status::kSuccess;
        io::CompleteRequest(handed, kIoNoIncrement);
      }
    });
    // The rounds end after a while on a slow machine; a round in flight is
    // still waited for, on its own limit.
    const auto rounds_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int rounds = 0;
    for (; rounds < 60000 && std::chrono::steady_clock::now() < rounds_until; ++rounds) {
      prepare();
      racing_.completed.store(false);
      EXPECT_EQ(io::CallDriver(top, irp), status::kPending);
      const auto round_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!racing_.completed.load() && std::chrono::steady_clock::now() < round_until) {
        std::this_thread::yield();
      }
      if (!racing_.completed.load()) break;
    }
    racing_.stop.store(true);
    completer.join();
    EXPECT_TRUE(racing_.completed.load()) << "round " << rounds << " did not come back";
    // Each dispatch marked its request, or passed down one that the level
    // below marked: nothing may be reported.
    const std::vector<Report> reports = TakeReports();
    EXPECT_EQ(reports.size(), 0u) << "the first: " << (reports.empty() ? "" : reports.front().text);
  }

  Racing racing_;
  Image* image_ = nullptr;
  DeviceObject* lower_ = nullptr;
};

TEST_F(RacingTest, AReuseRacingTheDispatchsReturnIsNeverTakenForAnUnmarkedPending) {
  Irp* irp = io::AllocateIrp(lower_->stack_size, false);
  SendOnWith(irp, &ReuseForTheNextRound);
  racing_.sweep = 2048;
  RunRounds(lower_, irp, [] {});
  io::FreeIrp(irp);
}

// The level above passes each request down without a routine of its own
// and returns what the level below returned: the mark it needs is carried
// up to it by the completion, which may pass it while its dispatch returns.
TEST_F(RacingTest, ACompletionPassingTheDispatchsReturnIsNeverTakenForAnUnmarkedPending) {
  DeviceObject* middle = NewDevice(LoadDriver("passdown", &PassDownEntry));
  io::AttachDeviceToDeviceStack(middle, lower_);
  Irp* irp = io::AllocateIrp(middle->stack_size, false);
  racing_.sweep = 128;
  RunRounds(middle, irp, [irp] {
    io::ReuseIrp(irp, status::kNotSupported);
    SendOnWith(irp, &NoteCompleted);
  });
  io::FreeIrp(irp);
  io::DetachDevice(lower_);
  io::DeleteDevice(middle);
}

TEST_F(IoRulesTest, PinsTakenWhileARequestIsReusedAreAllKept) {
  Irp* irp = io::AllocateIrp(1, false);
  std::atomic<bool> holding{false};
  std::atomic<bool> stop{false};
  std::thread holder([irp, &holding, &stop] {
    holding = true;
    while (!stop) {
      IrpTracker::Pin(irp);
      IrpTracker::Unpin(irp);
    }
  });
  while (!holding) std::this_thread::yield();
  for (int round = 0; round < 200000; ++round) io::ReuseIrp(irp, status::kSuccess);
  stop = true;
  holder.join();
  // A lost change leaves a pin that never goes, and the request is never
  // freed, or one too few, and it is freed while still held.
  EXPECT_EQ(__atomic_load_n(&irp->internal.pins, __ATOMIC_SEQ_CST), 0u);
  io::FreeIrp(irp);
}

TEST_F(IoRulesTest, EachKernelKeepsItsOwnRetiredRequests) {
  EXPECT_EQ(kernel().irps().quarantined(), 0u);
  io::FreeIrp(io::AllocateIrp(1, false));
  EXPECT_EQ(kernel().irps().quarantined(), 1u);
}

TEST_F(IoRulesTest, DeviceListStaysWholeUnderConcurrentCreateAndDelete) {
  Image* image = LoadDriver("devices", &EmptyEntry);
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([image, &ready] {
      thread::SetImage(image);
      ready++;
      while (ready.load() < kThreads) {
      }
      // Each round adds two devices and deletes the older one, deep in the
      // list by then.
      DeviceObject* older = nullptr;
      for (int i = 0; i < kRounds; ++i) {
        DeviceObject* first = nullptr;
        DeviceObject* second = nullptr;
        io::CreateDevice(image->driver(), 0, nullptr, DeviceType::kUnknown, 0, false, &first);
        io::CreateDevice(image->driver(), 0, nullptr, DeviceType::kUnknown, 0, false, &second);
        if (older) io::DeleteDevice(older);
        older = first;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int listed = 0;
  for (DeviceObject* device = image->driver()->device_object; device; device = device->next_device) {
    listed++;
  }
  EXPECT_EQ(listed, kThreads * (kRounds + 1));
  EXPECT_EQ(image->Count(Holding::kDevice), kThreads * (kRounds + 1));
  while (DeviceObject* device = image->driver()->device_object) io::DeleteDevice(device);
}

}  // namespace
}  // namespace ksim
