// The device-object half of the framework: dispatch stubs, a filter above a
// stub lower device (synchronous and asynchronous start, PnP states, removal
// waiting for the request in flight), and the child list kept in step with
// bus relations.

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "drivers/common/DeviceBase.h"
#include "drivers/common/FilterDeviceBase.h"
#include "drivers/common/OwnedObject.h"
#include "drivers/common/PdoList.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/testing/KernelFixture.h"

namespace {

using namespace ksim;
using ::testing::ElementsAre;

using ksim::testing::kGenerous;
constexpr uint32_t kTag = MakeTag("FwT ");
// StubDispatch looks only at the major function, so the value of this control code does not
// influence any result.
constexpr uint32_t kIoctl = CtlCode(0x22, 0x900, IoctlMethod::kBuffered, 0);

// What a stub lower device does with a request.
enum class Behaviour { kComplete, kPend, kBlock };

// The status is recorded before the stub changes it, which lets a test tell whether the filter set
// success or left the request's status as it came.
struct Seen {
  uint8_t major;
  uint8_t minor;
  NtStatus status_on_entry;
};

// Lives in the stub device's extension.
struct StubLower {
  // Tests choose the behaviour after NewPdo and before sending the request it applies to. The
  // start fields affect only the PnP start request, and control affects only device controls.
  Behaviour start = Behaviour::kComplete;
  NtStatus start_status = status::kSuccess;
  Behaviour control = Behaviour::kComplete;
  // Guards the record, the held request and the blocked flag, which StubDispatch may write on a
  // Sender's thread while the test waits on another.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;
  Irp* held = nullptr;
  bool blocked = false;
  Event release;

  // Requests other than PnP appear as 0xFF, so a list of just 0xFF means one such request arrived
  // and no PnP request followed it.
  std::vector<uint8_t> Minors() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint8_t> minors;
    for (const Seen& s : seen) minors.push_back(s.major == MajorFunction::kPnp ? s.minor : 0xFF);
    return minors;
  }
  // The condition is evaluated with the mutex held, so Holding and Blocked must not lock it
  // themselves. The result is false if the condition still does not hold when kGenerous runs out.
  bool WaitFor(bool (StubLower::*ready)()) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kGenerous, [this, ready] { return (this->*ready)(); });
  }
  bool Holding() { return held != nullptr; }
  bool Blocked() { return blocked; }
};

// Valid only for devices made by NewPdo; a filter's extension holds its owner pointer instead.
StubLower* StubOf(DeviceObject* device) { return static_cast<StubLower*>(device->device_extension); }

// Returns the parameter instead of reading the IRP back, because the IRP may no longer exist after
// completion.
NtStatus Finish(Irp* irp, NtStatus status) {
  irp->io_status.status = status;
  io::CompleteRequest(irp, kIoNoIncrement);
  return status;
}

// Works in three steps: choose a behaviour from the request, record the request under the lock,
// then act. Recording comes before blocking or completing, so a test can observe a request that is
// still inside the lower device.
NtStatus StubDispatch(DeviceObject* device, Irp* irp) {
  StubLower* stub = StubOf(device);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  Behaviour behaviour = Behaviour::kComplete;
  NtStatus status = status::kSuccess;
  if (stack->major_function == MajorFunction::kPnp && stack->minor_function == PnpMinor::kStartDevice) {
    behaviour = stub->start;
    status = stub->start_status;
  } else if (stack->major_function == MajorFunction::kDeviceControl) {
    behaviour = stub->control;
  } else if (stack->major_function == MajorFunction::kPnp &&
             stack->minor_function != PnpMinor::kRemoveDevice) {
    // A bus driver answers what it does not handle with the status it got.
    status = irp->io_status.status;
  }
  {
    std::lock_guard<std::mutex> lock(stub->mutex);
    stub->seen.push_back({stack->major_function, stack->minor_function, irp->io_status.status});
    // The IRP is marked pending before the lock is released, because a test woken by Holding may
    // complete it immediately.
    if (behaviour == Behaviour::kPend) {
      io::MarkIrpPending(irp);
      stub->held = irp;
    }
    if (behaviour == Behaviour::kBlock) stub->blocked = true;
  }
  stub->changed.notify_all();
  switch (behaviour) {
    // The test thread may already have completed the IRP by now, so this branch must not touch it.
    case Behaviour::kPend:
      return status::kPending;
    case Behaviour::kBlock:
      // The sending thread stays inside this dispatch call, so the filter's own call to the lower
      // driver has not returned and its count on m_IoLock stays taken.
      ke::WaitForSingleObject(&stub->release, WaitReason::kExecutive, ProcessorMode::kKernel, false,
                              nullptr);
      return Finish(irp, status::kSuccess);
    case Behaviour::kComplete:
      break;
  }
  return Finish(irp, status);
}

