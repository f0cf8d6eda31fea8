// The PnP manager on a toy bus with two children: the requests a new child
// gets (in the PnP log), a dropped child's surprise removal and its REMOVE
// once its handle closes (the same device meanwhile back as a new PDO), and
// a duplicate instance path.

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/DeviceKeys.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/PnpSequence.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Answers.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/setupapi/InfFile.h"

namespace ksim {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Marks the paged pool blocks the toy bus hands out with a request: its id and description texts
// and its relations lists.
constexpr uint32_t kBusTag = MakeTag("Tbus");

// One dispatch routine serves all the toy devices, so each device carries its kind in its
// extension and Dispatch branches on that. The PDO kinds answer requests at the bottom of a stack.
// The FDO kinds pass them down, and only kBusFdo adds something on the way: the list of children.
enum class Kind { kRootPdo, kBusFdo, kChildPdo, kChildFdo };

// The per-device script of a test. A test changes the PDO's fields before the request they affect,
// and PdoPnp reads them when that request arrives. For FDOs only kind and lower are filled in,
// because FdoPnp uses nothing else.
struct Extension {
  Kind kind;
  // The device that was on top of the stack when this one attached, which is where FdoPnp sends
  // requests on. Null for a PDO, which has nothing below it and completes requests itself.
  DeviceObject* lower;
  // Held as a bare pointer, so it must outlive the device. The tests pass string literals.
  const char16_t* instance_id;
  // Reported as the UniqueID capability. When it is false, the instance path gets the parent's
  // prefix before instance_id, so equal ids under different parents stay apart.
  bool unique;
  bool refuse_removal;
  bool fail_start;
  int64_t start_sleep_ms = 0;  // on the kernel clock
  bool refuse_stop = false;
};

// The children the bus reports.
std::vector<DeviceObject*> g_children;
// Lets the shared AddDevice tell the bus's own FDO from any other. SetUp sets it before a device
// is enumerated; a device of another toy driver, a class filter included, becomes a plain
// kChildFdo that only passes requests down.
DriverObject* g_bus_driver = nullptr;

// Valid only for devices created with sizeof(Extension) by NewPdo or AddDevice, since the cast is
// unchecked.
Extension* ExtensionOf(DeviceObject* device) {
  return static_cast<Extension*>(device->device_extension);
}

// Information defaults to zero, so a case that must keep what a driver above has stored there has
// to pass it explicitly, as the relations case in PdoPnp does.
NtStatus Complete(Irp* irp, NtStatus status, uint64_t information = 0) {
  return CompleteWith(irp, status, information);
}

// Copies the text to pool and gives its address as the number that goes into the request's
// information field. The copy is needed because the answer outlives the local string it is made
// from.
uint64_t Text(const std::u16string& text) { return PagedText(text, kBusTag); }

// The bottom of each stack: every path completes the request here. The fields of the extension
// decide whether removal, stop and start succeed, and `root` picks the bus's own identity or the
// child's.
NtStatus PdoPnp(DeviceObject* device, Irp* irp, bool root) {
  Extension* extension = ExtensionOf(device);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  switch (stack->minor_function) {
    case PnpMinor::kQueryId: {
      std::u16string device_id = root ? u"ROOT\\TOYBUS" : u"TOYBUS\\CHILD";
      switch (stack->parameters.query_id.id_type) {
        case 0: return Complete(irp, status::kSuccess, Text(device_id));
        // Id type 1 asks for the hardware ids, a list of strings that ends with an empty one,
        // hence the additional null. DevicePropertiesOfAChild expects both nulls in the property
        // it reads back.
        case 1: return Complete(irp, status::kSuccess, Text(device_id + std::u16string(1, 0)));
        case 3: return Complete(irp, status::kSuccess, Text(extension->instance_id));
        // An id the toy has no answer for, such as the compatible ids, is completed with the
        // status the request came with. That is how a driver says it did not handle a PnP request.
        default: return Complete(irp, irp->io_status.status);
      }
    }
    case PnpMinor::kQueryCapabilities: {
      auto* capabilities =
          static_cast<DeviceCapabilities*>(stack->parameters.device_capabilities.capabilities);
      // Bit 6 of the capability flags is UniqueID. It is or-ed in so that the flags already set by
      // the sender survive.
      if (extension->unique) capabilities->flags |= 1u << 6;
      // The address comes back to the tests through the kAddress property, where
      // DevicePropertiesOfAChild expects 5. The root device leaves the field as it was.
      if (!root) capabilities->address = 5;
      return Complete(irp, status::kSuccess);
    }
    case PnpMinor::kQueryDeviceText:
      if (root) return Complete(irp, irp->io_status.status);
      return Complete(irp, status::kSuccess,
                      Text(stack->parameters.query_device_text.device_text_type == 0 ? u"Toy child"
                                                                                       : u"Port 5"));
    case PnpMinor::kQueryDeviceRelations:
      // On a bus stack the FDO above has already stored the relations list, so status and
      // information are passed through as they stand. The default case would complete with
      // information zero and lose the list. On a child's stack nobody has filled it in, and the
      // request goes back unanswered.
      return Complete(irp, irp->io_status.status, irp->io_status.information);
    case PnpMinor::kQueryRemoveDevice:
      return Complete(irp, extension->refuse_removal ? status::kUnsuccessful : status::kSuccess);
    case PnpMinor::kStartDevice:
      if (extension->start_sleep_ms) {
        // A negative interval is relative, in units of 100 ns: 1000 ms becomes -10,000,000, one
        // second from now on the kernel clock. The PnP thread stays in this wait until a test
        // advances the clock.
        int64_t interval = -extension->start_sleep_ms * 10000;
        ke::DelayExecutionThread(0, false, &interval);
      }
      return Complete(irp, extension->fail_start ? status::kUnsuccessful : status::kSuccess);
    case PnpMinor::kQueryStopDevice:
      return Complete(irp, extension->refuse_stop ? status::kUnsuccessful : status::kSuccess);
    case PnpMinor::kCancelRemoveDevice:
    case PnpMinor::kSurpriseRemoval:
    case PnpMinor::kQueryPnpDeviceState:
    case PnpMinor::kStopDevice:
    case PnpMinor::kCancelStopDevice:
      return Complete(irp, status::kSuccess);
    case PnpMinor::kRemoveDevice:
      // The request is completed before the device is deleted, and neither is touched afterwards,
      // so the status returned is a constant and not read back from the request.
      Complete(irp, status::kSuccess);
      io::DeleteDevice(device);
      return status::kSuccess;
    default:
      return Complete(irp, irp->io_status.status);
  }
}

// Shared by the bus FDO, the child FDOs and class filters. Each request goes on to the device
// below; the bus adds its children on the way down, and REMOVE takes the device off the stack on
// the way back.
NtStatus FdoPnp(DeviceObject* device, Irp* irp) {
  Extension* extension = ExtensionOf(device);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  if (extension->kind == Kind::kBusFdo && stack->minor_function == PnpMinor::kQueryDeviceRelations) {
    // Eight bytes for the count and its padding, then one eight-byte pointer per child and a
    // spare: two children take 8 + 8 * 3 = 32 bytes. With no children the list is still allocated
    // with count 0, which tells the PnP manager that those it knew are gone.
    auto* relations = static_cast<DeviceRelations*>(
        ex::AllocatePool(PoolType::kPaged, 8 + 8 * (g_children.size() + 1), kBusTag));
    relations->count = static_cast<uint32_t>(g_children.size());
    for (size_t i = 0; i < g_children.size(); ++i) {
      relations->objects[i] = g_children[i];
      // A driver that reports relations takes a reference on each object in the list, and the
      // receiver drops it when done. Without it that drop would eat a reference the device itself
      // needs.
      Kernel::Current()->objects().Reference(g_children[i]);
    }
    // Success has to be set before the request goes down, because the PDO completes relations with
    // whatever status it finds.
    irp->io_status.status = status::kSuccess;
    irp->io_status.information = reinterpret_cast<uint64_t>(relations);
  }
  DeviceObject* lower = extension->lower;
  // This device sets no completion routine, so it lends its own stack location to the device below
  // instead of copying it.
  io::SkipCurrentIrpStackLocation(irp);
  NtStatus result = io::CallDriver(lower, irp);
  // The FDO leaves only after the lower devices have had the REMOVE, so the stack comes down from
  // the bottom up. Detaching goes before deleting, or the device below would still point at a
  // deleted one.
  if (stack->minor_function == PnpMinor::kRemoveDevice) {
    io::DetachDevice(lower);
    io::DeleteDevice(device);
  }
  return result;
}

NtStatus Dispatch(DeviceObject* device, Irp* irp) {
  Extension* extension = ExtensionOf(device);
  // Requests other than PnP succeed at the top device and go no further down. That covers the
  // create and close behind a test's Open and Close as well as the power requests of SystemPower.
  if (io::GetCurrentIrpStackLocation(irp)->major_function != MajorFunction::kPnp) {
    return Complete(irp, status::kSuccess);
  }
  switch (extension->kind) {
    case Kind::kRootPdo: return PdoPnp(device, irp, true);
    case Kind::kChildPdo: return PdoPnp(device, irp, false);
    default: return FdoPnp(device, irp);
  }
}

// Called for the function driver and for each class upper filter of a node. Each call puts one new
// device on top of the stack the PDO has at that moment.
NtStatus AddDevice(DriverObject* driver, DeviceObject* pdo) {
  DeviceObject* fdo = nullptr;
  NtStatus result = io::CreateDevice(driver, sizeof(Extension), nullptr, DeviceType::kBus, 0,
                                     false, &fdo);
  if (!NtSuccess(result)) return result;
  Extension* extension = ExtensionOf(fdo);
  extension->kind = driver == g_bus_driver ? Kind::kBusFdo : Kind::kChildFdo;
  // The attach returns the former top of the stack, which need not be the PDO: for a filter above
  // the bus it is the bus's FDO. Sending requests there, and not to the PDO, keeps the devices in
  // between in the path.
  extension->lower = io::AttachDeviceToDeviceStack(fdo, pdo);
  // The I/O manager clears this flag only for devices created in a driver's entry routine. One
  // made in AddDevice must clear it itself once it is ready.
  fdo->flags &= ~DeviceFlags::kDeviceInitializing;
  return status::kSuccess;
}

NtStatus ToyEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &Dispatch;
  driver->driver_extension->add_device = &AddDevice;
  return status::kSuccess;
}

