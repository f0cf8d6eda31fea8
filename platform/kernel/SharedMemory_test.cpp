// Pool shared with user processes: failure injection, user views of MDLs
// (made and unmapped in their own process, checked when pool is freed,
// dropped when the process dies), and user events a driver references.

#include <gmock/gmock.h>

#include <cstring>
#include <thread>

#include "platform/kernel/FaultInjector.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Mdl.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/ProcessContext.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/Seh.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/testing/ToyControlDriver.h"
#include "testing/SetWhileClosing.h"

namespace ksim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Two tags let the injection test tell a count per tag from a count over all allocations.
constexpr uint32_t kSharedMemoryTag = MakeTag("KShm");
constexpr uint32_t kOtherTag = MakeTag("KOth");

class SharedMemoryTest : public testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    image_ = EnterTestImage("shared-memory-test");
  }

  // Locks `bytes` of `block` and maps them into `process` (attached to
  // it, as a driver in that process's context); null when mapping raised.
  void* MapInto(Process* process, void* block, uint32_t bytes, Mdl** mdl_out) {
    Mdl* mdl = io::AllocateMdl(block, bytes, false, false, nullptr);
    mm::ProbeAndLockPages(mdl, ProcessorMode::kKernel, LockOperation::kIoModifyAccess);
    ApcState state;
    ke::StackAttachProcess(process, &state);
    // Volatile because it is written between sigsetjmp and a possible siglongjmp, after which a
    // plain local changed there would have an indeterminate value.
    void* volatile user = nullptr;
    // The guard covers the mapping call alone, so a raise lands in the handler and the detach
    // below still runs on both paths.
    KSIM_TRY {
      user = mm::MapLockedPagesSpecifyCache(mdl, ProcessorMode::kUser, CacheType::kNonCached,
                                            nullptr, 0, 0);
    } KSIM_EXCEPT(code) {
      user = nullptr;
    } KSIM_END_TRY
    ke::UnstackDetachProcess(&state);
    *mdl_out = mdl;
    // On a null result the caller still owns the MDL, with its pages locked, and has to unlock and
    // free it.
    return user;
  }

  // Undoes MapInto in reverse: the view goes first, while attached to `process`, then the page
  // lock, then the MDL. Passing a process other than the one that mapped is how a test provokes a
  // report.
  void Unmap(Process* process, void* user, Mdl* mdl) {
    ApcState state;
    ke::StackAttachProcess(process, &state);
    mm::UnmapLockedPages(user, mdl);
    ke::UnstackDetachProcess(&state);
    mm::UnlockPages(mdl);
    io::FreeMdl(mdl);
  }

  // Its count of kMapping holdings shows whether a view is still outstanding.
  Image* image_ = nullptr;
};

