/*
 * Simulates USB host controllers, hubs and device ports as one bus driver, whose entry points tell
 * controller, hub and device objects apart by the role in their extension. Plug and Unplug only
 * change the model in a port and invalidate the hub's relations; the relations query that follows
 * reaches Relations, which makes PDOs for newly occupied ports and leaves empty ones out. URBs
 * sent to a device PDO go to the engine made along with it. Each controller's mutex guards its
 * tree of hubs and ports, and g_mutex guards the list that owns the controllers. The driver is
 * registered first, then a controller is added, then devices are plugged into it.
 */
#include "platform/kernel/usb/UsbBus.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/Answers.h"
#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Strings.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbEngine.h"
#include "platform/kernel/usb/Usb.h"
#include "platform/kernel/usb/UsbBusState.h"

namespace ksim {
namespace usbsim {

namespace {

constexpr uint32_t kTag = MakeTag("Kusb");
constexpr uint32_t kUniqueIdFlag = 1u << 6;
constexpr int64_t kCycleBackMs = 100;
// GUID_DEVINTERFACE_USB_HOST_CONTROLLER and GUID_DEVINTERFACE_USB_HUB.
constexpr Guid kHostControllerInterface = {0x3abf6f2d, 0x71c4, 0x462a,
                                           {0x8a, 0x92, 0x1e, 0x68, 0x61, 0xe6, 0xaf, 0x27}};
constexpr Guid kHubInterface = {0xf18a0e88, 0xc30c, 0x11d0,
                                {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};
// The setup class of controllers and hubs: GUID_DEVCLASS_USB.
constexpr char16_t kUsbClass[] = u"{36FC9E60-C465-11CF-8056-444553540000}";

}  // namespace

// The timer and its DPC live inside this object, so a timer still pending is cancelled before
// their memory goes.
PortCycle::~PortCycle() { ke::CancelTimer(&timer); }

namespace {

// Guards the list below only; what is inside a controller is guarded by that controller's own
// mutex.
std::mutex g_mutex;
std::vector<std::unique_ptr<Controller>> g_controllers;

// Gives the text in the form an IRP's information field carries it: the address of a paged pool
// block.
uint64_t Text(const std::u16string& text) { return PagedText(text, kTag); }

// For requests a PDO has no answer to: the status already in the IRP is kept, so what the sender
// or a driver above put there survives.
NtStatus CompleteAsIs(Irp* irp) {
  return CompleteWith(irp, irp->io_status.status, irp->io_status.information);
}

// Paged pool holding `text` and two terminators (so that a list of strings
// joined by zeros reads as a multi-string).
std::u16string Hex(unsigned value, int digits) {
  // Takes exactly `digits` nibbles from the top down: Hex(0x5AC, 4) gives 05AC, and bits above the
  // width are dropped.
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  return text;
}

// `width` is a minimum: Decimal(7, 4) gives 0007 and Decimal(12, 1) gives 12. The loop body runs
// before its test, so zero still yields a digit.
std::u16string Decimal(unsigned value, int width) {
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value || static_cast<int>(text.size()) < width);
  return text;
}

// Puts a zero between items but none after the last, because Text adds the final terminators: {A,
// B} becomes A, zero, B. An empty list gives an empty text.
std::u16string Join(const std::vector<std::u16string>& list) {
  std::u16string text;
  for (const std::u16string& item : list) text += item + u'\0';
  return text.empty() ? text : text.substr(0, text.size() - 1);
}

// Device id, hardware ids, compatible ids, instance id of a role's PDO.
std::vector<std::u16string> Ids(Extension* extension, uint32_t type) {
  switch (extension->role) {
    case Role::kControllerPdo:
      // Type 3 is the instance id, so controller 0 is instance 0000. The other types all get the
      // same single id, one of those RegisterUsbDriver registers.
      if (type == 3) return {Decimal(extension->controller->number, 4)};
      return {u"ROOT\\KSIMHCD"};
    case Role::kRootHubPdo:
      if (type == 3) return {u"0"};
      return {u"USB\\ROOT_HUB20"};
    default: {
      const DeviceDescription& d = *extension->description;
      std::u16string vid_pid = u"USB\\VID_" + Hex(d.vendor_id, 4) + u"&PID_" + Hex(d.product_id, 4);
      std::u16string klass = u"USB\\Class_" + Hex(d.interface_class, 2);
      std::u16string sub = klass + u"&SubClass_" + Hex(d.interface_sub_class, 2);
      switch (type) {
        case 0: return {vid_pid};
        // The most specific id comes first, since PnP prefers earlier matches. Vendor 0x1234,
        // product 0x5678, revision 0x0100 gives USB\VID_1234&PID_5678&REV_0100, then the same
        // without the revision.
        case 1: return {vid_pid + u"&REV_" + Hex(d.bcd_device, 4), vid_pid};
        // Goes from narrow to broad: class 8, subclass 6, protocol 0x50 gives
        // USB\Class_08&SubClass_06&Prot_50, then USB\Class_08&SubClass_06, then USB\Class_08. The
        // last form is how a class 9 device finds this driver as a hub.
        case 2: return {sub + u"&Prot_" + Hex(d.interface_protocol, 2), sub, klass};
        // A device with a serial keeps its instance id on whatever port it is plugged into; one
        // without is named after its port number.
        case 3: return {d.serial.empty() ? Decimal(extension->port, 1) : d.serial};
        default: return {};
      }
    }
  }
}

// AddDevice creates the symbolic link under this name and FdoPnp deletes it on removal, so both
// must build it here. Controller 0 is \DosDevices\HCD0.
std::u16string DosName(Controller* controller) {
  return u"\\DosDevices\\HCD" + Decimal(static_cast<unsigned>(controller->number), 1);
}

// Registers and enables an interface of the class on the PDO; its link.
std::u16string EnableInterface(DeviceObject* pdo, const Guid& interface_class) {
  UnicodeString link{};
  if (!NtSuccess(io::RegisterDeviceInterface(pdo, &interface_class, nullptr, &link))) return {};
  io::SetDeviceInterfaceState(&link, true);
  // The string's length is in bytes, hence the division. The text is copied out before the link's
  // buffer is freed; a failed registration has already returned an empty text.
  std::u16string text(reinterpret_cast<const char16_t*>(link.buffer), link.length / sizeof(Wchar));
  rtl::FreeUnicodeString(&link);
  return text;
}

// Makes a PDO of any role. The extension is filled in before the initializing flag is cleared, so
// the object is not open for use while its role is unset. The engine and description are borrowed
// pointers, null for the roles that have none.
NtStatus NewPdo(Controller* controller, Role role, Hub* hub, int port, UrbEngine* engine,
                DeviceDescription* description, DeviceObject** pdo) {
  NtStatus result = io::CreateDevice(controller->driver, sizeof(Extension), nullptr,
                                     DeviceType::kUsb, 0, false, pdo);
  if (!NtSuccess(result)) return result;
  *ExtensionOf(*pdo) = Extension{role, nullptr, controller, hub, port, engine, description};
  (*pdo)->flags &= ~DeviceFlags::kDeviceInitializing;
  return status::kSuccess;
}

// For device PDOs only: the other PDOs have no port number to index with. Ports count from 1 and
// the vector from 0. A PDO stays while its port still names it, holds a model and is not being
// cycled.
bool StaysOnPort(Extension* extension, DeviceObject* device) {
  std::lock_guard<std::mutex> lock(extension->controller->mutex);
  const Port& port = extension->hub->ports[extension->port - 1];
  return port.pdo == device && port.model && !port.cycling;
}

// A PDO's engine stops: the device is gone, or only this PDO is, when its
// port was cycled (the model is still plugged, a new PDO will stand for it).
void LeaveEngine(Extension* extension, DeviceObject* device) {
  // Only device PDOs are given an engine; for the controller and root hub PDOs there is nothing to
  // stop.
  if (!extension->engine) return;
  bool plugged = false;
  if (extension->role == Role::kDevicePdo) {
    std::lock_guard<std::mutex> lock(extension->controller->mutex);
    const Port& port = extension->hub->ports[extension->port - 1];
    // After a cycle the model is still in the port, but the port names no PDO or a newer one, so
    // only this engine leaves. After an unplug the model has been taken out and the whole device
    // counts as gone.
    plugged = port.model && port.pdo != device;
  }
  if (plugged) {
    extension->engine->Leave();
  } else {
    extension->engine->Gone();
  }
}

// The PDOs of a hub's ports that outlived their removal, deleted with the
// hub's FDO.
void DeleteKeptPdos(Extension* extension) {
  std::vector<DeviceObject*> kept;
  {
    std::lock_guard<std::mutex> lock(extension->controller->mutex);
    for (Port& port : extension->hub->ports) {
      // The list is gathered and the ports cleared under the lock; stopping engines and deleting
      // objects happens after it is released.
      if (port.pdo) kept.push_back(port.pdo);
      port.pdo = nullptr;
    }
  }
  for (DeviceObject* pdo : kept) {
    if (UrbEngine* engine = ExtensionOf(pdo)->engine) engine->Gone();
    io::DeleteDevice(pdo);
  }
}

NtStatus PdoPnp(DeviceObject* device, Irp* irp) {
  Extension* extension = ExtensionOf(device);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  switch (stack->minor_function) {
    case PnpMinor::kQueryId: {
      uint32_t type = stack->parameters.query_id.id_type;
      if (type > 3) return CompleteAsIs(irp);
      return CompleteWith(irp, status::kSuccess, Text(Join(Ids(extension, type))));
    }
    case PnpMinor::kQueryInterface: {
      NtStatus answered = status::kSuccess;
      // False means the interface asked for is not one answered here, and the IRP goes back with
      // the status it came with.
      if (!AnswerBusInterface(device, stack, &answered)) return CompleteAsIs(irp);
      return CompleteWith(irp, answered, 0);
    }
    case PnpMinor::kQueryCapabilities: {
      auto* capabilities =
          static_cast<DeviceCapabilities*>(stack->parameters.device_capabilities.capabilities);
      if (extension->role == Role::kDevicePdo) {
        // The address is the port number. The bad address fault reports 0xFFFFFFFF instead, the
        // value that stands for an unknown address in PnP.
        bool bad = extension->engine->model().Has(Fault::kBadAddress);
        capabilities->address = bad ? 0xFFFFFFFF : static_cast<uint32_t>(extension->port);
        // Only a serial makes the instance id unique by itself; an id taken from the port number
        // does not, so the flag stays clear for it.
        if (!extension->description->serial.empty()) capabilities->flags |= kUniqueIdFlag;
      }
      return CompleteWith(irp, status::kSuccess, 0);
    }
    case PnpMinor::kQueryDeviceText: {
      if (extension->role != Role::kDevicePdo) return CompleteAsIs(irp);
      // Type 1 asks for the location, any other type gets the product string. Port 3 reads
      // Port_#0003.Hub_#0001; the hub part is fixed, whichever hub the port is on.
      bool location = stack->parameters.query_device_text.device_text_type == 1;
      return CompleteWith(irp, status::kSuccess,
                      Text(location ? u"Port_#" + Decimal(extension->port, 4) + u".Hub_#0001"
                                    : extension->description->product));
    }
    case PnpMinor::kStartDevice:
    case PnpMinor::kQueryRemoveDevice:
    case PnpMinor::kCancelRemoveDevice:
    case PnpMinor::kQueryPnpDeviceState:
      // The information is passed back as it came, because for QUERY_PNP_DEVICE_STATE it holds the
      // state flags that drivers above may have set.
      return CompleteWith(irp, status::kSuccess, irp->io_status.information);
    case PnpMinor::kSurpriseRemoval:
      // Stops the engine but keeps the device object, which is deleted only when REMOVE follows.
      LeaveEngine(extension, device);
      return CompleteWith(irp, status::kSuccess, 0);
    case PnpMinor::kRemoveDevice: {
      Controller* controller = extension->controller;
      if (extension->role == Role::kDevicePdo && StaysOnPort(extension, device)) {
        // The device is still there (disabled or restarted): its PDO stays
        // for the next enumeration, until its hub goes.
        return CompleteWith(irp, status::kSuccess, 0);
      }
      // Has to come before the port's pdo is cleared below: LeaveEngine compares that pointer with
      // this device to tell a cycled port from a device that is gone.
      LeaveEngine(extension, device);
      {
        std::lock_guard<std::mutex> lock(controller->mutex);
        // The port may already name a newer PDO after a cycle, and that one must not be wiped by
        // the old one's removal.
        if (extension->role == Role::kDevicePdo &&
            extension->hub->ports[extension->port - 1].pdo == device) {
          extension->hub->ports[extension->port - 1].pdo = nullptr;
        }
        if (extension->role == Role::kRootHubPdo) controller->root.pdo = nullptr;
      }
      CompleteWith(irp, status::kSuccess, 0);
      io::DeleteDevice(device);
      return status::kSuccess;
    }
    default:
      return CompleteAsIs(irp);
  }
}

// The PDOs a bus FDO reports: the root hub for a controller, the occupied
// ports for a hub (a PDO is made the first time its device is reported).
DeviceRelations* Relations(Extension* extension) {
  Controller* controller = extension->controller;
  std::vector<DeviceObject*> children;
  // Held until return, so that no port is plugged, emptied or cycled between making the PDOs and
  // taking references to them.
  std::lock_guard<std::mutex> lock(controller->mutex);
  if (extension->role == Role::kControllerFdo) {
    // Made on the first query and kept. Removal of the root hub PDO clears the pointer, so a later
    // query makes a new one.
    if (!controller->root.pdo) {
      NewPdo(controller, Role::kRootHubPdo, &controller->root, 0, nullptr, nullptr,
             &controller->root.pdo);
    }
    if (controller->root.pdo) children.push_back(controller->root.pdo);
  } else {
    Hub* hub = extension->hub;
    for (size_t i = 0; i < hub->ports.size(); ++i) {
      Port& port = hub->ports[i];
      if (!port.model) continue;
      if (port.cycling) {
        // The old PDO drops out; a new one is made when the port is back.
        port.pdo = nullptr;
        continue;
      }
      if (!port.pdo) {
        // The PDO keeps raw pointers to this description and engine, so the controller's lists own
        // them. Each entry is allocated separately, which keeps its address valid as the vectors
        // grow.
        controller->descriptions.push_back(std::make_unique<DeviceDescription>(port.model->description()));
        // The id joins the controller number with the engine's index, read before the engine is
        // added: controller 1 and its third engine give 1 << 16 | 2 = 0x10002.
        controller->engines.push_back(std::make_unique<UrbEngine>(
            port.model, static_cast<uint32_t>(controller->number << 16 | controller->engines.size())));
        NewPdo(controller, Role::kDevicePdo, hub, static_cast<int>(i + 1),
               controller->engines.back().get(), controller->descriptions.back().get(), &port.pdo);
        // A device that is itself a hub needs its PDO recorded, because Plug, Unplug and CyclePort
        // invalidate relations through it when one of its own ports changes.
        if (port.hub) port.hub->pdo = port.pdo;
      }
      if (port.pdo) children.push_back(port.pdo);
    }
  }
  // Eight bytes for the count and its padding, then eight per pointer, with one slot to spare so
  // that an empty list still covers the structure's one-element array: 16 bytes for no children,
  // 32 for two.
  auto* relations = static_cast<DeviceRelations*>(
      ex::AllocatePool(PoolType::kPaged, 8 + 8 * (children.size() + 1), kTag));
  if (!relations) return nullptr;
  relations->count = static_cast<uint32_t>(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    relations->objects[i] = children[i];
    // PnP expects each reported object to be referenced, and whoever receives the list drops the
    // references.
    Kernel::Current()->objects().Reference(children[i]);
  }
  return relations;
}

NtStatus FdoPnp(DeviceObject* device, Irp* irp) {
  Extension* extension = ExtensionOf(device);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  if (stack->minor_function == PnpMinor::kQueryDeviceRelations &&
      stack->parameters.query_device_relations.type == DeviceRelationType::kBusRelations) {
    // The answer is stored before the IRP goes down, and the PDO below completes this query with
    // whatever status it finds. If the list cannot be allocated, the IRP travels on unchanged.
    if (DeviceRelations* relations = Relations(extension)) {
      irp->io_status.status = status::kSuccess;
      irp->io_status.information = reinterpret_cast<uint64_t>(relations);
    }
  }
  DeviceObject* lower = extension->lower;
  io::SkipCurrentIrpStackLocation(irp);
  NtStatus result = io::CallDriver(lower, irp);
  if (stack->minor_function == PnpMinor::kRemoveDevice) {
    // The device's own cleanup comes after REMOVE has been through the stack below. The FDO is
    // detached before it is deleted, and its extension is not read after that.
    if (extension->role == Role::kControllerFdo) {
      std::u16string dos = DosName(extension->controller);
      UnicodeString dos_name;
      rtl::InitUnicodeString(&dos_name, dos.c_str());
      io::DeleteSymbolicLink(&dos_name);
    }
    if (extension->role == Role::kHubFdo) DeleteKeptPdos(extension);
    io::DetachDevice(lower);
    io::DeleteDevice(device);
  }
  return result;
}

// Runs as a timer DPC when a cycled port is due back. Once `cycling` is false, the next relations
// query finds a model without a PDO and makes a new one.
void PortBack(Dpc*, void* context, void*, void*) {
  auto* cycle = static_cast<PortCycle*>(context);
  DeviceObject* hub_pdo = nullptr;
  {
    std::lock_guard<std::mutex> lock(cycle->controller->mutex);
    cycle->hub->ports[cycle->port - 1].cycling = false;
    hub_pdo = cycle->hub->pdo;
  }
  if (hub_pdo) io::InvalidateDeviceRelations(hub_pdo, DeviceRelationType::kBusRelations);
}

// The device leaves its port's relations (surprise removal, REMOVE, its PDO
// deleted) and comes back 100 ms later as a new PDO, queried from scratch.
NtStatus CyclePort(Extension* extension, DeviceObject* device) {
  DeviceObject* hub_pdo = nullptr;
  {
    std::lock_guard<std::mutex> lock(extension->controller->mutex);
    Port& port = extension->hub->ports[extension->port - 1];
    // Refuses a PDO the port no longer names, an emptied port, and a port already in a cycle, so a
    // running timer is not set again.
    if (port.pdo != device || !port.model || port.cycling) return status::kUnsuccessful;
    port.cycling = true;
    // Made on the port's first cycle and reused afterwards; later cycles only set the timer again.
    if (!port.cycle) {
      port.cycle = std::make_unique<PortCycle>();
      port.cycle->controller = extension->controller;
      port.cycle->hub = extension->hub;
      port.cycle->port = extension->port;
      ke::InitializeTimer(&port.cycle->timer);
      ke::InitializeDpc(&port.cycle->dpc, &PortBack, port.cycle.get());
    }
    // A negative due time is relative and counts in units of 100 ns: 100 * 10000 = 1,000,000
    // units, which is 100 ms.
    ke::SetTimer(&port.cycle->timer, -kCycleBackMs * 10000, &port.cycle->dpc);
    hub_pdo = extension->hub->pdo;
  }
  // Called with the lock released, because the relations query it leads to takes the same mutex in
  // Relations.
  if (hub_pdo) io::InvalidateDeviceRelations(hub_pdo, DeviceRelationType::kBusRelations);
  return status::kSuccess;
}

void CancelIdle(DeviceObject*, Irp* irp) {
  // A cancel routine is entered with the cancel spin lock held. It is released, at the IRQL saved
  // in the IRP, before the request is completed.
  io::ReleaseCancelSpinLock(irp->cancel_irql);
  CompleteWith(irp, status::kCancelled, 0);
}

// The device is always idle: the caller's callback runs at once, and the
// request waits until it is cancelled.
NtStatus IdleNotification(IoStackLocation* stack, Irp* irp) {
  struct CallbackInfo {
    void (*callback)(void* context);
    void* context;
  };
  const auto* info = static_cast<const CallbackInfo*>(stack->parameters.device_io_control.type3_input_buffer);
  // The pointer and length are checked before the callback field is read, and a null callback is
  // refused as well.
  if (!info || stack->parameters.device_io_control.input_buffer_length < sizeof(CallbackInfo) || !info->callback) {
    return CompleteWith(irp, status::kInvalidParameter, 0);
  }
  info->callback(info->context);
  io::MarkIrpPending(irp);
  io::SetCancelRoutine(irp, &CancelIdle);
  // The request may have been cancelled before the routine was set, and then nobody would call it.
  // Taking the routine back succeeds for one side only, so either this line or CancelIdle
  // completes the IRP, not both.
  if (irp->cancel && io::SetCancelRoutine(irp, nullptr)) CompleteWith(irp, status::kCancelled, 0);
  return status::kPending;
}

NtStatus InternalControl(DeviceObject* device, Irp* irp) {
  Extension* extension = ExtensionOf(device);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  // The cases below use the engine, which only device PDOs have.
  if (extension->role != Role::kDevicePdo) return CompleteAsIs(irp);
  switch (stack->parameters.device_io_control.io_control_code) {
    case usb::kIoctlInternalSubmitUrb:
      return extension->engine->Submit(irp);
    case usb::kIoctlInternalGetPortStatus: {
      auto* port_status = static_cast<uint32_t*>(stack->parameters.others.argument1);
      bool connected = extension->engine->model().connected();
      // A connected device reports both bits, 1 | 2 = 3, and a disconnected one 0. The request
      // succeeds either way, even when no place for the status was given.
      if (port_status) *port_status = connected ? usb::kPortConnected | usb::kPortEnabled : 0;
      return CompleteWith(irp, status::kSuccess, 0);
    }
    // Both succeed without touching the model or the engine.
    case usb::kIoctlInternalResetPort:
    case usb::kIoctlInternalEnablePort:
      return CompleteWith(irp, status::kSuccess, 0);
    case usb::kIoctlInternalCyclePort:
      return CompleteWith(irp, CyclePort(extension, device), 0);
    case usb::kIoctlInternalSubmitIdleNotification:
      return IdleNotification(stack, irp);
    default:
      return CompleteWith(irp, status::kNotSupported, 0);
  }
}

NtStatus Dispatch(DeviceObject* device, Irp* irp) {
  Extension* extension = ExtensionOf(device);
  // This decides what happens to a request nobody here handles: an FDO passes it down to the
  // device below, while a PDO is the bottom of its stack and has to complete it.
  bool fdo = extension->role == Role::kControllerFdo || extension->role == Role::kHubFdo;
  switch (io::GetCurrentIrpStackLocation(irp)->major_function) {
    case MajorFunction::kPnp:
      return fdo ? FdoPnp(device, irp) : PdoPnp(device, irp);
    case MajorFunction::kInternalDeviceControl:
      if (!fdo) return InternalControl(device, irp);
      break;
    case MajorFunction::kDeviceControl: {
      NtStatus result = status::kSuccess;
      // True means the request has been dealt with and `result` is its status; otherwise an FDO
      // sends it on down.
      if (fdo && AnswerTreeRequest(device, irp, &result)) return result;
      if (!fdo) return CompleteAsIs(irp);
      break;
    }
    case MajorFunction::kCreate:
    case MajorFunction::kClose:
    case MajorFunction::kCleanup:
      return CompleteWith(irp, status::kSuccess, 0);
    default:
      if (!fdo) return CompleteAsIs(irp);
      break;
  }
  io::SkipCurrentIrpStackLocation(irp);
  return io::CallDriver(extension->lower, irp);
}

NtStatus AddDevice(DriverObject* driver, DeviceObject* pdo) {
  Extension* below = ExtensionOf(pdo);
  // The extension may be read only after this check: a PDO made by another driver has a different
  // extension, or none.
  if (pdo->driver_object != driver) return status::kInvalidDeviceRequest;
  Hub* hub = below->role == Role::kRootHubPdo ? below->hub : nullptr;
  if (below->role == Role::kDevicePdo) {
    std::lock_guard<std::mutex> lock(below->controller->mutex);
    // Plug gives a port a hub only when the model reports hub ports. For any other device this is
    // null, and the next check turns the PDO away.
    hub = below->hub->ports[below->port - 1].hub.get();
  }
  if (below->role != Role::kControllerPdo && !hub) return status::kInvalidDeviceRequest;
  Role role = below->role == Role::kControllerPdo ? Role::kControllerFdo : Role::kHubFdo;
  Controller* controller = below->controller;
  // Controllers have a device name, so that their DOS name can point at it.
  std::u16string name = u"\\Device\\USBFDO-" + Decimal(static_cast<unsigned>(controller->number), 1);
  UnicodeString device_name;
  rtl::InitUnicodeString(&device_name, name.c_str());
  DeviceObject* fdo = nullptr;
  NtStatus result = io::CreateDevice(driver, sizeof(Extension),
                                     role == Role::kControllerFdo ? &device_name : nullptr,
                                     DeviceType::kBus, 0, false, &fdo);
  if (!NtSuccess(result)) return result;
  *ExtensionOf(fdo) = Extension{role, io::AttachDeviceToDeviceStack(fdo, pdo), controller, hub, 0,
                                nullptr, nullptr};
  if (role == Role::kControllerFdo) {
    std::u16string dos = DosName(controller);
    UnicodeString dos_name;
    rtl::InitUnicodeString(&dos_name, dos.c_str());
    io::CreateSymbolicLink(&dos_name, &device_name);
    if (controller->host_interface) EnableInterface(pdo, kHostControllerInterface);
  } else {
    std::u16string link = EnableInterface(pdo, kHubInterface);
    // The PnP manager wrote the driver key before AddDevice.
    if (below->role == Role::kRootHubPdo && controller->root_hub_key == RootHubKey::kWithoutDriver) {
      Kernel* kernel = Kernel::Current();
      if (RegistryBackend* registry = kernel->registry()) {
        registry->DeleteValue(u"SYSTEM\\CurrentControlSet\\Enum\\" + kernel->pnp().InstancePathOf(pdo), u"Driver");
      }
    }
    // The link is stored under the controller's lock, like the rest of the hub's state, and only
    // after the registry work is done.
    std::lock_guard<std::mutex> lock(controller->mutex);
    hub->link = link;
  }
  fdo->flags &= ~DeviceFlags::kDeviceInitializing;
  return status::kSuccess;
}

void Unload(DriverObject*) {
  // Frees the controllers with their hubs, ports, engines and descriptions. Device extensions and
  // pointers returned by AddController refer to these without owning them, so none may be used
  // afterwards.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_controllers.clear();
}

}  // namespace

NtStatus UsbDriverEntry(DriverObject* driver, const UnicodeString*) {
  // Every major function leads to Dispatch, which passes down or completes the ones it has no case
  // for.
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &Dispatch;
  driver->driver_extension->add_device = &AddDevice;
  driver->driver_unload = &Unload;
  return status::kSuccess;
}

void RegisterUsbDriver(Kernel* kernel, DriverObject* usb_driver) {
  // These match what Ids reports: the controller's id, the root hub's id, and the class id that an
  // external hub lists among its compatible ids.
  for (const char16_t* id : {u"ROOT\\KSIMHCD", u"USB\\ROOT_HUB20", u"USB\\Class_09"}) {
    kernel->pnp().RegisterDriver(id, usb_driver, kUsbClass);
  }
}

// The list owns the controller and the caller gets a borrowed pointer, or null if its PDO cannot
// be made. The root ports are sized before the PDO exists, so the first enumeration already sees
// them.
Controller* AddController(DriverObject* usb_driver, int ports, bool host_interface, RootHubKey root_hub_key) {
  auto controller = std::make_unique<Controller>();
  controller->driver = usb_driver;
  controller->host_interface = host_interface;
  controller->root_hub_key = root_hub_key;
  controller->root.ports.resize(static_cast<size_t>(ports));
  Controller* raw = controller.get();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The number is the index in the list, taken under the lock so that two callers cannot get the
    // same one. It ends up in the instance id and the device and DOS names.
    controller->number = static_cast<int>(g_controllers.size());
    g_controllers.push_back(std::move(controller));
  }
  DeviceObject* pdo = nullptr;
  if (!NtSuccess(NewPdo(raw, Role::kControllerPdo, nullptr, 0, nullptr, nullptr, &pdo))) {
    return nullptr;
  }
  raw->pdo = pdo;
  Kernel::Current()->pnp().AddRootDevice(pdo);
  return raw;
}

namespace {

// The port at `location` and the hub it is on (under the controller's lock).
Port* PortAt(Controller* controller, const std::vector<int>& location, Hub** on) {
  // Each number picks a port on the hub reached so far: {2, 1} is port 1 of the hub in root port
  // 2. An empty location, a number out of range or a step through a port without a hub gives null,
  // and then `on` is left unset.
  Hub* hub = &controller->root;
  for (size_t i = 0; hub && i < location.size(); ++i) {
    int number = location[i];
    if (number < 1 || number > static_cast<int>(hub->ports.size())) return nullptr;
    Port* port = &hub->ports[number - 1];
    if (i + 1 == location.size()) {
      *on = hub;
      return port;
    }
    hub = port->hub.get();
  }
  return nullptr;
}

// Takes the models of a port and of everything behind it.
void TakeModels(Port* port, std::vector<std::shared_ptr<DeviceModel>>* models) {
  // Goes through the ports behind a hub first, so the deepest models come first in the list. The
  // PDOs are only dropped from their ports here; deleting them is left to their REMOVE.
  if (port->hub) {
    for (Port& child : port->hub->ports) TakeModels(&child, models);
  }
  if (port->model) models->push_back(std::move(port->model));
  port->pdo = nullptr;
}

}  // namespace

bool Plug(Controller* controller, const std::vector<int>& location,
          std::shared_ptr<DeviceModel> model) {
  DeviceObject* hub_pdo = nullptr;
  {
    std::lock_guard<std::mutex> lock(controller->mutex);
    Hub* hub = nullptr;
    Port* port = PortAt(controller, location, &hub);
    // Refuses a location that does not exist and a port that is already occupied.
    if (!port || port->model) return false;
    // Lets the model unplug itself. The location is captured by value so that it outlives this
    // call. Unplug takes the controller's mutex, so the handler must not run while that is held.
    model->SetDropHandler([controller, location] { Unplug(controller, location); });
    // A hub model gets a fresh set of empty ports, and any other model clears what an earlier hub
    // left behind in this port.
    if (model->hub_ports() > 0) {
      port->hub = std::make_unique<Hub>();
      port->hub->ports.resize(static_cast<size_t>(model->hub_ports()));
    } else {
      port->hub.reset();
    }
    port->model = std::move(model);
    hub_pdo = hub->pdo;
  }
  // A hub that has not been enumerated yet has no PDO; the device is then found by the hub's first
  // relations query.
  if (hub_pdo) io::InvalidateDeviceRelations(hub_pdo, DeviceRelationType::kBusRelations);
  return true;
}

void Unplug(Controller* controller, const std::vector<int>& location) {
  std::vector<std::shared_ptr<DeviceModel>> models;
  DeviceObject* hub_pdo = nullptr;
  {
    std::lock_guard<std::mutex> lock(controller->mutex);
    Hub* hub = nullptr;
    Port* port = PortAt(controller, location, &hub);
    if (!port) return;
    TakeModels(port, &models);
    hub_pdo = hub->pdo;
  }
  // The models are told after the lock is released and the ports are already empty. Unplugging an
  // empty port finds no models and does nothing.
  for (auto& model : models) model->Disconnect();
  if (!models.empty() && hub_pdo) {
    io::InvalidateDeviceRelations(hub_pdo, DeviceRelationType::kBusRelations);
  }
}

// Null for a location that does not exist, and also for a plugged device until a relations query
// has made its PDO, or while its port is being cycled and the old PDO has dropped out.
DeviceObject* PortPdo(Controller* controller, const std::vector<int>& location) {
  std::lock_guard<std::mutex> lock(controller->mutex);
  Hub* hub = nullptr;
  Port* port = PortAt(controller, location, &hub);
  return port ? port->pdo : nullptr;
}

bool Plug(Controller* controller, int port, std::shared_ptr<DeviceModel> model) {
  return Plug(controller, std::vector<int>{port}, std::move(model));
}

void Unplug(Controller* controller, int port) { Unplug(controller, std::vector<int>{port}); }

DeviceObject* PortPdo(Controller* controller, int port) {
  return PortPdo(controller, std::vector<int>{port});
}

}  // namespace usbsim
}  // namespace ksim