// A new child's requests, as the PnP log names them.
const std::vector<std::string> kNewChild = {
    "QUERY_ID DeviceID", "QUERY_ID InstanceID", "QUERY_CAPABILITIES",
    "QUERY_DEVICE_TEXT Description", "QUERY_DEVICE_TEXT Location", "QUERY_ID HardwareIDs",
    "QUERY_ID CompatibleIDs", "QUERY_ID ContainerID", "QUERY_BUS_INFORMATION",
    "QUERY_RESOURCE_REQUIREMENTS", "AddDevice", "START_DEVICE", "QUERY_CAPABILITIES",
    "QUERY_PNP_DEVICE_STATE", "QUERY_DEVICE_RELATIONS BusRelations"};

class PnpManagerTest : public testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    // The globals outlive a test, so the list may still hold devices of the previous test's
    // kernel.
    g_children.clear();
    bus_ = LoadDriver("toybus", &ToyEntry);
    child_driver_ = LoadDriver("toychild", &ToyEntry);
    g_bus_driver = bus_->driver();
    kernel().pnp().RegisterDriver(u"ROOT\\TOYBUS", bus_->driver());
    if (ChildDriverById()) {
      kernel().pnp().RegisterDriver(u"TOYBUS\\CHILD", child_driver_->driver());
    }
  }

  // Lets PnpPackageTest leave the child without a driver registered by id. SetUp may call the
  // override because it runs after the fixture is fully constructed.
  virtual bool ChildDriverById() { return true; }

  // Makes a device owned by the bus driver, as a bus makes its children, without telling the PnP
  // manager; that happens through AddRootDevice or g_children. The whole extension is assigned
  // because it is raw memory in which the member defaults have not run. A null name makes an
  // unnamed device, which user programs cannot open by name.
  DeviceObject* NewPdo(Kind kind, const char16_t* name, const char16_t* instance_id,
                       bool unique = false) {
    UnicodeString text = name ? MakeUnicodeString(name) : UnicodeString{};
    DeviceObject* pdo = nullptr;
    EXPECT_EQ(io::CreateDevice(bus_->driver(), sizeof(Extension), name ? &text : nullptr,
                               DeviceType::kBus, 0, false, &pdo),
              status::kSuccess);
    *ExtensionOf(pdo) = Extension{kind, nullptr, instance_id, unique, false, false};
    pdo->flags &= ~DeviceFlags::kDeviceInitializing;
    return pdo;
  }

  // The log's requests, without the instance paths.
  std::vector<std::string> Requests() {
    std::vector<std::string> requests;
    for (const std::string& line : kernel().pnp().Log()) {
      // The first ": " ends the instance path: "TOYBUS\CHILD\2: START_DEVICE" gives
      // "START_DEVICE".
      requests.push_back(line.substr(line.find(": ") + 2));
    }
    return requests;
  }

  // Returns the root PDO once the whole tree has been walked. The children must be in place before
  // AddRootDevice, because the PnP thread may ask the bus for them as soon as the root is queued.
  DeviceObject* StartBusWith(std::vector<DeviceObject*> children) {
    g_children = std::move(children);
    DeviceObject* root = NewPdo(Kind::kRootPdo, nullptr, u"0000");
    kernel().pnp().AddRootDevice(root);
    kernel().pnp().Flush();
    return root;
  }

  Image* bus_ = nullptr;
  Image* child_driver_ = nullptr;
};