NtStatus StubBusEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &StubDispatch;
  return status::kSuccess;
}

// Tests attach filters by hand through Attach, so the entry point needs nothing beyond the stubs.
NtStatus FilterEntry(DriverObject* driver, const UnicodeString*) {
  InstallDispatchStubs(driver);
  return status::kSuccess;
}

// Reports its destruction through an integer that outlives it, since a filter deletes itself
// during removal and cannot be asked afterwards.
class TestFilter : public CFilterDeviceBase {
 public:
  explicit TestFilter(int* destroyed) : destroyed_(destroyed) {}
  ~TestFilter() override { (*destroyed_)++; }

 private:
  int* destroyed_;
};

// Runs a request on its own thread, acting as code of the test image.
class Sender {
 public:
  template <typename Body>
  explicit Sender(Body body) : image_(ksim::thread::CurrentImage()) {
    // The thread starts in the constructor body, when the mutex, flag and result are already
    // built, because the lambda uses them through this. It also takes over the image that was
    // current on the creating thread.
    thread_ = std::thread([this, body] {
      ksim::thread::SetImage(image_);
      NtStatus result = body();
      // The lock is taken only after the body has returned, so WaitDone can time out normally
      // while the request is still blocked.
      std::lock_guard<std::mutex> lock(mutex_);
      result_ = result;
      done_ = true;
      cv_.notify_all();
    });
  }
  // Joining waits for the body to return. A test must therefore complete or release a held request
  // before its Sender goes out of scope.
  ~Sender() { thread_.join(); }
  bool WaitDone(std::chrono::milliseconds timeout = kGenerous) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
  }
  NtStatus result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
  }

 private:
  Image* image_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  NtStatus result_ = status::kPending;
  std::thread thread_;
};

// The event and status block live in the caller's frame, so a pending request has to be waited for
// before returning. Its final status is then read from the block, not from the IRP, which
// completion has disposed of.
NtStatus Send(Irp* irp, DeviceObject* top, Event* event, IoStatusBlock* iosb) {
  NtStatus result = io::CallDriver(top, irp);
  if (result == status::kPending) {
    ke::WaitForSingleObject(event, WaitReason::kExecutive, ProcessorMode::kKernel, false, nullptr);
    result = iosb->status;
  }
  return result;
}

NtStatus SendPnp(DeviceObject* top, uint8_t minor) {
  Event event;
  ke::InitializeEvent(&event, EventType::kNotification, false);
  IoStatusBlock iosb{};
  Irp* irp = io::BuildSynchronousFsdRequest(MajorFunction::kPnp, top, nullptr, 0, nullptr, &event,
                                            &iosb);
  // The builder is given only a major code. The minor code goes into the next stack location,
  // which becomes the top driver's current one inside CallDriver.
  io::GetNextIrpStackLocation(irp)->minor_function = minor;
  return Send(irp, top, &event, &iosb);
}

NtStatus SendIoctl(DeviceObject* top) {
  Event event;
  ke::InitializeEvent(&event, EventType::kNotification, false);
  IoStatusBlock iosb{};
  // The false argument asks for an ordinary device control, not an internal one, so the request
  // arrives with the major code that StubDispatch checks for.
  Irp* irp = io::BuildDeviceIoControlRequest(kIoctl, top, nullptr, 0, nullptr, 0, false, &event,
                                             &iosb);
  return Send(irp, top, &event, &iosb);
}

