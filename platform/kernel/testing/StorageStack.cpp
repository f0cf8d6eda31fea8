/*
 * Builds a device tree from the Child configuration with a single driver in every role. AddDevice
 * puts an Fdo on the storage device or on one of the driver's own PDOs; starting an Fdo creates
 * either the disk's volume and links or the child PDOs, which the bus-relations request then
 * reports, so that the next level is added the same way. Dispatch finds the Node behind a device
 * and routes the IRP by its kind. Nodes point into the StorageStack's configuration, which
 * therefore has to outlive the devices.
 */
#include "platform/kernel/testing/StorageStack.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/Strings.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Answers.h"

namespace ksim {
namespace testing {
namespace {

constexpr uint32_t kTag = MakeTag("Disk");
constexpr uint32_t kGetDeviceNumber = 0x2D1080;
constexpr uint32_t kFileDeviceDisk = 7;
// GUID_DEVINTERFACE_DISK.
constexpr Guid kDiskInterface = {
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

using Child = StorageStack::Child;

struct Fdo;

// What a device object of the driver stands for (its extension points to it).
struct Node {
  // Decides which derived struct Dispatch casts the node to, so it must match the type that was
  // allocated.
  bool fdo;
};

// Lives on the heap from MakeChildren until its remove request; config points into the stack's own
// children vector.
struct Pdo : Node {
  const Child* config;
  Fdo* parent;
  uint32_t index;
};

// AddDevice sets exactly one of children and disk, and the other stays null; the start and request
// code tells a disk from a hub by that.
struct Fdo : Node {
  DeviceObject* self = nullptr;
  DeviceObject* lower = nullptr;
  DeviceObject* pdo = nullptr;
  const std::vector<Child>* children = nullptr;
  const StorageStack::Disk* disk = nullptr;
  std::vector<DeviceObject*> child_pdos;
  DeviceObject* volume = nullptr;
  std::vector<std::u16string> links;
  UnicodeString interface_link{};
};

std::mutex stacks_mutex;
// AddDevice receives only a driver object, so this map leads from it to the configuration.
std::map<DriverObject*, StorageStack*> stacks;

std::u16string Number(uint32_t n) {
  std::string text = std::to_string(n);
  return std::u16string(text.begin(), text.end());
}

Node* NodeOf(DeviceObject* device) { return *static_cast<Node**>(device->device_extension); }

// The extension holds just a pointer to the node, which the caller owns and must free when this
// returns null. A null node marks a volume, and an empty name makes an unnamed device.
DeviceObject* NewDevice(DriverObject* driver, Node* node, const std::u16string& name,
                        uint32_t type) {
  UnicodeString text{static_cast<uint16_t>(name.size() * 2), static_cast<uint16_t>(name.size() * 2),
                     const_cast<char16_t*>(name.data())};
  DeviceObject* device = nullptr;
  if (!NtSuccess(io::CreateDevice(driver, sizeof(Node*), name.empty() ? nullptr : &text, type, 0,
                                  false, &device))) {
    return nullptr;
  }
  *static_cast<Node**>(device->device_extension) = node;
  device->flags &= ~DeviceFlags::kDeviceInitializing;
  return device;
}

// Lengths count bytes, not characters: "\Device\HarddiskVolume2" has 23 characters and gives 46.
// The text is not copied, so it has to live as long as the view is used.
UnicodeString View(const std::u16string& text) {
  return UnicodeString{static_cast<uint16_t>(text.size() * 2), static_cast<uint16_t>(text.size() * 2),
                       const_cast<char16_t*>(text.data())};
}

uint64_t Text(const std::u16string& text) { return PagedText(text, kTag); }

NtStatus Complete(Irp* irp, NtStatus status, uint64_t information) {
  return CompleteWith(irp, status, information);
}

NtStatus Keep(Irp* irp) { return Complete(irp, irp->io_status.status, irp->io_status.information); }

// Returning kMoreProcessingRequired halts completion, so the IRP belongs to SendDownAndWait again.
// The event is needed only if a lower driver returned pending; otherwise nobody waits on it.
NtStatus WakeWaiter(DeviceObject*, Irp* irp, void* event) {
  if (irp->pending_returned) ke::SetEvent(static_cast<Event*>(event), 0, false);
  return status::kMoreProcessingRequired;
}

// Lets the lower devices finish first and keeps the IRP, which the caller must still complete. The
// event may live on this stack because a pending request is waited for without a time-out.
NtStatus SendDownAndWait(Fdo* fdo, Irp* irp) {
  Event event;
  ke::InitializeEvent(&event, EventType::kNotification, false);
  io::CopyCurrentIrpStackLocationToNext(irp);
  io::SetCompletionRoutine(irp, &WakeWaiter, &event, true, true, true);
  NtStatus result = io::CallDriver(fdo->lower, irp);
  if (result == status::kPending) {
    ke::WaitForSingleObject(&event, WaitReason::kExecutive, ProcessorMode::kKernel, false, nullptr);
    result = irp->io_status.status;
  }
  return result;
}

// Gives the IRP away: the lower driver may complete it, so callers must not touch it afterwards.
NtStatus PassDown(Fdo* fdo, Irp* irp) {
  io::SkipCurrentIrpStackLocation(irp);
  return io::CallDriver(fdo->lower, irp);
}

void Link(Fdo* fdo, const std::u16string& name, const std::u16string& target) {
  UnicodeString link = View(name);
  UnicodeString to = View(target);
  // Only links created here are recorded, so StopDisk does not delete a name that was already
  // taken by someone else.
  if (NtSuccess(io::CreateSymbolicLink(&link, &to))) fdo->links.push_back(name);
}

// The disk's volume, its partition link, its drive-letter and volume-name
// links, and its interface.
void StartDisk(Fdo* fdo, DeviceObject* pdo) {
  const StorageStack::Disk& disk = *fdo->disk;
  std::u16string number = Number(disk.number);
  std::u16string volume = u"\\Device\\HarddiskVolume" + Number(disk.number + 1);
  fdo->volume = NewDevice(fdo->self->driver_object, nullptr, volume, kFileDeviceDisk);
  Link(fdo, u"\\Device\\Harddisk" + number + u"\\Partition1", volume);
  Link(fdo, u"\\GLOBAL??\\" + std::u16string(1, disk.letter) + u":", volume);
  Link(fdo, u"\\GLOBAL??\\Volume{" + number + u"}", volume);
  if (NtSuccess(io::RegisterDeviceInterface(pdo, &kDiskInterface, nullptr, &fdo->interface_link))) {
    io::SetDeviceInterfaceState(&fdo->interface_link, true);
  }
}

// Surprise removal is followed by a remove request, so this can run twice; the emptied link list
// and the null volume leave nothing to undo the second time. For an Fdo without a disk it has no
// effect.
void StopDisk(Fdo* fdo) {
  if (fdo->interface_link.buffer) {
    io::SetDeviceInterfaceState(&fdo->interface_link, false);
    rtl::FreeUnicodeString(&fdo->interface_link);
  }
  // A link someone moved away is gone already.
  for (const std::u16string& name : fdo->links) {
    UnicodeString link = View(name);
    io::DeleteSymbolicLink(&link);
  }
  fdo->links.clear();
  if (fdo->volume) io::DeleteDevice(fdo->volume);
  fdo->volume = nullptr;
}

void MakeChildren(Fdo* fdo) {
  // A repeated start keeps the children already made, and a disk has none to make.
  if (!fdo->children || !fdo->child_pdos.empty()) return;
  uint32_t index = 0;
  for (const Child& child : *fdo->children) {
    // The position among the siblings becomes the instance id, which keeps two children with the
    // same id apart.
    auto* pdo = new Pdo{{false}, &child, fdo, index++};
    DeviceObject* device = NewDevice(fdo->self->driver_object, pdo, u"", DeviceType::kUnknown);
    if (device) {
      fdo->child_pdos.push_back(device);
    } else {
      delete pdo;
    }
  }
}

NtStatus BusRelations(Fdo* fdo, Irp* irp) {
  auto* old = reinterpret_cast<DeviceRelations*>(irp->io_status.information);
  uint32_t existing = old ? old->count : 0;
  auto count = static_cast<uint32_t>(fdo->child_pdos.size());
  auto* relations = static_cast<DeviceRelations*>(
      ex::AllocatePool(PoolType::kPaged, 8 + 8 * (existing + count), kTag));
  relations->count = 0;
  for (uint32_t i = 0; i < existing; ++i) relations->objects[relations->count++] = old->objects[i];
  for (DeviceObject* child : fdo->child_pdos) {
    // Each reported device carries a reference, which the receiver of the list releases.
    ob::ReferenceObject(child);
    relations->objects[relations->count++] = child;
  }
  // Entries from drivers above were moved over together with their references, so only the old
  // array is freed.
  if (old) ex::FreePool(old);
  irp->io_status.information = reinterpret_cast<uint64_t>(relations);
  irp->io_status.status = status::kSuccess;
  return PassDown(fdo, irp);
}

void CancelNumber(DeviceObject*, Irp* irp) {
  // Cancel routines are entered with the cancel spin lock held; it has to be released before the
  // IRP is completed.
  io::ReleaseCancelSpinLock(irp->cancel_irql);
  Complete(irp, status::kCancelled, 0);
}

NtStatus DeviceNumber(Fdo* fdo, Irp* irp) {
  if (!fdo->disk) return Complete(irp, status::kInvalidDeviceRequest, 0);
  if (!fdo->disk->answers) {
    // The IRP is marked pending before the cancel routine is set, since from then on a cancel may
    // complete it at once.
    io::MarkIrpPending(irp);
    io::SetCancelRoutine(irp, &CancelNumber);
    return status::kPending;
  }
  // Disk 2 answers with the three 32-bit words 7, 2 and 0, 12 bytes in all.
  uint32_t answer[3] = {kFileDeviceDisk, fdo->disk->number, 0};
  memcpy(irp->system_buffer, answer, sizeof(answer));
  return Complete(irp, status::kSuccess, sizeof(answer));
}

NtStatus FdoPnp(Fdo* fdo, DeviceObject* device, Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  switch (stack->minor_function) {
    case PnpMinor::kStartDevice: {
      // A function driver starts only after the devices below it, so volumes and children appear
      // once the lower start has succeeded; on failure nothing is created.
      NtStatus result = SendDownAndWait(fdo, irp);
      if (NtSuccess(result)) {
        if (fdo->disk) StartDisk(fdo, fdo->pdo);
        MakeChildren(fdo);
      }
      return Complete(irp, result, 0);
    }
    case PnpMinor::kQueryDeviceRelations:
      if (stack->parameters.query_device_relations.type == DeviceRelationType::kBusRelations &&
          fdo->children) {
        return BusRelations(fdo, irp);
      }
      return PassDown(fdo, irp);
    case PnpMinor::kRemoveDevice: {
      StopDisk(fdo);
      irp->io_status.status = status::kSuccess;
      // The result is saved because the IRP is gone after this call. The Fdo is freed last, as
      // detaching still needs its lower pointer.
      NtStatus result = PassDown(fdo, irp);
      io::DetachDevice(fdo->lower);
      io::DeleteDevice(device);
      delete fdo;
      return result;
    }
    case PnpMinor::kSurpriseRemoval:
      // The volume, links and interface vanish now, while the device object waits for the remove
      // request.
      StopDisk(fdo);
      irp->io_status.status = status::kSuccess;
      return PassDown(fdo, irp);
    default:
      return PassDown(fdo, irp);
  }
}

NtStatus PdoPnp(Pdo* pdo, DeviceObject* device, Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  switch (stack->minor_function) {
    case PnpMinor::kQueryId:
      switch (stack->parameters.query_id.id_type) {
        case BusQueryId::kDeviceId:
        case BusQueryId::kHardwareIds:
          return Complete(irp, status::kSuccess, Text(pdo->config->id));
        case BusQueryId::kInstanceId:
          return Complete(irp, status::kSuccess, Text(Number(pdo->index)));
        default:
          return Keep(irp);
      }
    case PnpMinor::kQueryCapabilities:
    case PnpMinor::kStartDevice:
    case PnpMinor::kQueryRemoveDevice:
    case PnpMinor::kCancelRemoveDevice:
    case PnpMinor::kSurpriseRemoval:
    case PnpMinor::kStopDevice:
    case PnpMinor::kQueryStopDevice:
    case PnpMinor::kCancelStopDevice:
      return Complete(irp, status::kSuccess, irp->io_status.information);
    case PnpMinor::kRemoveDevice: {
      Complete(irp, status::kSuccess, 0);
      // Takes the device out of the parent's list so that later bus relations do not report it;
      // the parent Fdo must still exist here.
      std::vector<DeviceObject*>& siblings = pdo->parent->child_pdos;
      for (DeviceObject*& sibling : siblings) {
        if (sibling == device) sibling = nullptr;
      }
      std::erase(siblings, nullptr);
      io::DeleteDevice(device);
      delete pdo;
      return status::kSuccess;
    }
    default:
      return Keep(irp);
  }
}

NtStatus Dispatch(DeviceObject* device, Irp* irp) {
  Node* node = NodeOf(device);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  // Volumes have no node, so this check has to come before anything reads node->fdo.
  if (!node) return Complete(irp, status::kInvalidDeviceRequest, 0);  // a volume
  if (stack->major_function == MajorFunction::kPower) {
    // Called while the current stack location is still this driver's, so before it is skipped.
    po::StartNextPowerIrp(irp);
    if (!node->fdo) return Complete(irp, status::kSuccess, 0);
    io::SkipCurrentIrpStackLocation(irp);
    return po::CallDriver(static_cast<Fdo*>(node)->lower, irp);
  }
  if (stack->major_function == MajorFunction::kPnp) {
    return node->fdo ? FdoPnp(static_cast<Fdo*>(node), device, irp)
                     : PdoPnp(static_cast<Pdo*>(node), device, irp);
  }
  if (node->fdo && stack->major_function == MajorFunction::kDeviceControl &&
      stack->parameters.device_io_control.io_control_code == kGetDeviceNumber) {
    return DeviceNumber(static_cast<Fdo*>(node), irp);
  }
  if (node->fdo) return PassDown(static_cast<Fdo*>(node), irp);
  return Complete(irp, status::kInvalidDeviceRequest, 0);
}

NtStatus AddDevice(DriverObject* driver, DeviceObject* pdo) {
  auto* fdo = new Fdo{};
  fdo->fdo = true;
  // A PDO of this same driver came from MakeChildren and its node names its configuration; a
  // foreign PDO is the storage device, whose children come from the map.
  if (pdo->driver_object == driver) {
    const Child* child = static_cast<Pdo*>(NodeOf(pdo))->config;
    if (child->disk) {
      fdo->disk = &*child->disk;
    } else {
      fdo->children = &child->children;
    }
  } else {
    std::lock_guard<std::mutex> lock(stacks_mutex);
    fdo->children = &stacks.at(driver)->children();
  }
  fdo->self = NewDevice(driver, fdo, u"", DeviceType::kUnknown);
  // No device was attached yet, so freeing the node is all the cleanup needed.
  if (!fdo->self) {
    delete fdo;
    return status::kInsufficientResources;
  }
  fdo->pdo = pdo;
  fdo->lower = io::AttachDeviceToDeviceStack(fdo->self, pdo);
  return status::kSuccess;
}

// Descends through all levels: a hub with two disks registers three ids, each for this same
// driver.
void RegisterEach(Kernel* kernel, DriverObject* driver, const std::vector<Child>& children) {
  for (const Child& child : children) {
    kernel->pnp().RegisterDriver(child.id, driver);
    RegisterEach(kernel, driver, child.children);
  }
}

}  // namespace

NtStatus StorageStack::Entry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &Dispatch;
  // Loading the image runs this entry before a StorageStack can be constructed, since the
  // constructor takes the driver from the image.
  driver->driver_extension->add_device = &AddDevice;
  return status::kSuccess;
}

StorageStack::StorageStack(Kernel* kernel, Image* image, const std::u16string& storage_id,
                           std::vector<Child> children)
    : driver_(image->driver()), children_(std::move(children)) {
  {
    std::lock_guard<std::mutex> lock(stacks_mutex);
    // Entered before any id is registered, because AddDevice may follow a registration and looks
    // the driver up with at(), which throws when the entry is absent.
    stacks[driver_] = this;
  }
  kernel->pnp().RegisterDriver(storage_id, driver_);
  RegisterEach(kernel, driver_, children_);
}

StorageStack::~StorageStack() {
  std::lock_guard<std::mutex> lock(stacks_mutex);
  stacks.erase(driver_);
}

}  // namespace testing
}  // namespace ksim