// The count starts at the injection and takes in only allocations of the given tag, with 0
// standing for any tag. In the first case the fourth allocation is the second kSharedMemoryTag one
// and fails, while the fifth succeeds because an injection fires once.
TEST_F(SharedMemoryTest, PoolFailureInjection) {
  struct Case {
    const char* name;
    uint32_t injected_tag;
    int nth;
    std::vector<uint32_t> allocations;
    std::vector<bool> succeeded;
  } cases[] = {
      {"the second of one tag", kSharedMemoryTag, 2, {kOtherTag, kSharedMemoryTag, kOtherTag, kSharedMemoryTag, kSharedMemoryTag},
       {true, true, true, false, true}},
      {"the third of any tag", 0, 3, {kOtherTag, kSharedMemoryTag, kOtherTag, kSharedMemoryTag},
       {true, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs past its failing allocation, so no injection stays armed for the next one.
    kernel().faults().Inject(Fault::kPool, c.nth, c.injected_tag);
    std::vector<bool> succeeded;
    for (uint32_t tag : c.allocations) {
      void* block = ex::AllocatePool(PoolType::kNonPaged, 32, tag);
      succeeded.push_back(block != nullptr);
      if (block) ex::FreePoolWithTag(block, tag);
    }
    EXPECT_EQ(succeeded, c.succeeded);
  }
  // The address is only a placeholder: the allocation fails, so no MDL ever describes these 8
  // bytes.
  kernel().faults().Inject(Fault::kMdl, 1);
  EXPECT_EQ(io::AllocateMdl(this, 8, false, false, nullptr), nullptr);
}

// A block of 10000 bytes is larger than two 4 KiB pages, so the view has to join at least three.
TEST_F(SharedMemoryTest, UserViewShowsThePoolBytes) {
  auto service = NewUserProcess("service");
  auto* block = static_cast<uint8_t*>(ex::AllocatePool(PoolType::kPaged, 10000, kSharedMemoryTag));
  Mdl* mdl = nullptr;
  auto* user = static_cast<uint8_t*>(MapInto(service->process(), block, 10000, &mdl));
  ASSERT_NE(user, nullptr);
  // The view must be a second address for the same memory, or the comparisons below would only
  // check the block against itself.
  EXPECT_NE(user, block);
  // Both ways, across page boundaries.
  memcpy(block + 4090, "kernel", 6);
  EXPECT_EQ(memcmp(user + 4090, "kernel", 6), 0);
  memcpy(user + 9990, "user", 4);
  EXPECT_EQ(memcmp(block + 9990, "user", 4), 0);
  // The mapping counts as held by the driver image from here until Unmap.
  EXPECT_EQ(image_->Count(Holding::kMapping), 1);
  Unmap(service->process(), user, mdl);
  EXPECT_EQ(image_->Count(Holding::kMapping), 0);
  EXPECT_THAT(TakeReports(), IsEmpty());
  ex::FreePoolWithTag(block, kSharedMemoryTag);
}

// Both cases run the same steps and differ in one mistake each, so the exact list of reports also
// shows that the remaining cleanup adds none.
TEST_F(SharedMemoryTest, MisusedViewsAreReported) {
  auto service = NewUserProcess("service");
  struct Case {
    const char* name;
    bool unmap_in_system;  // instead of attaching to the service
    bool free_first;       // free the pool while it is still mapped
    std::vector<Check> reports;
    const char* text;
  } cases[] = {
      {"unmapped from the system process", true, false, {Check::kUserMapping}, "service"},
      // Its pages are still locked too.
      {"pool freed while mapped", false, true, {Check::kPoolFreeLive, Check::kPoolFreeLive},
       "mapped into process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* block = ex::AllocatePool(PoolType::kPaged, 200, kSharedMemoryTag);
    Mdl* mdl = nullptr;
    void* user = MapInto(service->process(), block, 200, &mdl);
    ASSERT_NE(user, nullptr);
    // Freeing here finds the block both mapped and locked, which gives two kPoolFreeLive reports.
    // Unmap still has to follow to release the view and the MDL.
    if (c.free_first) ex::FreePoolWithTag(block, kSharedMemoryTag);
    Unmap(c.unmap_in_system ? kernel().SystemProcess() : service->process(), user, mdl);
    if (!c.free_first) ex::FreePoolWithTag(block, kSharedMemoryTag);
    // Reports are taken once per case so that those of the first are not counted in the second.
    std::vector<Report> reports = TakeReports();
    EXPECT_EQ(ChecksOf(reports), c.reports);
    if (!reports.empty()) {
      // Only the first report's text is matched, so for the early free this also fixes the order:
      // the mapping is reported before the locked pages.
      EXPECT_THAT(reports[0].text, HasSubstr(c.text));
    }
  }
}

TEST_F(SharedMemoryTest, FailedMappingRaisesAndHoldsNothing) {
  auto service = NewUserProcess("service");
  void* block = ex::AllocatePool(PoolType::kPaged, 200, kSharedMemoryTag);
  // One failure is armed, and the service comes first in the loop to use it up. The system process
  // then has to raise without any injection.
  kernel().faults().Inject(Fault::kUserMapping, 1);
  for (Process* process : {service->process(), kernel().SystemProcess()}) {
    // Injected for the service; outside any user process it raises anyway.
    Mdl* mdl = nullptr;
    EXPECT_EQ(MapInto(process, block, 200, &mdl), nullptr);
    EXPECT_EQ(image_->Count(Holding::kMapping), 0);
    // Asked of the service in both turns: a failed mapping must not leave the pool address visible
    // there either.
    EXPECT_FALSE(service->process()->ContainsUserRange(block, 1));
    // There is no view to unmap, so the lock and the MDL are released directly instead of through
    // Unmap.
    mm::UnlockPages(mdl);
    io::FreeMdl(mdl);
  }
  ex::FreePoolWithTag(block, kSharedMemoryTag);
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(SharedMemoryTest, DeathDropsTheViews) {
  auto service = NewUserProcess("service");
  void* block = ex::AllocatePool(PoolType::kPaged, 200, kSharedMemoryTag);
  Mdl* mdl = nullptr;
  void* user = MapInto(service->process(), block, 200, &mdl);
  ASSERT_NE(user, nullptr);
  // Establishes that the range was present, so that its absence after Kill means something.
  ASSERT_TRUE(service->process()->ContainsUserRange(user, 200));
  // Keeps the process object usable after Kill, since the range check and the late Unmap still go
  // through it. It is dropped only after both.
  ps::ReferenceProcess(service->process());
  service->Kill();
  EXPECT_FALSE(service->process()->ContainsUserRange(user, 200));
  // The driver's late unmapping only settles the record, and the pool is
  // no longer shown to anyone.
  Unmap(service->process(), user, mdl);
  ex::FreePoolWithTag(block, kSharedMemoryTag);
  ps::DereferenceProcess(service->process());
  EXPECT_EQ(image_->Count(Holding::kMapping), 0);
  EXPECT_THAT(TakeReports(), IsEmpty());
}

// A driver references a program's event by its handle while another thread
// of the program closes it: the reference is taken or refused, never taken
// on the freed event, and the set that follows reaches that event alone.
TEST_F(SharedMemoryTest, AnEventReferencedWhileItsProgramClosesItIsTakenOrRefused) {
  auto service = NewUserProcess("service");
  // The three callables create the event, set it through a kernel reference and close it, with the
  // handle carried as an integer between them.
  const int strays = velmora::test::SetsThatReachedANewDescriptor(
      {[&] { return reinterpret_cast<uintptr_t>(service->CreateEvent(true, false)); },
       [&](uintptr_t handle) {
         ApcState state;
         // A user handle is looked up in the current process, so the thread has to be attached to
         // the service first.
         ke::StackAttachProcess(service->process(), &state);
         void* object = nullptr;
         // A refusal is a valid outcome of the race and is not asserted against. On success the
         // reference is held across the set, so a close in between cannot free the event.
         if (ob::ReferenceObjectByHandle(reinterpret_cast<Handle>(handle), 0, ex::EventObjectType(),
                                         ProcessorMode::kUser, &object, nullptr) == status::kSuccess) {
           ke::SetEvent(static_cast<Event*>(object), 0, false);
           ob::DereferenceObject(object);
         }
         ke::UnstackDetachProcess(&state);
       },
       [&](uintptr_t handle) { service->Close(reinterpret_cast<Handle>(handle)); }});
  EXPECT_EQ(strays, 0) << "a set went to the socket that took a closed event's number";
}

TEST_F(SharedMemoryTest, UserEventsReferencedByHandle) {
  auto service = NewUserProcess("service");
  LoadDriver("ksimtoy", &toy::DriverEntry);
  // The first argument selects manual reset and the second the initial state: `data` is
  // auto-reset, `active` is manual-reset, and both start unset.
  Handle data = service->CreateEvent(false, false);
  Handle active = service->CreateEvent(true, false);
  Handle device = nullptr;
  // The device handle is valid but of another kind, which makes it the input for the type mismatch
  // below.
  ASSERT_EQ(service->Open("\\\\.\\KsimToy", &device), status::kSuccess);
  ApcState state;
  ke::StackAttachProcess(service->process(), &state);
  void* data_object = nullptr;
  void* active_object = nullptr;
  void* not_event = nullptr;
  EXPECT_EQ(ob::ReferenceObjectByHandle(data, 0, ex::EventObjectType(), ProcessorMode::kUser,
                                        &data_object, nullptr),
            status::kSuccess);
  EXPECT_EQ(ob::ReferenceObjectByHandle(active, 0, ex::EventObjectType(), ProcessorMode::kUser,
                                        &active_object, nullptr),
            status::kSuccess);
  EXPECT_EQ(ob::ReferenceObjectByHandle(device, 0, ex::EventObjectType(), ProcessorMode::kUser,
                                        &not_event, nullptr),
            status::kObjectTypeMismatch);
  // A refused lookup leaves no reference behind, which is why only two objects are dereferenced at
  // the end.
  EXPECT_EQ(not_event, nullptr);
  // The object pointers stay usable after detaching; only the handle lookups needed the service's
  // context.
  ke::UnstackDetachProcess(&state);
  auto* data_event = static_cast<Event*>(data_object);
  auto* active_event = static_cast<Event*>(active_object);
  // A timeout of zero makes the wait a poll, whereas the null timeout further down waits without
  // limit.
  int64_t poll = 0;
  // Kernel to user: a manual-reset event stays set until cleared.
  ke::SetEvent(active_event, 0, false);
  EXPECT_TRUE(service->WaitEvent(active, std::chrono::milliseconds(0)));
  EXPECT_TRUE(service->WaitEvent(active, std::chrono::milliseconds(0)));
  ke::ClearEvent(active_event);
  EXPECT_FALSE(service->WaitEvent(active, std::chrono::milliseconds(0)));
  // User to kernel: an auto-reset event is taken by one wait.
  EXPECT_EQ(ke::WaitForSingleObject(data_event, 0, 0, false, &poll), status::kTimeout);
  // The set may come before or after the wait begins. Either order works, because an auto-reset
  // event stays set until a wait takes it.
  std::thread setter([&] { service->SetEvent(data); });
  EXPECT_EQ(ke::WaitForSingleObject(data_event, 0, 0, false, nullptr), status::kSuccess);
  setter.join();
  // The wait above consumed the signal, so polling again finds nothing.
  EXPECT_EQ(ke::WaitForSingleObject(data_event, 0, 0, false, &poll), status::kTimeout);
  // The user closing its handles leaves the driver's references working.
  EXPECT_EQ(service->Close(data), status::kSuccess);
  // With no thread waiting, the signal stays in the event and its state reads 1, although the user
  // handle is already closed.
  ke::SetEvent(data_event, 0, false);
  EXPECT_EQ(ke::ReadStateEvent(data_event), 1);
  ob::DereferenceObject(data_object);
  ob::DereferenceObject(active_object);
  EXPECT_EQ(service->Close(device), status::kSuccess);
}

}  // namespace
}  // namespace ksim