class DriverFrameworkTest : public ksim::testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("pnp-manager");
    bus_ = LoadDriver("stubbus", &StubBusEntry);
    filter_driver_ = LoadDriver("testfilter", &FilterEntry);
    ASSERT_TRUE(bus_ && filter_driver_);
  }

  void TearDown() override {
    for (DeviceObject* pdo : pdos_) {
      // The stub was built with placement new inside the extension, so its destructor must be
      // called explicitly, and before DeleteDevice gives up that memory.
      StubOf(pdo)->~StubLower();
      io::DeleteDevice(pdo);
    }
    KernelFixture::TearDown();
  }

  // The extension is sized for a whole StubLower, which is constructed in place. TearDown deletes
  // each device recorded in pdos_, so tests must not delete these themselves.
  DeviceObject* NewPdo(uint32_t characteristics = 0) {
    DeviceObject* pdo = nullptr;
    EXPECT_EQ(io::CreateDevice(bus_->driver(), sizeof(StubLower), nullptr, DeviceType::kUsb,
                               characteristics, false, &pdo),
              status::kSuccess);
    auto* stub = new (pdo->device_extension) StubLower();
    ke::InitializeEvent(&stub->release, EventType::kNotification, false);
    pdo->flags = DeviceFlags::kBufferedIo | DeviceFlags::kPowerPagable;
    pdos_.push_back(pdo);
    return pdo;
  }

  // The returned filter has no owner in the fixture. A remove request makes it delete itself; a
  // test that sends none must detach and delete it.
  TestFilter* Attach(DeviceObject* pdo) {
    auto* filter = new (kTag) TestFilter(&destroyed_);
    EXPECT_EQ(filter->AttachToDevice(filter_driver_->driver(), pdo), status::kSuccess);
    return filter;
  }

  Image* bus_ = nullptr;
  Image* filter_driver_ = nullptr;
  std::vector<DeviceObject*> pdos_;
  int destroyed_ = 0;
};

// Covers both ways DeviceObjectOwner can yield null: an empty owner field and a missing extension.
// The two requests enter through different stubs, slots 4 and 10, and both must be refused.
TEST_F(DriverFrameworkTest, DeviceWithoutObjectIsRefused) {
  struct Case {
    const char* name;
    uint32_t extension_size;
  } cases[] = {{"extension holding null", 8}, {"no extension at all", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceObject* device = nullptr;
    ASSERT_EQ(io::CreateDevice(filter_driver_->driver(), c.extension_size, nullptr,
                               DeviceType::kUnknown, 0, false, &device),
              status::kSuccess);
    EXPECT_EQ(SendIoctl(device), status::kAccessDenied);
    EXPECT_EQ(SendPnp(device, PnpMinor::kQueryCapabilities), status::kAccessDenied);
    io::DeleteDevice(device);
  }
}

TEST_F(DriverFrameworkTest, AttachCopiesFromTheDeviceBelow) {
  DeviceObject* pdo = NewPdo(DeviceCharacteristics::kRemovableMedia);
  // kExclusive is not one of the flags a filter copies, so its absence from the filter's flags
  // below shows that the copy is masked.
  pdo->flags |= DeviceFlags::kExclusive;
  TestFilter* filter = Attach(pdo);
  DeviceObject* device = filter->m_pDeviceObject;
  EXPECT_EQ(DeviceObjectOwner(device), filter);
  EXPECT_EQ(filter->m_NextLowerDriver, pdo);
  EXPECT_EQ(pdo->attached_device, device);
  EXPECT_EQ(device->flags, DeviceFlags::kBufferedIo | DeviceFlags::kPowerPagable);
  EXPECT_EQ(device->device_type, DeviceType::kUsb);
  EXPECT_EQ(device->characteristics, DeviceCharacteristics::kRemovableMedia);
  // One stack location for the lower device plus one for the filter.
  EXPECT_EQ(device->stack_size, 2);
  EXPECT_EQ(filter->DetachFromDevice(), status::kSuccess);
  EXPECT_EQ(pdo->attached_device, nullptr);
  // The first detach cleared m_NextLowerDriver, which the second takes to mean not attached.
  // Detaching leaves the object alive, hence the explicit delete.
  EXPECT_EQ(filter->DetachFromDevice(), status::kUnsuccessful);
  delete filter;
}

TEST_F(DriverFrameworkTest, PnpStates) {
  DeviceObject* pdo = NewPdo();
  TestFilter* filter = Attach(pdo);
  DeviceObject* top = filter->m_pDeviceObject;
  // The rows run in order on one filter, so each starts from the state the row above left. A
  // request begins with kNotSupported; a row expecting success below shows that the filter changed
  // the status before passing it on.
  struct Step {
    uint8_t minor;
    int32_t state;
    int32_t previous;
    NtStatus seen_below;  // the status the lower device received
  } steps[] = {
      {PnpMinor::kStartDevice, Started, NotStarted, status::kNotSupported},
      {PnpMinor::kQueryStopDevice, StopPending, Started, status::kSuccess},
      {PnpMinor::kCancelStopDevice, Started, Started, status::kSuccess},
      // Not StopPending: the state stays, the request still goes down with success.
      {PnpMinor::kCancelStopDevice, Started, Started, status::kSuccess},
      {PnpMinor::kQueryRemoveDevice, RemovePending, Started, status::kSuccess},
      {PnpMinor::kCancelRemoveDevice, Started, Started, status::kSuccess},
      {PnpMinor::kQueryStopDevice, StopPending, Started, status::kSuccess},
      {PnpMinor::kStopDevice, Stopped, StopPending, status::kSuccess},
      // Anything else passes down with its status unchanged.
      {PnpMinor::kQueryCapabilities, Stopped, StopPending, status::kNotSupported},
      {PnpMinor::kSurpriseRemoval, SurpriseRemoved, Stopped, status::kSuccess},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.minor));
    SendPnp(top, step.minor);
    EXPECT_EQ(filter->m_State, step.state);
    EXPECT_EQ(filter->m_PrevState, step.previous);
    EXPECT_EQ(StubOf(pdo)->seen.back().minor, step.minor);
    EXPECT_EQ(StubOf(pdo)->seen.back().status_on_entry, step.seen_below);
    // A count of 1 is the idle value. Finding it after each step shows that the path taken
    // released what DispatchPnp acquired.
    EXPECT_EQ(filter->m_IoLock.m_Count, 1);
  }
  // Kept out of the table because the filter is deleted here, and its fields cannot be read
  // afterwards.
  EXPECT_EQ(SendPnp(top, PnpMinor::kRemoveDevice), status::kSuccess);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(pdo->attached_device, nullptr);
}