TEST_F(PnpManagerTest, NewChildrenGetTheSequenceInOrder) {
  DeviceObject* first = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild1", u"1");
  DeviceObject* second = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild2", u"2", true);
  DeviceObject* root = StartBusWith({first, second});
  std::vector<std::string> expected;
  // Three full sequences of 15 requests each, 45 in all, and not interleaved: the bus finishes
  // with the query that reports the children, then the first child runs through to its own
  // relations query before the second begins.
  for (int node = 0; node < 3; ++node) expected.insert(expected.end(), kNewChild.begin(), kNewChild.end());
  EXPECT_THAT(Requests(), ElementsAreArray(expected));
  EXPECT_EQ(kernel().pnp().Find(root)->instance_path, u"ROOT\\TOYBUS\\0000");
  // Unless the child's id is unique, the parent's prefix goes in front.
  std::u16string first_path = kernel().pnp().Find(first)->instance_path;
  // "TOYBUS\CHILD\" has 13 characters, so 15 reach just past the "1&" that opens the parent's
  // prefix. The next check finds the child's own id at the end; what lies between is left open.
  EXPECT_EQ(first_path.substr(0, 15), u"TOYBUS\\CHILD\\1&");
  EXPECT_EQ(first_path.substr(first_path.size() - 2), u"&1");
  EXPECT_EQ(kernel().pnp().Find(second)->instance_path, u"TOYBUS\\CHILD\\2");
  EXPECT_THAT(TakeReports(), IsEmpty());
}

// The walk follows the table on each system version: ContainerID is asked
// from 6.1 on, and the table's names, in order, are what the log shows.
struct SequenceCase {
  uint32_t os_major;
  uint32_t os_minor;
  bool container_id;
};

class PnpSequenceTest : public PnpManagerTest,
                        public ::testing::WithParamInterface<SequenceCase> {
 protected:
  // Gives the kernel of each case its system version, which decides the steps of the table that
  // apply.
  Kernel::Options KernelOptions() override {
    Kernel::Options options;
    options.os_major = GetParam().os_major;
    options.os_minor = GetParam().os_minor;
    return options;
  }
};

