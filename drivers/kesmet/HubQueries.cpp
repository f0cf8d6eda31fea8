// What the hub filter asks of other drivers' device objects: the ids of a
// child (to tell hubs and to match a port), the hub's ports and what is
// connected to them, and a child's capabilities.

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/kesmet/HubFilter.h"
#include "drivers/kesmet/Kesmet.h"
#include "drivers/kesmet/PdoStub.h"
#include "drivers/kesmet/Text.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/Strings.h"

using namespace ksim;

namespace kesmet {
namespace {

// Sends synchronous requests to other drivers' device stacks and reads the raw bytes that come
// back. Questions to the hub pass through HubRequest, with ConnectionRequest putting the port
// number in front; the port search, the speed query and the device count build on these. Questions
// to a child are PnP requests built in place. Both kinds end in SendAndWait, because the event and
// the status block lie on the asking function's stack and must outlive the request.
constexpr uint32_t kGetNodeInformation = 0x220408;
constexpr uint32_t kGetNodeConnectionInformation = 0x22040C;
constexpr uint32_t kGetNodeConnectionInformationEx = 0x220448;
constexpr uint32_t kHubAnswerBytes = 1024;
constexpr uint32_t kHighestHubPort = 128;
constexpr int32_t kHubIdQueryMs = 50;
// The answer is packed: index 4, device descriptor 18, configuration 1, low speed 1, hub flag 1,
// address 2 and open pipes 4 bytes add up to 31.
constexpr size_t kConnectionStatusOffset = 31;
// In the extended answer: after the index, the device descriptor and the
// configuration value.
constexpr size_t kSpeedOffset = 23;
constexpr size_t kDescriptorOffset = 4;
constexpr size_t kFormattedIdCharacters = 64;
constexpr Wchar kVirtualHubDriver[] = u"\\Driver\\nodrak";

uint16_t Word(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
// Copies byte by byte because offsets such as 31 are not aligned for a 32-bit read.
uint32_t Dword(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, sizeof(value));
  return value;
}

// Sends a request made for `device` and waits for it; `timeout_ms` -1: no
// limit; a request still running after its time is cancelled and waited for.
NtStatus SendAndWait(DeviceObject* device, Irp* irp, Event* done, IoStatusBlock* iosb,
                     int32_t timeout_ms) {
  NtStatus result = io::CallDriver(device, irp);
  // A request finished at once needs no wait; its result goes into the status block too, so both
  // paths leave it there.
  if (result != status::kPending) return iosb->status = result, result;
  // A negative time is relative and counts units of 100 ns: 50 ms becomes -500000.
  int64_t relative = -int64_t{timeout_ms} * 10000;
  if (ke::WaitForSingleObject(done, WaitReason::kExecutive, ProcessorMode::kKernel, false,
                              timeout_ms < 0 ? nullptr : &relative) == status::kTimeout) {
    io::CancelIrp(irp);
    // Cancelling only asks for an early end. Until the request completes it still refers to the
    // caller's event and status block, so this second wait has no limit. The request may even have
    // succeeded meanwhile, which is why the status block decides the result.
    ke::WaitForSingleObject(done, WaitReason::kExecutive, ProcessorMode::kKernel, false, nullptr);
  }
  return iosb->status;
}

}  // namespace

bool CHubFilterDevice::HubRequest(uint32_t code, uint8_t* buffer) {
  // The request enters at the top of the hub's stack; the reference keeps that device object alive
  // until the answer is in.
  DeviceObject* top = io::GetAttachedDeviceReference(m_HubPdo);
  Event done;
  ke::InitializeEvent(&done, EventType::kNotification, false);
  IoStatusBlock iosb{};
  // One buffer serves as input and output, so `buffer` must hold kHubAnswerBytes and its input is
  // overwritten.
  Irp* irp = io::BuildDeviceIoControlRequest(code, top, buffer, kHubAnswerBytes, buffer,
                                             kHubAnswerBytes, false, &done, &iosb);
  bool answered = irp && NtSuccess(SendAndWait(top, irp, &done, &iosb, -1));
  ob::DereferenceObject(top);
  return answered;
}

bool IsVirtualHubDevice(DeviceObject* device) {
  DriverObject* driver = device ? device->driver_object : nullptr;
  if (!driver || !driver->driver_name.buffer) return false;
  // The name's length is in bytes. Comparing it with the prefix first keeps SameText within the
  // name, which need not end in a null.
  size_t length = driver->driver_name.length / sizeof(Wchar);
  size_t prefix = TextLength(kVirtualHubDriver, 64);
  return length >= prefix && SameText(driver->driver_name.buffer, kVirtualHubDriver, prefix);
}

bool HardwareIdsNameHub(const Wchar* ids) {
  // An id list is a run of null-terminated strings closed by an empty one, so the step is the text
  // length plus its null. A null list gives false.
  for (const Wchar* id = ids; id && *id; id += TextLength(id, 4096) + 1) {
    if (ContainsUpper(id, u"ROOT_HUB") || ContainsUpper(id, u"ROOT_HUB20")) return true;
  }
  for (const Wchar* id = ids; id && *id; id += TextLength(id, 4096) + 1) {
    if (ContainsUpper(id, u"HUB")) return true;
  }
  return false;
}

bool CompatibleIdsNameHub(const Wchar* ids) {
  for (const Wchar* id = ids; id && *id; id += TextLength(id, 4096) + 1) {
    // 09 is the USB class code of hubs; the last test also accepts it further inside an id.
    if (SameText(id, u"USB\\CLASS_09", 13) || ContainsUpper(id, u"HUB") ||
        ContainsUpper(id, u"\\CLASS_09")) {
      return true;
    }
  }
  return false;
}

// Returns the id list or null. The list is pool memory that belongs to the caller, who frees it
// with ex::FreePool.
Wchar* QueryId(DeviceObject* device, uint32_t id_type, int32_t timeout_ms) {
  DeviceObject* top = io::GetAttachedDeviceReference(device);
  Event done;
  ke::InitializeEvent(&done, EventType::kNotification, false);
  IoStatusBlock iosb{};
  Irp* irp = io::BuildSynchronousFsdRequest(MajorFunction::kPnp, top, nullptr, 0, nullptr, &done, &iosb);
  Wchar* ids = nullptr;
  if (irp) {
    // A PnP request has to start as not supported, so that a stack in which no driver handles it
    // reports failure.
    irp->io_status.status = status::kNotSupported;
    IoStackLocation* next = io::GetNextIrpStackLocation(irp);
    next->minor_function = PnpMinor::kQueryId;
    next->parameters.query_id.id_type = id_type;
    if (NtSuccess(SendAndWait(top, irp, &done, &iosb, timeout_ms))) {
      ids = reinterpret_cast<Wchar*>(iosb.information);
    }
  }
  ob::DereferenceObject(top);
  return ids;
}

// A child that fails to answer within the time limit counts as no hub; the compatible ids can add
// a match but never undo one.
bool ChildIsHub(DeviceObject* child) {
  if (IsVirtualHubDevice(child)) return false;
  bool hub = false;
  if (Wchar* ids = QueryId(child, BusQueryId::kHardwareIds, kHubIdQueryMs)) {
    hub = HardwareIdsNameHub(ids);
    ex::FreePool(ids);
  }
  if (Wchar* ids = QueryId(child, BusQueryId::kCompatibleIds, kHubIdQueryMs)) {
    hub = hub || CompatibleIdsNameHub(ids);
    ex::FreePool(ids);
  }
  return hub;
}

bool CHubFilterDevice::ConnectionRequest(uint32_t code, uint32_t port, uint8_t* answer) {
  // Clearing first removes the previous port's answer when a loop reuses the buffer.
  memset(answer, 0, kHubAnswerBytes);
  memcpy(answer, &port, sizeof(port));
  return HubRequest(code, answer);
}

bool CHubFilterDevice::NodeConnection(uint32_t port, uint8_t* answer) {
  return ConnectionRequest(kGetNodeConnectionInformation, port, answer);
}

bool CHubFilterDevice::PortSpeed(uint32_t port, uint8_t* speed) {
  auto* answer = static_cast<uint8_t*>(PoolAlloc(PoolType::kNonPaged, kHubAnswerBytes, kQueryTag));
  if (!answer) return false;
  const bool answered = ConnectionRequest(kGetNodeConnectionInformationEx, port, answer);
  // On failure `*speed` keeps the caller's value.
  if (answered) *speed = answer[kSpeedOffset];
  ex::FreePoolWithTag(answer, kQueryTag);
  return answered;
}

// Finds the port by comparing vendor, product and revision with the child's first hardware id; 0
// means not found. Identical devices are told apart by skipping ports that already have a child
// filter: with twins on ports 2 and 5 and a filter for port 2, the result is 5.
uint32_t CHubFilterDevice::GetUsbDeviceAddressFromHub(DeviceObject* child, bool lock) {
  Wchar* ids = QueryId(child, BusQueryId::kHardwareIds, kHubIdQueryMs);
  if (!ids) return 0;
  auto* answer = static_cast<uint8_t*>(PoolAlloc(PoolType::kNonPaged, kHubAnswerBytes, kQueryTag));
  uint32_t found = 0;
  for (uint32_t port = 1; answer && ids[0] && port <= kHighestHubPort && !found; ++port) {
    // The first port the hub refuses ends the search, so 128 is just an upper bound.
    if (!NodeConnection(port, answer)) break;
    if (Dword(answer + kConnectionStatusOffset) == 0) continue;
    const uint8_t* descriptor = answer + kDescriptorOffset;
    Wchar formatted[kFormattedIdCharacters] = {};
    // Descriptor bytes 8, 10 and 12 hold vendor, product and revision, for example
    // USB\VID_1234&PID_5678&REV_0100. Comparing over this length ignores whatever follows in the
    // id.
    rtl::StringCchPrintf(formatted, kFormattedIdCharacters, u"USB\\VID_%04x&PID_%04x&REV_%04x",
                         Word(descriptor + 8), Word(descriptor + 10), Word(descriptor + 12));
    if (!SameText(formatted, ids, TextLength(formatted, kFormattedIdCharacters))) continue;
    // FindDevice returns a counted reference, which is dropped at once because just its existence
    // matters.
    if (CPdoStubExtension* holder = FindDevice(port, lock)) {
      holder->Release();
      DebugLog(this, 3, "GetUsbDeviceAddressFromHub - HdId - %S already exist", formatted);
      continue;
    }
    found = port;
  }
  if (answer) ex::FreePoolWithTag(answer, kQueryTag);
  ex::FreePool(ids);
  return found;
}

uint32_t CHubFilterDevice::GetUsbDeviceAddress(DeviceObject* child) {
  DeviceCapabilities capabilities{};
  capabilities.size = sizeof(capabilities);
  capabilities.version = 1;
  // All ones means unknown. The value survives if no driver fills it in, so the request's status
  // need not be checked.
  capabilities.address = 0xFFFFFFFF;
  capabilities.ui_number = 0xFFFFFFFF;
  Event done;
  ke::InitializeEvent(&done, EventType::kNotification, false);
  IoStatusBlock iosb{};
  Irp* irp = io::BuildSynchronousFsdRequest(MajorFunction::kPnp, child, nullptr, 0, nullptr, &done, &iosb);
  if (!irp) return 0xFFFFFFFF;
  irp->io_status.status = status::kNotSupported;
  IoStackLocation* next = io::GetNextIrpStackLocation(irp);
  next->minor_function = PnpMinor::kQueryCapabilities;
  next->parameters.device_capabilities.capabilities = &capabilities;
  SendAndWait(child, irp, &done, &iosb, -1);
  return capabilities.address;
}

uint32_t CHubFilterDevice::GetCountUsbDevs() {
  auto* answer = static_cast<uint8_t*>(PoolAlloc(PoolType::kNonPaged, kHubAnswerBytes, kQueryTag));
  if (!answer) return 0;
  memset(answer, 0, kHubAnswerBytes);
  uint32_t connected = 0;
  if (HubRequest(kGetNodeInformation, answer)) {
    // The port count follows the 4-byte node type and two descriptor bytes. It is saved before the
    // loop because NodeConnection overwrites the buffer.
    uint32_t ports = answer[6];
    for (uint32_t port = 1; port <= ports; ++port) {
      if (!NodeConnection(port, answer)) break;
      if (Dword(answer + kConnectionStatusOffset) != 0) ++connected;
    }
  }
  ex::FreePoolWithTag(answer, kQueryTag);
  return connected;
}

}  // namespace kesmet