TEST_F(DriverFrameworkTest, StartForwardedSynchronously) {
  struct Case {
    const char* name;
    Behaviour lower;
    NtStatus lower_status;
    uint32_t characteristics;
    NtStatus result;
    int32_t state;
    uint32_t filter_characteristics;
  } cases[] = {
      {"lower completes at once", Behaviour::kComplete, status::kSuccess, 0, status::kSuccess,
       Started, 0},
      // Completed by the filter only after the lower driver's late completion.
      {"lower completes later", Behaviour::kPend, status::kSuccess, 0, status::kSuccess, Started, 0},
      {"lower fails later", Behaviour::kPend, status::kUnsuccessful, 0, status::kUnsuccessful,
       NotStarted, 0},
      {"lower fails at once", Behaviour::kComplete, status::kInsufficientResources, 0,
       status::kInsufficientResources, NotStarted, 0},
      {"removable media is passed up", Behaviour::kComplete, status::kSuccess,
       DeviceCharacteristics::kRemovableMedia, status::kSuccess, Started,
       DeviceCharacteristics::kRemovableMedia},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceObject* pdo = NewPdo();
    StubOf(pdo)->start = c.lower;
    StubOf(pdo)->start_status = c.lower_status;
    TestFilter* filter = Attach(pdo);
    // Set after Attach has copied the characteristics, so the filter can get the bit only from the
    // check it makes after a successful start.
    pdo->characteristics = c.characteristics;
    DeviceObject* top = filter->m_pDeviceObject;
    // The filter blocks in its start handling while the lower device pends, so the request needs a
    // thread of its own.
    Sender start([top] { return SendPnp(top, PnpMinor::kStartDevice); });
    if (c.lower == Behaviour::kPend) {
      ASSERT_TRUE(StubOf(pdo)->WaitFor(&StubLower::Holding));
      // The filter must not complete the start early: 30 ms later the sender is still waiting. The
      // test then plays the bus driver and completes the held IRP.
      EXPECT_FALSE(start.WaitDone(std::chrono::milliseconds(30)));
      Finish(StubOf(pdo)->held, c.lower_status);
    }
    ASSERT_TRUE(start.WaitDone());
    EXPECT_EQ(start.result(), c.result);
    EXPECT_EQ(filter->m_State, c.state);
    EXPECT_EQ(top->characteristics & DeviceCharacteristics::kRemovableMedia,
              c.filter_characteristics);
    // Ends the case by making the filter delete itself; five cases give the total of 5 checked
    // after the loop.
    SendPnp(top, PnpMinor::kRemoveDevice);
  }
  EXPECT_EQ(destroyed_, 5);
}