TEST_P(PnpSequenceTest, LogFollowsTheTable) {
  DeviceObject* child = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild1", u"1");
  StartBusWith({child});
  std::vector<std::string> one = pnp_sequence::Logged(GetParam().os_major, GetParam().os_minor);
  // Checks the table itself. The comparison below takes its expectation from the same table, so it
  // would still pass if ContainerID were wrong for this version in both.
  EXPECT_EQ(std::count(one.begin(), one.end(), "QUERY_ID ContainerID"),
            GetParam().container_id ? 1 : 0);
  std::vector<std::string> expected;
  // Two walks: the bus and its one child.
  for (int node = 0; node < 2; ++node) expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_THAT(Requests(), ElementsAreArray(expected));
  EXPECT_THAT(TakeReports(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Versions, PnpSequenceTest,
                         ::testing::Values(SequenceCase{6, 0, false}, SequenceCase{6, 1, true},
                                           SequenceCase{10, 0, true}),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) {
                           // Gives names such as "Os6_1". The underscore stands in for a dot
                           // because test names may hold only letters, digits and underscores.
                           return "Os" + std::to_string(info.param.os_major) + "_" +
                                  std::to_string(info.param.os_minor);
                         });

// A child whose start fails gets no further requests and no children.
TEST_F(PnpManagerTest, MovingTheClockDoesNotWaitForARequestThatSleepsOnIt) {
  DeviceObject* child = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild1", u"1");
  ExtensionOf(child)->start_sleep_ms = 1000;
  // StartBusWith is not used here: it flushes, and a flush would wait for a start that sleeps on a
  // clock nobody is moving yet.
  g_children = {child};
  kernel().pnp().AddRootDevice(NewPdo(Kind::kRootPdo, nullptr, u"0000"));
  // The clock moves in steps while the start sleeps; a step that waited for
  // the PnP thread to rest would never return.
  ASSERT_TRUE(kernel().WaitForTimedWaiters(1, std::chrono::seconds(10)));
  // Ten steps of 100 add up to the 1000 ms the start sleeps, so the flush after them can finish.
  for (int step = 0; step < 10; ++step) kernel().Advance(100);
  kernel().pnp().Flush();
  std::vector<std::string> requests = Requests();
  ASSERT_FALSE(requests.empty());
  // The sequence ends with this request, so the child went on past its delayed START_DEVICE.
  EXPECT_EQ(requests.back(), "QUERY_DEVICE_RELATIONS BusRelations");
}

TEST_F(PnpManagerTest, FailedStartEndsTheSequence) {
  DeviceObject* child = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild1", u"1");
  ExtensionOf(child)->fail_start = true;
  StartBusWith({child});
  std::vector<std::string> requests = Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(), "START_DEVICE");
  // The failed child keeps its node, only not started, so Find still has an answer.
  EXPECT_FALSE(kernel().pnp().Find(child)->started);
}

// The child's driver chosen from driver packages: the first package whose
// model serves the child's ids and whose service is a loaded driver.
class PnpPackageTest : public PnpManagerTest {
 protected:
  bool ChildDriverById() override { return false; }
};

TEST_F(PnpPackageTest, ChildDriverChosenFromTheInfThatServesIt) {
  // This INF serves the child's id, but its service is not a loaded driver. It is added first, so
  // the manager has to pass over a matching package and go on to the next.
  const char kNoDriverLoaded[] = R"([Version]
ClassGuid={11111111-2222-3333-4444-555555555555}
[Manufacturer]
Toys=Models
[Models]
"Toy child"=Child_Install, TOYBUS\CHILD
[Child_Install.Services]
AddService=nosuchdriver, 2, Child_Service
)";
  // The id is in lower case here while the bus reports TOYBUS\CHILD, so the choice must ignore
  // case.
  const char kToyChild[] = R"([Version]
ClassGuid={4D36E97D-E325-11CE-BFC1-08002BE10318}
[Manufacturer]
Toys=Models
[Models]
"Toy child"=Child_Install, toybus\child
[Child_Install.Services]
AddService=toychild, 2, Child_Service
)";
  for (const char* text : {kNoDriverLoaded, kToyChild}) {
    std::optional<platform::setupapi::InfFile> inf = platform::setupapi::InfFile::Parse(text);
    ASSERT_TRUE(inf);
    kernel().pnp().AddDriverPackage(std::move(*inf));
  }
  DeviceObject* child = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild1", u"1");
  StartBusWith({child});
  const PnpManager::DevNode* node = kernel().pnp().Find(child);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->service, u"toychild");
  EXPECT_EQ(node->class_guid, u"{4D36E97D-E325-11CE-BFC1-08002BE10318}");
  EXPECT_FALSE(node->driver_key.empty());
  EXPECT_TRUE(node->started);
  std::vector<std::string> requests = Requests();
  // One for the bus, whose driver is registered by id, and one for the child through the package.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "AddDevice"), 2);
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PnpManagerTest, DroppedChildRemovedOnceItsHandleCloses) {
  DeviceObject* first = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild1", u"1");
  DeviceObject* second = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild2", u"2");
  DeviceObject* root = StartBusWith({first, second});
  auto user = NewUserProcess("user");
  Handle handle = nullptr;
  ASSERT_EQ(user->Open("\\Device\\ToyChild1", &handle), status::kSuccess);
  kernel().pnp().ClearLog();
  // The second child is still reported, so it must get no request; the list expected below has
  // only the bus's query and the first child's surprise removal.
  g_children = {second};
  io::InvalidateDeviceRelations(root, DeviceRelationType::kBusRelations);
  kernel().pnp().Flush();
  EXPECT_THAT(Requests(), ElementsAreArray({"QUERY_DEVICE_RELATIONS BusRelations",
                                            "SURPRISE_REMOVAL"}));
  kernel().pnp().ClearLog();
  EXPECT_EQ(user->Close(handle), status::kSuccess);
  kernel().pnp().Flush();
  EXPECT_THAT(Requests(), ElementsAreArray({"REMOVE_DEVICE"}));
  // By now the first PDO may be deleted. Its pointer only serves as a key here and must not be
  // followed.
  EXPECT_EQ(kernel().pnp().Find(first), nullptr);
  EXPECT_THAT(TakeReports(), IsEmpty());
}