TEST_F(DriverFrameworkTest, RemovalWaitsForTheRequestInFlight) {
  struct Case {
    const char* name;
    bool request_in_flight;
  } cases[] = {{"nothing in flight: at once", false}, {"waits for the request", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceObject* pdo = NewPdo();
    StubOf(pdo)->control = Behaviour::kBlock;
    // destroyed_ adds up over both cases, so each one compares against its own starting value.
    const int destroyed_before = destroyed_;
    TestFilter* filter = Attach(pdo);
    DeviceObject* top = filter->m_pDeviceObject;
    std::unique_ptr<Sender> request;
    if (c.request_in_flight) {
      request = std::make_unique<Sender>([top] { return SendIoctl(top); });
      ASSERT_TRUE(StubOf(pdo)->WaitFor(&StubLower::Blocked));
      // One count is the idle value and one belongs to the control request blocked below.
      EXPECT_EQ(filter->m_IoLock.m_Count, 2);
    }
    Sender removal([top] { return SendPnp(top, PnpMinor::kRemoveDevice); });
    if (c.request_in_flight) {
      // Removal sits in its wait for the count to reach 0; nothing went down.
      ASSERT_TRUE(kernel().WaitForTimedWaiters(1, kGenerous));
      EXPECT_THAT(StubOf(pdo)->Minors(), ElementsAre(0xFF));
      EXPECT_EQ(destroyed_, destroyed_before);
      // Removal has taken the count from 2 to 3 and then dropped two, leaving 1 for the control
      // request. Releasing that request brings it to 0, which ends removal's wait.
      ke::SetEvent(&StubOf(pdo)->release, 0, false);
      ASSERT_TRUE(request->WaitDone());
      EXPECT_EQ(request->result(), status::kSuccess);
      request.reset();
    }
    ASSERT_TRUE(removal.WaitDone());
    EXPECT_EQ(removal.result(), status::kSuccess);
    EXPECT_EQ(StubOf(pdo)->Minors().back(), PnpMinor::kRemoveDevice);
    EXPECT_EQ(pdo->attached_device, nullptr);
    EXPECT_EQ(destroyed_, destroyed_before + 1);
  }
}

class TestChild : public COwnedObject {
 public:
  // Key is what Keys reports for comparison. Owner names the list, and a later test expects it to
  // become null when the list is destroyed first.
  TestChild(DeviceObject* key, CPdoList* owner, int* destroyed) : destroyed_(destroyed) {
    Key = key;
    Owner = owner;
  }
  ~TestChild() override { (*destroyed_)++; }

 private:
  int* destroyed_;
};

class TestPdoList : public CPdoList {
 public:
  explicit TestPdoList(int* destroyed) : destroyed_(destroyed) {}

  COwnedObject* AddPdo(DeviceObject* physical_device) override {
    auto* child = new (kTag) TestChild(physical_device, this, destroyed_);
    // Taken before the child becomes visible in the array. Once QueryRelations has finished and no
    // lookup is outstanding, the tests expect a count of 1.
    child->AddRef();
    m_Lock.Lock(0);
    m_Array.Add(child);
    m_Lock.Unlock();
    // Counts creations, which separates a child that was kept from one dropped and made again:
    // repeating the same three devices must leave it at 3.
    added++;
    return child;
  }

  std::vector<DeviceObject*> Keys() {
    std::vector<DeviceObject*> keys;
    for (int32_t i = 0; i < m_Array.GetCount(); ++i) keys.push_back(m_Array[i]->Key);
    return keys;
  }

  int added = 0;

 private:
  int* destroyed_;
};

// Allocates room for one pointer more than the count says: three devices take 8 + 8 * 4 = 40
// bytes. The caller frees the block with the same tag.
DeviceRelations* MakeRelations(std::vector<DeviceObject*> devices) {
  auto* relations = static_cast<DeviceRelations*>(
      ex::AllocatePool(PoolType::kPaged, 8 + 8 * (devices.size() + 1), kTag));
  relations->count = static_cast<uint32_t>(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) relations->objects[i] = devices[i];
  return relations;
}

TEST_F(DriverFrameworkTest, PdoListFollowsBusRelations) {
  // These are zeroed locals that never went through CreateDevice; the test needs them as distinct
  // addresses to list.
  DeviceObject pdos[3] = {};
  DeviceObject* a = &pdos[0];
  DeviceObject* b = &pdos[1];
  DeviceObject* c = &pdos[2];
  int destroyed = 0;
  TestPdoList list(&destroyed);
  // Both counters are running totals. Dropping b destroys one child, the empty relations destroy
  // the other two for a total of 3, and b's return creates a fourth without destroying any.
  struct Step {
    const char* name;
    std::vector<DeviceObject*> relations;
    std::vector<DeviceObject*> children;
    int added;
    int destroyed;
  } steps[] = {
      {"three children", {a, b, c}, {a, b, c}, 3, 0},
      {"the same three again", {a, b, c}, {a, b, c}, 3, 0},
      // A null entry is skipped.
      {"one dropped", {a, nullptr, c}, {a, c}, 3, 1},
      {"empty relations", {}, {}, 3, 3},
      {"one comes back", {b}, {b}, 4, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    DeviceRelations* relations = MakeRelations(step.relations);
    list.QueryRelations(relations);
    // Freed before the checks, so the list must not depend on the relations block after
    // QueryRelations returns.
    ex::FreePoolWithTag(relations, kTag);
    EXPECT_EQ(list.Keys(), step.children);
    EXPECT_EQ(list.added, step.added);
    EXPECT_EQ(destroyed, step.destroyed);
  }
  COwnedObject* found = list.IsExistPdo(b);
  ASSERT_NE(found, nullptr);
  // One reference is the list's and one was added by IsExistPdo for its caller, who has to release
  // it.
  EXPECT_EQ(found->m_RefCount, 2);
  found->Release();
  EXPECT_EQ(list.IsExistPdo(a), nullptr);
  // Only b is listed at this point, so index 5 is out of range and a is not found.
  EXPECT_EQ(list.RemovePdoAt(5, true), status::kUnsuccessful);
  EXPECT_EQ(list.RemovePdo(a), status::kUnsuccessful);
  // A child destroyed while listed (as removal destroys a filter whatever
  // its count) leaves the list through its destructor, once.
  delete list.IsExistPdo(b);
  EXPECT_EQ(list.Keys(), std::vector<DeviceObject*>{});
  // Three from the steps and one from the delete just above.
  EXPECT_EQ(destroyed, 4);
}

// Removal destroys a filter whatever its count, also when the list holds
// the only reference: leaving the list then must not delete it again.
TEST_F(DriverFrameworkTest, ChildDestroyedWhileOnlyTheListHoldsItIsDeletedOnce) {
  DeviceObject pdo = {};
  int destroyed = 0;
  TestPdoList list(&destroyed);
  DeviceRelations* relations = MakeRelations({&pdo});
  list.QueryRelations(relations);
  ex::FreePoolWithTag(relations, kTag);
  COwnedObject* child = list.IsExistPdo(&pdo);
  ASSERT_NE(child, nullptr);
  // Gives back the lookup's reference, leaving the list's as the only one.
  child->Release();
  ASSERT_EQ(child->m_RefCount, 1);
  delete child;
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(list.Keys(), std::vector<DeviceObject*>{});
}

TEST_F(DriverFrameworkTest, PdoListDropsItsChildrenWhenDestroyed) {
  DeviceObject pdos[2] = {};
  int destroyed = 0;
  // Allocated on the heap so that the test decides when the list dies, while kept is still held.
  auto* list = new (kTag) TestPdoList(&destroyed);
  DeviceRelations* relations = MakeRelations({&pdos[0], &pdos[1]});
  list->QueryRelations(relations);
  ex::FreePoolWithTag(relations, kTag);
  // A child the driver still holds outlives the list, which it forgets.
  COwnedObject* kept = list->IsExistPdo(&pdos[1]);
  delete list;
  EXPECT_EQ(destroyed, 1);
  // With no owner left, the child's later destruction has no pointer back to the deleted list.
  EXPECT_EQ(kept->Owner, nullptr);
  kept->Release();
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