// A device that leaves its bus while held open and comes straight back (a
// cycled port) is a new PDO of the same instance path: it starts at once,
// and the old one goes when its handle closes.
TEST_F(PnpManagerTest, ADroppedChildHeldOpenLeavesItsPathToItsReturn) {
  DeviceObject* before = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild1", u"7", true);
  DeviceObject* root = StartBusWith({before});
  // Copied while the node exists, since the path is needed for comparison with the new PDO's.
  const std::u16string path = kernel().pnp().InstancePathOf(before);
  auto user = NewUserProcess("user");
  Handle handle = nullptr;
  ASSERT_EQ(user->Open("\\Device\\ToyChild1", &handle), status::kSuccess);
  g_children = {};
  io::InvalidateDeviceRelations(root, DeviceRelationType::kBusRelations);
  // The same unique id gives the same instance path. The device name has to differ, because the
  // old PDO is still held open and keeps ToyChild1.
  DeviceObject* after = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild2", u"7", true);
  g_children = {after};
  io::InvalidateDeviceRelations(root, DeviceRelationType::kBusRelations);
  kernel().pnp().Flush();
  ASSERT_NE(kernel().pnp().Find(after), nullptr);
  EXPECT_TRUE(kernel().pnp().Find(after)->started);
  EXPECT_EQ(kernel().pnp().InstancePathOf(after), path);
  EXPECT_NE(kernel().pnp().Find(before), nullptr) << "held open";
  kernel().pnp().ClearLog();
  EXPECT_EQ(user->Close(handle), status::kSuccess);
  kernel().pnp().Flush();
  EXPECT_THAT(Requests(), ElementsAreArray({"REMOVE_DEVICE"}));
  EXPECT_EQ(kernel().pnp().Find(before), nullptr);
  EXPECT_TRUE(kernel().pnp().Find(after)->started);
  EXPECT_THAT(TakeReports(), IsEmpty());
}

// A device that leaves and comes back time after time (a remote device
// connected again and again) costs the manager nothing once it is gone.
TEST_F(PnpManagerTest, RemovedChildrenAreForgotten) {
  DeviceObject* root = StartBusWith({NewPdo(Kind::kChildPdo, nullptr, u"1")});
  constexpr int kReturns = 50;
  for (int back = 0; back < kReturns; ++back) {
    g_children = {};
    io::InvalidateDeviceRelations(root, DeviceRelationType::kBusRelations);
    g_children = {NewPdo(Kind::kChildPdo, nullptr, u"1")};
    io::InvalidateDeviceRelations(root, DeviceRelationType::kBusRelations);
    kernel().pnp().Flush();
  }
  // The bus and the child now present. Had the nodes of the 50 replaced children stayed, it would
  // be 52.
  EXPECT_EQ(kernel().pnp().NodesHeld(), 2u);
  ASSERT_NE(kernel().pnp().Find(g_children[0]), nullptr);
  EXPECT_TRUE(kernel().pnp().Find(g_children[0])->started);
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PnpManagerTest, OrderlyRemovalVetoedByAHandleOrADriver) {
  DeviceObject* first = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild1", u"1");
  DeviceObject* second = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild2", u"2");
  StartBusWith({first, second});
  auto user = NewUserProcess("user");
  Handle handle = nullptr;
  ASSERT_EQ(user->Open("\\Device\\ToyChild1", &handle), status::kSuccess);
  ExtensionOf(second)->refuse_removal = true;
  // The two vetoes differ in the log. An open handle refuses before a driver is asked, so nothing
  // is sent; a driver's refusal comes after its QUERY_REMOVE, and the refusing device hears the
  // CANCEL_REMOVE too.
  struct Case {
    const char* name;
    DeviceObject* pdo;
    bool removed;
    std::vector<std::string> requests;
  } cases[] = {
      {"an open handle", first, false, {}},
      {"the driver refuses", second, false, {"QUERY_REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel().pnp().ClearLog();
    EXPECT_EQ(kernel().pnp().RequestRemoval(c.pdo), c.removed);
    EXPECT_EQ(Requests(), c.requests);
  }
  EXPECT_EQ(user->Close(handle), status::kSuccess);
  kernel().pnp().ClearLog();
  // The same request as in the first case, granted now that the handle is closed.
  EXPECT_TRUE(kernel().pnp().RequestRemoval(first));
  EXPECT_THAT(Requests(), ElementsAreArray({"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE"}));
  EXPECT_EQ(kernel().pnp().Find(first), nullptr);
  ExtensionOf(second)->refuse_removal = false;
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PnpManagerTest, RebalanceStopsAndStartsUnlessTheDriverRefuses) {
  DeviceObject* child = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild1", u"1");
  StartBusWith({child});
  struct Case {
    const char* name;
    bool refuse;
    bool restarted;
    std::vector<std::string> requests;
  } cases[] = {
      {"agreed", false, true, {"QUERY_STOP_DEVICE", "STOP_DEVICE", "START_DEVICE"}},
      {"refused", true, false, {"QUERY_STOP_DEVICE", "CANCEL_STOP_DEVICE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionOf(child)->refuse_stop = c.refuse;
    kernel().pnp().ClearLog();
    EXPECT_EQ(kernel().pnp().Rebalance(child), c.restarted);
    EXPECT_EQ(Requests(), c.requests);
    // True in both cases, for different reasons: a refused rebalance never stopped the device, and
    // an agreed one started it again.
    EXPECT_TRUE(kernel().pnp().Find(child)->started);
  }
}

// A host that runs for weeks sends requests for every device that comes and
// goes: the log keeps only the newest of them.
TEST_F(PnpManagerTest, LogKeepsTheNewestRequestsOnly) {
  DeviceObject* root = StartBusWith({NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild1", u"1")});
  const size_t logged_at_start = kernel().pnp().Log().size();
  // Makes sure the log was not full before the loop, so that lines dropped later are dropped
  // because of the loop's requests.
  ASSERT_LT(logged_at_start, PnpManager::kLogLines);
  for (size_t request = 0; request < PnpManager::kLogLines; ++request) {
    io::InvalidateDeviceRelations(root, DeviceRelationType::kBusRelations);
    // Flushing in each round makes every invalidation send its own query before the next is
    // queued. The 10,000 queries then fill the log exactly and push out the lines of the start.
    kernel().pnp().Flush();
  }
  std::vector<std::string> requests = Requests();
  EXPECT_EQ(requests.size(), PnpManager::kLogLines);
  // If all lines are relations queries, the start's other requests are gone, so it was the oldest
  // lines that were dropped and not the newest.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "QUERY_DEVICE_RELATIONS BusRelations"),
            static_cast<std::ptrdiff_t>(PnpManager::kLogLines));
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(PnpManagerTest, SystemPowerReachesChildrenBeforeTheirBus) {
  DeviceObject* first = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild1", u"1");
  DeviceObject* second = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild2", u"2");
  DeviceObject* root = StartBusWith({first, second});
  kernel().pnp().ClearLog();
  kernel().pnp().SystemPower(PowerMinor::kQueryPower, 4);
  kernel().pnp().SystemPower(PowerMinor::kSetPower, 1);
  std::string bus = ToUtf8(kernel().pnp().InstancePathOf(root));
  std::string one = ToUtf8(kernel().pnp().InstancePathOf(first));
  std::string two = ToUtf8(kernel().pnp().InstancePathOf(second));
  // Compares whole lines, since the order of the nodes is the point and Requests would cut the
  // paths off. Both requests go children first, SET_POWER no less than QUERY_POWER.
  EXPECT_THAT(kernel().pnp().Log(),
              ElementsAreArray({one + ": QUERY_POWER", two + ": QUERY_POWER", bus + ": QUERY_POWER",
                                one + ": SET_POWER", two + ": SET_POWER", bus + ": SET_POWER"}));
}

TEST_F(PnpManagerTest, DuplicateInstancePathIsReported) {
  // Both claim a unique id, so no parent prefix tells them apart and both come to TOYBUS\CHILD\7.
  // The first one keeps the path.
  DeviceObject* first = NewPdo(Kind::kChildPdo, nullptr, u"7", true);
  DeviceObject* second = NewPdo(Kind::kChildPdo, nullptr, u"7", true);
  StartBusWith({first, second});
  std::vector<Report> reports = TakeReports();
  ASSERT_THAT(ChecksOf(reports), ElementsAreArray({Check::kPnp}));
  EXPECT_THAT(reports[0].text, ::testing::HasSubstr("TOYBUS\\CHILD\\7"));
  // Never started: the bus deletes it when the tree goes.
  EXPECT_FALSE(kernel().pnp().Find(second)->started);
}

TEST_F(PnpManagerTest, DevicePropertiesOfAChild) {
  DeviceObject* child = NewPdo(Kind::kChildPdo, u"\\Device\\ToyChild5", u"5", true);
  StartBusWith({child});
  // The texts are built by adding u'\0' because a literal converted to a string stops at its first
  // null.
  struct Case {
    int32_t property;
    std::u16string text;  // with its terminators
  } cases[] = {
      {DeviceProperty::kDeviceDescription, std::u16string(u"Toy child") + u'\0'},
      {DeviceProperty::kLocationInformation, std::u16string(u"Port 5") + u'\0'},
      {DeviceProperty::kHardwareId, std::u16string(u"TOYBUS\\CHILD") + u'\0' + u'\0'},
      {DeviceProperty::kPhysicalDeviceObjectName, std::u16string(u"\\Device\\ToyChild5") + u'\0'},
      {DeviceProperty::kEnumeratorName, std::u16string(u"TOYBUS") + u'\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    Wchar buffer[64] = {};
    uint32_t needed = 0;
    // Two bytes are too few for each of these texts, so the call must fail and still tell the size
    // in bytes, terminators included: "Toy child" needs (9 + 1) * 2 = 20.
    EXPECT_EQ(io::GetDeviceProperty(child, c.property, 2, buffer, &needed), status::kBufferTooSmall);
    EXPECT_EQ(needed, c.text.size() * 2);
    ASSERT_EQ(io::GetDeviceProperty(child, c.property, sizeof(buffer), buffer, &needed),
              status::kSuccess);
    EXPECT_EQ(std::u16string(buffer, needed / 2), c.text);
  }
  uint32_t address = 0;
  uint32_t needed = 0;
  EXPECT_EQ(io::GetDeviceProperty(child, DeviceProperty::kAddress, 4, &address, &needed),
            status::kSuccess);
  EXPECT_EQ(address, 5u);
  // The function device above the PDO is not one.
  EXPECT_EQ(io::GetDeviceProperty(child->attached_device, DeviceProperty::kAddress, 4, &address,
                                  &needed),
            status::kInvalidDeviceRequest);
  // The single report comes from the query on the function device; the calls on the PDO, even
  // those with a short buffer, leave none.
  EXPECT_THAT(ChecksOf(TakeReports()), ElementsAreArray({Check::kPnp}));
}

TEST_F(PnpManagerTest, ClassUpperFiltersAttachAboveTheFunctionDriver) {
  const std::u16string kClass = u"{0C1A5500-0000-4000-8000-000000000001}";
  const std::u16string key = std::u16string(device_keys::kClassRoot) + kClass;
  Handle handle = nullptr;
  ASSERT_EQ(device_keys::CreateKey(key, &handle), status::kSuccess);
  // Only the handle goes; the key stays for the value written next.
  zw::Close(handle);
  // A filter that is not loaded is passed over.
  const std::u16string filters = std::u16string(u"absent") + u'\0' + u"toyfilter" + u'\0' + u'\0';
  // The size is in bytes and covers the nulls: 7 + 10 + 1 = 18 characters, so 36.
  ASSERT_EQ(rtl::WriteRegistryValue(RtlRegistry::kAbsolute, key.c_str(), u"UpperFilters",
                                    RegType::kMultiSz, filters.data(),
                                    static_cast<uint32_t>(filters.size() * 2)),
            status::kSuccess);
  // Loaded before the bus starts, because filters are attached during the new-child sequence and
  // only if their driver is loaded by then.
  Image* filter = LoadDriver("toyfilter", &ToyEntry);
  // Takes the place of the registration SetUp made for the same id, which put the bus in the
  // default class.
  kernel().pnp().RegisterDriver(u"ROOT\\TOYBUS", bus_->driver(), kClass);
  DeviceObject* child = NewPdo(Kind::kChildPdo, nullptr, u"5", true);
  DeviceObject* root = StartBusWith({child});
  // The bus's FDO, then the class's filter on top; the child's class has none.
  ASSERT_NE(root->attached_device, nullptr);
  EXPECT_EQ(root->attached_device->driver_object, bus_->driver());
  ASSERT_NE(root->attached_device->attached_device, nullptr);
  EXPECT_EQ(root->attached_device->attached_device->driver_object, filter->driver());
  EXPECT_EQ(io::GetAttachedDevice(child)->driver_object, child_driver_->driver());
  std::vector<std::string> requests = Requests();
  auto added = std::find(requests.begin(), requests.end(), "AddDevice");
  ASSERT_NE(added, requests.end());
  // The bus is enumerated first, so the first AddDevice is its own. The filter must follow at
  // once, before START_DEVICE, so that it sees the start.
  EXPECT_EQ(*(added + 1), "AddDevice class upper filter toyfilter");
  // PDOs of device nodes carry the bus-enumerated flag, the devices above not.
  EXPECT_TRUE(root->flags & DeviceFlags::kBusEnumeratedDevice);
  EXPECT_TRUE(child->flags & DeviceFlags::kBusEnumeratedDevice);
  EXPECT_FALSE(root->attached_device->flags & DeviceFlags::kBusEnumeratedDevice);
}

TEST_F(PnpManagerTest, ADeviceKeyTellsItsFullName) {
  DeviceObject* child = NewPdo(Kind::kChildPdo, nullptr, u"5", true);
  StartBusWith({child});
  EnterTestImage("key-reader");
  Handle key = nullptr;
  ASSERT_EQ(io::OpenDeviceRegistryKey(child, DeviceRegistryKey::kDevice, 0x20019, &key), status::kSuccess);
  void* object = nullptr;
  ASSERT_EQ(ob::ReferenceObjectByHandle(key, 0, nullptr, ProcessorMode::kKernel, &object, nullptr),
            status::kSuccess);
  // The reference taken above keeps the key object alive without its handle, until the
  // DereferenceObject at the end.
  zw::Close(key);
  const std::u16string expected =
      u"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Enum\\TOYBUS\\CHILD\\5\\Device Parameters";
  // Aligned for the pointer inside the name structure. The name follows the structure in the same
  // buffer: 80 characters and a null, 162 bytes, so 512 are enough.
  alignas(8) uint8_t buffer[512];
  auto* information = reinterpret_cast<ObjectNameInformation*>(buffer);
  uint32_t needed = 0;
  // 40 bytes have room for the structure but not for the name after it. The call fails and still
  // reports the full size.
  EXPECT_EQ(ob::QueryNameString(object, information, 40, &needed), status::kInfoLengthMismatch);
  EXPECT_EQ(needed, sizeof(ObjectNameInformation) + (expected.size() + 1) * 2);
  ASSERT_EQ(ob::QueryNameString(object, information, sizeof(buffer), &needed), status::kSuccess);
  // The length is in bytes and leaves out the terminator that the needed size counts.
  EXPECT_EQ(std::u16string(information->name.buffer, information->name.length / 2), expected);
  EXPECT_EQ(ob::QueryNameString(child, information, sizeof(buffer), &needed), status::kObjectTypeMismatch);
  ob::DereferenceObject(object);
}

// Filled by Listen through the context pointer, so it must live until its registration is undone.
struct Heard {
  std::vector<std::pair<bool, std::u16string>> events;  // arrival?, link
};

NtStatus Listen(void* notification, void* context) {
  auto* change = static_cast<DeviceInterfaceChangeNotification*>(notification);
  bool arrival = memcmp(&change->event, &kInterfaceArrival, sizeof(Guid)) == 0;
  // The link is copied because the notification is only good during the callback. Its length is in
  // bytes, hence the halving.
  static_cast<Heard*>(context)->events.emplace_back(
      arrival, std::u16string(change->symbolic_link_name->buffer,
                              change->symbolic_link_name->length / 2));
  return status::kSuccess;
}

TEST_F(PnpManagerTest, InterfacesLinkTheirDeviceAndNotify) {
  const Guid kClass = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  DeviceObject* child = NewPdo(Kind::kChildPdo, nullptr, u"5", true);
  DeviceObject* root = StartBusWith({child});
  Heard early;
  Heard late;
  void* early_entry = nullptr;
  void* late_entry = nullptr;
  Guid guid = kClass;
  ASSERT_EQ(io::RegisterPlugPlayNotification(PnpNotifyCategory::kDeviceInterfaceChange, 0, &guid,
                                             child_driver_->driver(), &Listen, &early,
                                             &early_entry),
            status::kSuccess);
  UnicodeString link{};
  // Registered but never enabled, so it must not show up in the events compared below.
  EXPECT_EQ(io::RegisterDeviceInterface(root, &kClass, nullptr, &link), status::kSuccess);
  rtl::FreeUnicodeString(&link);
  DeviceObject not_a_node{};
  EXPECT_EQ(io::RegisterDeviceInterface(&not_a_node, &kClass, nullptr, &link),
            status::kInvalidDeviceRequest);
  ASSERT_EQ(io::RegisterDeviceInterface(child, &kClass, nullptr, &link), status::kSuccess);
  std::u16string name(link.buffer, link.length / 2);
  EXPECT_EQ(name, u"\\??\\TOYBUS#CHILD#5#{12345678-1234-5678-0102-030405060708}");
  auto user = NewUserProcess("user");
  Handle handle = nullptr;
  std::string path = "\\\\?\\" + ToUtf8(name.substr(4));
  // Registering makes the name but does not link it to the device yet; enabling does that.
  EXPECT_EQ(user->Open(path, &handle), status::kObjectNameNotFound);
  ASSERT_EQ(io::SetDeviceInterfaceState(&link, true), status::kSuccess);
  ASSERT_EQ(user->Open(path, &handle), status::kSuccess);
  EXPECT_EQ(user->Close(handle), status::kSuccess);
  // A late subscriber asking for the existing ones hears of it too.
  ASSERT_EQ(io::RegisterPlugPlayNotification(PnpNotifyCategory::kDeviceInterfaceChange,
                                             kNotifyIncludeExisting, &guid,
                                             child_driver_->driver(), &Listen, &late, &late_entry),
            status::kSuccess);
  // Waits so that both listeners have their arrival before the interface is disabled.
  kernel().Flush();
  ASSERT_EQ(io::SetDeviceInterfaceState(&link, false), status::kSuccess);
  kernel().Flush();
  EXPECT_EQ(user->Open(path, &handle), status::kObjectNameNotFound);
  using Events = std::vector<std::pair<bool, std::u16string>>;
  EXPECT_EQ(early.events, (Events{{true, name}, {false, name}}));
  // The late listener has the same two events as the early one: the arrival comes from asking for
  // existing interfaces, the departure from being registered by then.
  EXPECT_EQ(late.events, (Events{{true, name}, {false, name}}));
  // Both listeners go before the interface is enabled again, so that arrival does not reach them.
  EXPECT_EQ(io::UnregisterPlugPlayNotification(early_entry), status::kSuccess);
  EXPECT_EQ(io::UnregisterPlugPlayNotification(late_entry), status::kSuccess);
  // Enabled again, it goes with its device.
  ASSERT_EQ(io::SetDeviceInterfaceState(&link, true), status::kSuccess);
  g_children.clear();
  io::InvalidateDeviceRelations(root, DeviceRelationType::kBusRelations);
  kernel().Flush();
  // Nobody disabled the interface this time: the removal of its device took the link away.
  EXPECT_EQ(user->Open(path, &handle), status::kObjectNameNotFound);
  rtl::FreeUnicodeString(&link);
  EXPECT_THAT(TakeReports(), IsEmpty());
}

}  // namespace
}  // namespace ksim
