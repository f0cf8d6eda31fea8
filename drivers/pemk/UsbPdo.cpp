// A virtual USB device's device object: creation, the fetch of its ids
// from the service, plug and play, power, and the requests it answers
// itself; everything else goes to its bridge.

#include "drivers/pemk/UsbPdo.h"

#include <cstring>

#include "drivers/common/Security.h"
#include "drivers/pemk/BusInterface.h"
#include "drivers/pemk/CompletionPool.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/StorageFilter.h"
#include "drivers/pemk/StubDevice.h"
#include "drivers/pemk/UsbDevToTcp.h"
#include "drivers/pemk/VirtualHcd.h"
#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Strings.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Work.h"

using namespace ksim;

namespace pemk {
namespace {

// GUID_DEVINTERFACE_USB_DEVICE.
constexpr Guid kUsbDeviceInterface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr char16_t kSmartCardClass[] = u"{50dd5230-ba8a-11d1-bf5d-0000f805f530}";
constexpr char16_t kNoAutoCompleteClass[] = u"{57e68e91-05a7-11d4-ade7-005004769436}";

// US English. The constructor makes it the locale in which InitConstParam asks for the texts, and
// DispatchPnp serves the stored texts only to requests that name it.
constexpr uint32_t kEnglishLocale = 1033;
constexpr uint32_t kPowerSystemWorking = 1;
constexpr int32_t kMaxDeviceNames = 100;
constexpr int32_t kDuplicateWaitMs = 1000;
constexpr int32_t kDuplicateSettleMs = 5000;
constexpr int32_t kAnswerWaitStepMs = 100;
constexpr uint32_t kClassGuidBufferBytes = 1024;

// URB header (64-bit layout) and the transfer functions whose length is
// cleared when the device is gone.
constexpr uint32_t kUrbFunctionOffset = 2;
constexpr uint32_t kUrbStatusOffset = 4;
constexpr uint32_t kUrbTransferLengthOffset = 36;
constexpr uint16_t kUrbBulkOrInterrupt = 9;
constexpr uint16_t kUrbIsochronous = 10;
constexpr uint32_t kUsbdBulkGone = 0xC0000011;
constexpr uint32_t kUsbdIsochGone = 0xC0000B00;
constexpr uint32_t kUsbdDeviceGone = 0x80000300;
constexpr uint32_t kUsbdCancelled = 0xC0010000;

// URB layouts differ by function, so SetIrpStatus zeroes the length only for the functions listed
// here; for the rest those four bytes stay as the caller wrote them.
bool ClearsTransferLength(uint16_t function) {
  return function == 8 || function == 9 || function == 10 || (function >= 23 && function <= 28) ||
         function == 31 || function == 32;
}

uint32_t WideChars(const Wchar* text) {
  uint32_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Size in bytes of a string list ended by an empty string, final zero included. For "AB" and "C"
// the loop adds 3 * 2 and 2 * 2 bytes, and the closing zero makes 12. An empty list gives 2.
uint32_t MultiStringBytes(const Wchar* text) {
  uint32_t bytes = 0;
  while (*text) {
    uint32_t n = WideChars(text) + 1;
    bytes += n * sizeof(Wchar);
    text += n;
  }
  return bytes + sizeof(Wchar);
}

// n + 4 zeroed bytes of nonpaged pool with `bytes` copied in.
Wchar* CopyToNonPagedMemory(const void* bytes, uint32_t n) {
  // The four extra zero bytes end the copy with two wide zeros even when the n bytes copied in
  // carry no terminator. The caller owns the block.
  auto* copy = static_cast<Wchar*>(PoolAlloc(PoolType::kNonPaged, n + 4, kIdCopyTag));
  if (!copy) return nullptr;
  memset(copy, 0, n + 4);
  memcpy(copy, bytes, n);
  return copy;
}

// Takes ownership of text, which must come from pool, and frees what the field held. A null text
// also sets Bytes to 0, so a failed copy leaves an empty field instead of a size without a buffer.
void Replace(PDO_STRING* field, Wchar* text, uint32_t bytes) {
  if (field->Text) ex::FreePool(field->Text);
  field->Text = text;
  field->Bytes = text ? bytes : 0;
}

// The loop stops at the first difference or at the end of a, so the last comparison is what
// rejects a prefix: "ab" against "abc" ends on 0 against 'c'.
bool SameWide(const Wchar* a, const Wchar* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Folds ASCII letters only; other characters must match exactly.
Wchar Lower(Wchar c) { return c >= u'A' && c <= u'Z' ? static_cast<Wchar>(c + 32) : c; }

bool SameWideIgnoringCase(const Wchar* a, const Wchar* b) {
  while (*a && Lower(*a) == Lower(*b)) ++a, ++b;
  return Lower(*a) == Lower(*b);
}

// Two empty fields are equal by their size of 0 alone; their Text pointers may be null and must
// not be followed.
bool SameString(const PDO_STRING& a, const PDO_STRING& b) {
  if (a.Bytes != b.Bytes) return false;
  return a.Bytes == 0 || SameWideIgnoringCase(a.Text, b.Text);
}

}  // namespace

// Leaves the object without a device object, owner or bridge; CreateDevice, SetOwner and
// StartIdFetch supply them.
CUsbPdo::CUsbPdo()
    : m_pDacl(nullptr),
      m_SystemPowerState(kPowerSystemWorking),
      m_pOwner(nullptr),
      m_pAttributedDevice(nullptr),
      m_pTcp(nullptr),
      m_bPresent(0),
      m_bReported(0),
      m_Identity{0, 0, 0},
      m_bSmartCard(0),
      m_bNoAutoComplete(0),
      m_Port(0),
      m_Description{nullptr, 0},
      m_Location{nullptr, 0},
      m_Locale(kEnglishLocale),
      m_DeviceId{nullptr, 0},
      m_HardwareIds{nullptr, 0},
      m_CompatibleIds{nullptr, 0},
      m_InstanceId{nullptr, 0},
      m_InterfaceLink{0, 0, nullptr},
      m_pRemovalEvent(nullptr),
      m_pTopFilter(nullptr) {
  memset(&m_SecurityDescriptor, 0, sizeof(m_SecurityDescriptor));
  m_State = m_PrevState = NotStarted;
}

// Does not touch the device object or the bridge: PnpRemoveDevice or DeleteUnstarted gives those
// up before dropping the device object's reference.
CUsbPdo::~CUsbPdo() {
  for (PDO_STRING* field : {&m_Description, &m_Location, &m_DeviceId, &m_HardwareIds,
                            &m_CompatibleIds, &m_InstanceId}) {
    Replace(field, nullptr, 0);
  }
  if (m_pDacl) ex::FreePool(m_pDacl);
  ClearLinks();
  if (m_pTopFilter) m_pTopFilter->Release();
  if (m_InterfaceLink.buffer) rtl::FreeUnicodeString(&m_InterfaceLink);
}

NtStatus CUsbPdo::CreateDevice(const VIRTUAL_DEVICE_ADD* record) {
  NtStatus result = status::kUnsuccessful;
  DeviceObject* device = nullptr;
  // Tries USBPDO-0 up to USBPDO-99 and keeps the first that works. Any kind of failure moves on to
  // the next number, so the status returned after the loop is that of the last attempt.
  for (int32_t n = 0; n < kMaxDeviceNames; ++n) {
    Wchar text[32] = {};
    rtl::StringCchPrintf(text, 32, u"\\Device\\USBPDO-%lu", static_cast<uint32_t>(n));
    UnicodeString name = MakeUnicodeString(text);
    result = io::CreateDevice(Globals().driver, sizeof(void*), &name, DeviceType::kUnknown,
                              DeviceCharacteristics::kSecureOpen, false, &device);
    if (NtSuccess(result)) break;
  }
  if (!NtSuccess(result)) {
    DebugLog(this, 1, "Did not create to PDO");
    return result;
  }
  SetDeviceObjectOwner(device, this);
  AddRef();  // the device object's reference
  m_pDeviceObject = device;
  m_bPresent = 1;
  m_SystemPowerState = kPowerSystemWorking;
  device->flags |= DeviceFlags::kPowerPagable;
  // The I/O manager refuses opens while this flag is set, and a driver has to clear it for devices
  // it creates outside its AddDevice routine. The owner pointer and m_bPresent are already filled
  // in by now.
  device->flags &= ~DeviceFlags::kDeviceInitializing;
  m_pAttributedDevice = device;
  device->stack_size++;
  m_Identity = *record;
  return status::kSuccess;
}

void CUsbPdo::SetOwner(CVirtualHcd* owner) { m_pOwner = owner; }

// The lock and the reference taken here belong to the work item, and IoWorkItmInit gives both back
// at its end, so removal waits for the fetch and the object outlives it. m_pTcp is set before
// queueing because InitConstParam gives up without it.
void CUsbPdo::StartIdFetch(CUsbDevToTcp* bridge, WORK_ITEM_RECORD* work) {
  m_pTcp = bridge;
  bridge->SetDevice(this);
  m_IoLock.Acquire();
  work->routine = &CUsbPdo::IoWorkItmInit;
  AddWorkItemParam(work, this);
  AddRef();  // held by the work item
  io::QueueWorkItem(work->item, &WorkItemRoutine, WorkQueueType::kDelayed, work);
}

// IoWorkItmInit raises m_bReported after the id fetch and the wait for twins, so until then a
// present device stays out of the hub's list.
bool CUsbPdo::IsInHubRelations() const {
  return m_bPresent && m_bReported && m_pDeviceObject;
}

bool CUsbPdo::HasIdentity(const VIRTUAL_DEVICE_ADD& record) const {
  return m_Identity.Address == record.Address && m_Identity.Port == record.Port &&
         m_Identity.UsbPort == record.UsbPort;
}

// An exact match, case included, unlike IsTwinOf. While either id is missing, nothing matches.
bool CUsbPdo::HasInstanceIdOf(const Wchar* hardware_ids, const Wchar* instance_id) const {
  return m_HardwareIds.Text && m_InstanceId.Text && SameWide(m_HardwareIds.Text, hardware_ids) &&
         SameWide(m_InstanceId.Text, instance_id);
}

// All four ids have to agree, ignoring ASCII case. A device without an instance id yet has no
// twin, and an object is never its own.
bool CUsbPdo::IsTwinOf(const CUsbPdo& other) const {
  return m_InstanceId.Text && &other != this && SameString(other.m_InstanceId, m_InstanceId) &&
         SameString(other.m_CompatibleIds, m_CompatibleIds) &&
         SameString(other.m_HardwareIds, m_HardwareIds) && SameString(other.m_DeviceId, m_DeviceId);
}

// Points this object at a device object it did not create, without taking a reference. Passing
// null undoes that and marks the device absent.
void CUsbPdo::StandForHubStub(DeviceObject* device) {
  m_pDeviceObject = device;
  m_bPresent = device != nullptr;
}

// m_IoLock is taken first and released last, so it covers the whole time m_RequestLock is held;
// removal waits on m_IoLock before it deletes the device object.
void CUsbPdo::BeginRequest() {
  m_IoLock.Acquire();
  m_RequestLock.Acquire();
}

void CUsbPdo::EndRequest() {
  m_RequestLock.Release();
  m_IoLock.Release();
}

// Worker half of StartIdFetch. When InitConstParam fails, or the device was reported already, the
// reporting part is skipped and just the lock and the reference are given back.
void CUsbPdo::IoWorkItmInit(DeviceObject*, WORK_ITEM_RECORD* record) {
  auto* self = static_cast<CUsbPdo*>(record->param);
  if (NtSuccess(self->InitConstParam()) && self->m_bReported == 0) {
    bool waited = false;
    // Plug and play needs ids to be unique on a bus, so the device stays unreported while another
    // with the same ids exists. A twin found by two checks and gone at the third costs 2 * 1000 +
    // 5000 = 7000 ms. Once m_bPresent is cleared, the loop ends at its next test.
    while (self->m_bPresent) {
      CUsbPdo* twin = self->m_pOwner->FindDoublePdo(self);
      if (!twin) break;
      // Only the twin's existence matters, so its reference goes back before the sleep and does
      // not delay its deletion.
      twin->Release();
      DebugLog(self, 1, "IoWorkItmInit FindDoublePdo");
      waited = true;
      DelayMs(kDuplicateWaitMs);
    }
    if (waited && self->m_bPresent) {
      DebugLog(self, 1, "IoWorkItmInit FindDoublePdo true - it need to wait 5 sec");
      DelayMs(kDuplicateSettleMs);
    }
    CStubDevice* hub = self->m_pOwner->HubStub();
    if (hub && self->m_bPresent) {
      // Set before the timer call, because IsInHubRelations tests it when the hub's list is built.
      self->m_bReported = 1;
      hub->SetDeviceRelationsTimer();
    }
  }
  // The lock goes before the reference: Release may free the object, and the lock lives inside it.
  self->m_IoLock.Release();
  self->Release();
}

// Sends one request through the bridge and blocks for the answer. False means it was not sent, as
// the device is absent or the bridge is not working. True does not promise an answer: the wait
// also ends when m_bPresent drops, and is skipped when GetIrpToRing3 returns false. InitConstParam
// therefore looks at the information field, which it zeroes beforehand.
bool CUsbPdo::SendDate(IRP_NUMBER* record) {
  // The same record serves several queries in turn; a signal left from the previous answer would
  // end the next wait at once.
  ke::ClearEvent(&record->Done);
  CUsbDevToTcp* bridge = m_pTcp;
  if (!m_bPresent || !bridge->IsWorking()) return false;
  bridge->Renumber(record);
  m_IoLock.Acquire();
  record->Waited = 1;
  if (bridge->GetIrpToRing3(record)) {
    // A negative timeout is relative and counts 100 ns units, so -100 * 10000 is 100 ms. The short
    // step lets the loop look at m_bPresent again, so a service that never answers cannot hold up
    // removal, which waits on m_IoLock.
    int64_t step = -kAnswerWaitStepMs * 10000LL;
    while (m_bPresent && ke::WaitForSingleObject(&record->Done, WaitReason::kExecutive,
                                                 ProcessorMode::kKernel, false,
                                                 &step) != status::kSuccess) {
    }
  }
  m_IoLock.Release();
  return true;
}

// Fetches the ids and texts with six plug and play queries over one reused IRP and record. Only a
// failed setup returns an error. If a query cannot be sent, the loop stops, the fields not reached
// stay as they were, and the result is still success.
NtStatus CUsbPdo::InitConstParam() {
  Irp* irp = io::AllocateIrp(2, false);
  CUsbDevToTcp* bridge = m_pTcp;
  if (!irp || !bridge) {
    DebugLog(this, 1, "newIrp == %d || pTcp == %d", irp != nullptr, bridge != nullptr);
    if (irp) io::FreeIrp(irp);
    return status::kInsufficientResources;
  }
  // Held for the whole exchange; every exit below has to release it and free the IRP.
  bridge->AcquireBusy();
  DebugLog(this, 1, "m_poolToTcpRead.WaitReady");
  bridge->WaitForPools();
  if (!bridge->IsWorking()) {
    DebugLog(this, 1, "pTcp->m_bWork false");
    bridge->ReleaseBusy();
    io::FreeIrp(irp);
    return status::kInsufficientResources;
  }
  IRP_NUMBER* record = bridge->NewIrpNumber(irp);
  if (!record) {
    bridge->ReleaseBusy();
    io::FreeIrp(irp);
    return status::kInsufficientResources;
  }
  // A newly allocated IRP has no current stack location. This makes the first one current, so the
  // loop can fill it in.
  io::SetNextIrpStackLocation(irp);
  struct Query {
    const char* name;
    uint8_t minor;
    uint32_t type;
  };
  // The order matters: the hardware ids must be stored before the instance id arrives, because
  // CreateUnicInstanceID is given both.
  static const Query kQueries[] = {
      {"BusQueryDeviceID", PnpMinor::kQueryId, BusQueryId::kDeviceId},
      {"BusQueryHardwareIDs", PnpMinor::kQueryId, BusQueryId::kHardwareIds},
      {"BusQueryCompatibleIDs", PnpMinor::kQueryId, BusQueryId::kCompatibleIds},
      {"PnpBusQueryInstanceID", PnpMinor::kQueryId, BusQueryId::kInstanceId},
      {"DeviceTextDescription", PnpMinor::kQueryDeviceText, DeviceTextType::kDescription},
      {"DeviceTextLocationInformation", PnpMinor::kQueryDeviceText,
       DeviceTextType::kLocationInformation},
  };
  for (const Query& query : kQueries) {
    IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
    // The stack location is shared by all the queries, so the previous one's parameters are wiped
    // first.
    memset(stack, 0, sizeof(*stack));
    stack->major_function = MajorFunction::kPnp;
    stack->minor_function = query.minor;
    stack->device_object = m_pDeviceObject;
    if (query.minor == PnpMinor::kQueryId) {
      stack->parameters.query_id.id_type = query.type;
    } else {
      stack->parameters.query_device_text.device_text_type = query.type;
      stack->parameters.query_device_text.locale_id = m_Locale;
    }
    irp->io_status.status = status::kSuccess;
    irp->io_status.information = 0;
    if (!SendDate(record)) {
      DebugLog(this, 1, "error %s", query.name);
      break;
    }
    auto* answer = reinterpret_cast<Wchar*>(irp->io_status.information);
    // An unanswered query leaves its field alone, and the next one is still tried.
    if (!answer) continue;
    if (query.minor == PnpMinor::kQueryDeviceText) {
      // The text fields keep the answer buffer itself, hence the continue that bypasses the free
      // at the end of the loop. The ids are copied instead, and their answers are freed there.
      Replace(query.type == DeviceTextType::kDescription ? &m_Description : &m_Location, answer,
              (WideChars(answer) + 1) * sizeof(Wchar));
      continue;
    }
    switch (query.type) {
      case BusQueryId::kDeviceId: {
        uint32_t bytes = WideChars(answer) * sizeof(Wchar) + 4;
        Replace(&m_DeviceId, CopyToNonPagedMemory(answer, bytes), bytes);
        break;
      }
      case BusQueryId::kHardwareIds:
      case BusQueryId::kCompatibleIds: {
        uint32_t bytes = MultiStringBytes(answer);
        Replace(query.type == BusQueryId::kHardwareIds ? &m_HardwareIds : &m_CompatibleIds,
                CopyToNonPagedMemory(answer, bytes), bytes);
        break;
      }
      default: {
        uint32_t bytes = (WideChars(answer) + 1) * sizeof(Wchar);
        Wchar* copy = CopyToNonPagedMemory(answer, bytes);
        Wchar* unique = nullptr;
        if (copy) {
          static const Wchar kNone[] = u"";
          // The size goes in by address so that the stored Bytes can follow the returned string.
          // That string must be a block of its own, since copy is freed right after.
          unique = m_pOwner->CreateUnicInstanceID(m_HardwareIds.Text ? m_HardwareIds.Text : kNone,
                                                  copy, &bytes);
          ex::FreePool(copy);
        }
        Replace(&m_InstanceId, unique, bytes);
        break;
      }
    }
    ex::FreePool(answer);
  }
  bridge->ReleaseIrpNumber(record);  // the writer may still hold its own
  io::FreeIrp(irp);
  DebugLog(this, 1, "Init const is finished");
  bridge->ReleaseBusy();
  return status::kSuccess;
}

NtStatus CUsbPdo::DispatchCreate(DeviceObject*, Irp* irp) {
  return CompleteOpenOrClose(m_IoLock, irp, irp->io_status.status);
}

NtStatus CUsbPdo::DispatchClose(DeviceObject* device, Irp* irp) {
  return DispatchCreate(device, irp);
}

NtStatus CUsbPdo::DispatchDefault(DeviceObject*, Irp* irp) {
  // Held until the completion is done, so that removal, which waits on this lock, cannot delete
  // the device object in between.
  m_IoLock.Acquire();
  SetIrpStatus(irp, status::kCancelled, kUsbdCancelled);
  DebugLog(this, 1, "No tcp %s", "request");
  NtStatus result = CompleteIrp(irp, status::kNotSupported);
  m_IoLock.Release();
  return result;
}

// Prepares a request for failure but leaves completing it to the caller. The result says whether
// it is a URB submission, and is true even when the URB pointer is null; DispatchDefaultTcp uses
// it to choose how to complete.
bool CUsbPdo::SetIrpStatus(Irp* irp, NtStatus status, uint32_t usbd_status) {
  io::SetCancelRoutine(irp, nullptr);
  irp->io_status.status = status;
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  if (stack->major_function != MajorFunction::kInternalDeviceControl ||
      stack->parameters.device_io_control.io_control_code != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    return false;
  }
  auto* urb = static_cast<uint8_t*>(stack->parameters.others.argument1);
  if (!urb) return true;
  uint16_t function;
  memcpy(&function, urb + kUrbFunctionOffset, 2);
  // Two transfer kinds get fixed codes whatever the caller passed. Function 9 yields 0xC0000011,
  // while function 8 gets usbd_status, which is 0x80000300 when DispatchDefaultTcp calls.
  uint32_t usbd = function == kUrbBulkOrInterrupt ? kUsbdBulkGone
                  : function == kUrbIsochronous   ? kUsbdIsochGone
                                                  : usbd_status;
  memcpy(urb + kUrbStatusOffset, &usbd, 4);
  if (ClearsTransferLength(function)) memset(urb + kUrbTransferLengthOffset, 0, 4);
  return true;
}

// Forwards a request only while the system is in its working state, the device is present and a
// bridge exists; otherwise the request fails here. m_pTcp is read once into a local because
// PnpRemoveDevice clears the member.
NtStatus CUsbPdo::DispatchDefaultTcp(DeviceObject*, Irp* irp) {
  CUsbDevToTcp* bridge = m_pTcp;
  if (m_SystemPowerState == kPowerSystemWorking && m_bPresent && bridge) {
    bridge->AcquireBusy();
    NtStatus result = bridge->OutIrpToTcp(this, irp);
    bridge->ReleaseBusy();
    return result;
  }
  // SetIrpStatus stands first so that the statuses are written even without a bridge or pool. URB
  // submissions then finish through the completion pool; other requests are completed directly in
  // the caller's context.
  if (SetIrpStatus(irp, status::kNoSuchDevice, kUsbdDeviceGone) && bridge &&
      Globals().completion_pool) {
    io::MarkIrpPending(irp);
    BeginRequest();
    IRP_NUMBER* record = bridge->NewIrpNumber(irp);
    if (record) {
      DebugLog(this, 1, "CancelRoutine - %d", record->Number);
      // After Post the IRP and the record belong to the pool and must not be touched here. The
      // locks from BeginRequest stay held on this path; only the path without a record releases
      // them itself.
      Globals().completion_pool->Post(record);
      return status::kPending;
    }
    EndRequest();
    return CompleteIrp(irp, status::kNoSuchDevice);
  }
  DebugLog(this, 1, "DispatchDefaultTcp not present - %s", "request");
  return CompleteIrp(irp, status::kNoSuchDevice);
}

// Sorts the codes three ways: transfers and port control go to the service, questions about the
// controller, hub and bus are answered from the owner, and codes not listed are refused by
// DispatchDefault.
NtStatus CUsbPdo::DispatchIntrenalDevCtrl(DeviceObject* device, Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  switch (stack->parameters.device_io_control.io_control_code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
    case IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS:
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
      return DispatchDefaultTcp(device, irp);
    case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME:
      return GetControllerName(irp);
    case IOCTL_INTERNAL_USB_GET_HUB_NAME:
      return GetHubName(irp);
    case IOCTL_INTERNAL_USB_GET_BUS_INFO: {
      m_IoLock.Acquire();
      auto** out = static_cast<DeviceObject**>(stack->parameters.others.argument1);
      if (out) *out = m_pOwner->PhysicalDevice();
      NtStatus result = CompleteIrp(irp, status::kSuccess);
      m_IoLock.Release();
      return result;
    }
    default:
      if (m_pTcp) DebugLog(this, 1, "Not supported - %s", "request");
      return DispatchDefault(device, irp);
  }
}

// Writes a 4-byte total size, then the name. Ten characters give 4 + 20 + 2 = 26. A 16-byte buffer
// takes (16 - 4) / 2 = 6 characters and no terminator; a 26-byte one takes 11 positions, the last
// a zero. The size is the full one either way, so a caller can retry with a larger buffer.
NtStatus CUsbPdo::GetControllerName(Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  auto* out = static_cast<uint8_t*>(stack->parameters.others.argument1);
  auto length = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack->parameters.others.argument2));
  const UnicodeString& name = m_pOwner->ControllerName();
  uint32_t characters = name.length / sizeof(Wchar);
  uint32_t actual = 2 * characters + 6;
  if (out) {
    memcpy(out, &actual, 4);
    if (length > 6) {
      uint32_t n = (length - 4) / 2 < actual ? (length - 4) / 2 : actual;
      auto* text = reinterpret_cast<Wchar*>(out + 4);
      for (uint32_t i = 0; i < n; ++i) text[i] = i < characters ? name.buffer[i] : 0;
    }
  }
  return CompleteIrp(irp, status::kSuccess);
}

// Same layout as GetControllerName, but in the system buffer, so the byte count given to
// CompleteIrp matters. With a ten-character name a 40-byte buffer reports 26 bytes, and a 16-byte
// one reports 16 with the name cut short. Without a hub stub the name is empty and the size is 6.
NtStatus CUsbPdo::GetHubName(Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  uint32_t length = stack->parameters.device_io_control.output_buffer_length;
  auto* out = static_cast<uint8_t*>(irp->system_buffer);
  CStubDevice* hub = m_pOwner->HubStub();
  UnicodeString name = hub ? hub->m_InterfaceLink : UnicodeString{0, 0, nullptr};
  uint32_t characters = name.buffer ? name.length / sizeof(Wchar) : 0;
  uint32_t actual = 2 * characters + 6;
  if (!out) return CompleteIrp(irp, status::kSuccess, 0);
  memcpy(out, &actual, 4);
  // There is no room for even one character after the size, so only the size is returned.
  if (length < 7) return CompleteIrp(irp, status::kSuccess, 4);
  uint32_t n = (length - 4) / 2;
  auto* text = reinterpret_cast<Wchar*>(out + 4);
  for (uint32_t i = 0; i < n && i < characters; ++i) text[i] = name.buffer[i];
  if (characters < n) text[characters] = 0;
  return CompleteIrp(irp, status::kSuccess, length < actual ? length : actual);
}

NtStatus CUsbPdo::DispatchPower(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  bool system = stack->parameters.power.type == PowerStateType::kSystem;
  if (stack->minor_function == PowerMinor::kSetPower) {
    if (!system) {
      po::SetPowerState(m_pDeviceObject, PowerStateType::kDevice, stack->parameters.power.state);
    } else if (m_SystemPowerState == kPowerSystemWorking) {
      m_SystemPowerState = stack->parameters.power.state;
    }
    irp->io_status.status = status::kSuccess;
  } else if (stack->minor_function == PowerMinor::kQueryPower) {
    if (system) m_SystemPowerState = stack->parameters.power.state;
    irp->io_status.status = status::kSuccess;
  }
  // The next power request is let through and the status copied before completion, because the IRP
  // may be gone once CompleteRequest has run.
  po::StartNextPowerIrp(irp);
  NtStatus result = irp->io_status.status;
  io::CompleteRequest(irp, kIoNoIncrement);
  m_IoLock.Release();
  return result;
}

// Each case ends in one of two ways. Those that return have completed the IRP and released
// m_IoLock; those that break leave the IRP open for the forwarding code below the switch, which
// releases the lock. A new case must do one or the other.
NtStatus CUsbPdo::DispatchPnp(DeviceObject* device, Irp* irp) {
  AttachTopStorageFilter();
  if (m_State == NotStarted) {
    SetState(Starting);
    DebugLog(this, 1, "Starting PNP request");
  }
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  m_IoLock.Acquire();
  NtStatus result;
  switch (stack->minor_function) {
    case PnpMinor::kStartDevice:
      // The local work comes first and its result is not used; the break then sends the start
      // request on to the service.
      PnpStartDevice(irp);
      break;
    case PnpMinor::kQueryRemoveDevice:
      SetState(RemovePending);
      irp->io_status.status = status::kSuccess;
      result = CompleteIrp(irp, irp->io_status.status);
      m_IoLock.Release();
      return result;
    case PnpMinor::kRemoveDevice:
      // PnpRemoveDevice releases m_IoLock itself, so nothing is released here.
      return PnpRemoveDevice(irp);
    case PnpMinor::kCancelRemoveDevice:
      // Only a pending removal is undone; in another state a cancel changes nothing.
      if (m_State == RemovePending) RestorePreviousState();
      irp->io_status.status = status::kSuccess;
      result = CompleteIrp(irp, irp->io_status.status);
      m_IoLock.Release();
      return result;
    case PnpMinor::kQueryDeviceRelations:
      result = CompleteIrp(irp, PnpDeivceRelations(irp));
      m_IoLock.Release();
      return result;
    case PnpMinor::kQueryDeviceText:
      if (stack->parameters.query_device_text.locale_id == kEnglishLocale) {
        result = CompleteIrp(irp, PnpDeivceText(irp));
        m_IoLock.Release();
        return result;
      }
      break;
    case PnpMinor::kQueryId:
      result = CompleteIrp(irp, PnpQueryId(irp));
      m_IoLock.Release();
      return result;
    case PnpMinor::kQueryResourceRequirements:
      // A virtual device needs no resources: the status the request came
      // with stands, whatever the service would have said.
      result = CompleteIrp(irp, irp->io_status.status);
      m_IoLock.Release();
      return result;
    case PnpMinor::kQueryInterface:
      if (AnswerQueryInterfaceLocally(this, irp, &result)) {
        result = CompleteIrp(irp, result);
        m_IoLock.Release();
        return result;
      }
      break;
    case PnpMinor::kSurpriseRemoval:
      SetState(SurpriseRemoved);
      result = CompleteIrp(irp, status::kSuccess);
      m_IoLock.Release();
      return result;
    default:
      break;
  }
  m_IoLock.Release();
  // With the device gone, a text query is answered as not supported, and the other requests that
  // reach this point go back with the status they carry.
  if (m_bPresent) return DispatchDefaultTcp(device, irp);
  if (stack->minor_function == PnpMinor::kQueryDeviceText) {
    return CompleteIrp(irp, status::kNotSupported);
  }
  return CompleteIrp(irp, irp->io_status.status);
}

// A non-null link buffer doubles as the mark that the interface is registered; PnpRemoveDevice
// frees it, so a later start registers again. Neither a failed registration nor a missing class
// property fails the start.
NtStatus CUsbPdo::PnpStartDevice(Irp*) {
  if (!m_InterfaceLink.buffer &&
      NtSuccess(io::RegisterDeviceInterface(m_pDeviceObject, &kUsbDeviceInterface, nullptr,
                                            &m_InterfaceLink))) {
    io::SetDeviceInterfaceState(&m_InterfaceLink, true);
  }
  SetState(Started);
  auto* guid = static_cast<Wchar*>(
      PoolAlloc(PoolType::kPaged, kClassGuidBufferBytes, kIdStringTag));
  if (!guid) return status::kSuccess;
  memset(guid, 0, kClassGuidBufferBytes);
  uint32_t bytes = 0;
  if (NtSuccess(io::GetDeviceProperty(m_pDeviceObject, DeviceProperty::kClassGuid,
                                      kClassGuidBufferBytes, guid, &bytes))) {
    m_bSmartCard = memcmp(guid, kSmartCardClass, 16) == 0;
    // A smart card device gets this flag as well; the second class sets this flag alone.
    m_bNoAutoComplete = m_bSmartCard || memcmp(guid, kNoAutoCompleteClass, 16) == 0;
  }
  ex::FreePool(guid);
  return status::kSuccess;
}

// Hands out a fresh copy, because the receiver frees it. An empty field is no error and may yield
// a null pointer with success; a null copy of a field that has bytes means the allocation failed.
NtStatus CUsbPdo::PnpQueryId(Irp* irp) {
  const PDO_STRING* field = nullptr;
  switch (io::GetCurrentIrpStackLocation(irp)->parameters.query_id.id_type) {
    case BusQueryId::kDeviceId: field = &m_DeviceId; break;
    case BusQueryId::kHardwareIds: field = &m_HardwareIds; break;
    case BusQueryId::kCompatibleIds: field = &m_CompatibleIds; break;
    case BusQueryId::kInstanceId: field = &m_InstanceId; break;
    default: return irp->io_status.status;
  }
  Wchar* copy = CopyIdString(field->Text, field->Bytes);
  if (!copy && field->Bytes) return status::kInsufficientResources;
  irp->io_status.information = reinterpret_cast<uint64_t>(copy);
  return status::kSuccess;
}

NtStatus CUsbPdo::PnpDeivceText(Irp* irp) {
  uint32_t type = io::GetCurrentIrpStackLocation(irp)->parameters.query_device_text.device_text_type;
  const PDO_STRING* field = type == DeviceTextType::kDescription            ? &m_Description
                            : type == DeviceTextType::kLocationInformation ? &m_Location
                                                                           : nullptr;
  // A missing text, like a failed copy below, leaves the request's status and information as they
  // came.
  if (!field || !field->Text) return irp->io_status.status;
  Wchar* copy = CopyIdString(field->Text, field->Bytes);
  if (!copy) return irp->io_status.status;
  irp->io_status.information = reinterpret_cast<uint64_t>(copy);
  return status::kSuccess;
}

void CUsbPdo::ApplyUserSecurity() {
  const SecurityDescriptor* security = UserSecurity();
  if (security && m_pDeviceObject) ApplySecurityDescriptor(m_pDeviceObject, security);
}

NtStatus CUsbPdo::PnpDeivceRelations(Irp* irp) {
  uint32_t type = io::GetCurrentIrpStackLocation(irp)->parameters.query_device_relations.type;
  auto* old = reinterpret_cast<DeviceRelations*>(irp->io_status.information);
  if (type == DeviceRelationType::kBusRelations) {
    if (m_bPresent) {
      ApplyUserSecurity();
      // The function driver above names the device's children on the way
      // down: each gets a storage filter.
      if (old) QueryRelations(old);
    } else if (old) {
      old->count = 0;
    }
    return irp->io_status.status;
  }
  if (type == DeviceRelationType::kTargetDeviceRelation && m_bPresent) {
    // Allocated before the old list is freed, so that running out of memory leaves that list in
    // place.
    auto* relations = static_cast<DeviceRelations*>(
        PoolAlloc(PoolType::kPaged, sizeof(DeviceRelations), kIdStringTag));
    if (!relations) return irp->io_status.status;
    if (old) {
      DebugLog(this, 1, "Someone above is handling TagerDeviceRelation");
      for (uint32_t i = 0; i < old->count; ++i) ob::DereferenceObject(old->objects[i]);
      ex::FreePool(old);
    }
    // Plug and play drops a reference on each object in the list it receives, so the device needs
    // one taken for it here.
    ob::ReferenceObject(m_pDeviceObject);
    relations->count = 1;
    relations->objects[0] = m_pDeviceObject;
    irp->io_status.information = reinterpret_cast<uint64_t>(relations);
    return status::kSuccess;
  }
  return irp->io_status.status;
}

// Has two outcomes. While the owner still lists the device, only its links and interface go, and
// the device object, ids and bridge stay for another start. Otherwise everything is torn down. The
// lock hold taken by DispatchPnp is given back first, for both.
NtStatus CUsbPdo::PnpRemoveDevice(Irp* irp) {
  m_IoLock.Release();
  SetState(Removed);
  irp->io_status.status = status::kSuccess;
  CVirtualHcd* owner = m_pOwner;
  bool still_wanted = owner->Lists(this);
  if (still_wanted) DebugLog(this, 1, "Remove Find PDO");
  ClearLinks();
  if (m_InterfaceLink.buffer) {
    io::SetDeviceInterfaceState(&m_InterfaceLink, false);
    rtl::FreeUnicodeString(&m_InterfaceLink);
  }
  if (still_wanted) return CompleteIrp(irp, status::kSuccess);
  // Clearing m_bPresent ends the waits in SendDate and IoWorkItmInit, which run with m_IoLock
  // held. It must come before ReleaseAndWait, which would otherwise sit behind them.
  m_bPresent = 0;
  DeviceObject* device = m_pDeviceObject;
  SetDeviceObjectOwner(device, nullptr);
  m_IoLock.ReleaseAndWait();
  CUsbDevToTcp* bridge = m_pTcp;
  m_pTcp = nullptr;
  if (bridge) {
    bridge->CancelIrp();
    bridge->SetDevice(nullptr);
  }
  // Keeps the members valid below even if the owner drops its own reference in ForgetRemoved.
  AddRef();
  owner->ForgetRemoved(this);
  if (bridge) {
    // Allocated on the owner's device object, since this one is deleted below. If that fails, the
    // bridge is stopped and released in this thread instead.
    WORK_ITEM_RECORD* work = AllocWorkItem(owner->m_pDeviceObject);
    if (work) {
      work->routine = &CVirtualHcd::WorkItmDeleteUsbDev;
      AddWorkItemParam(work, bridge);
      io::QueueWorkItem(work->item, &WorkItemRoutine, WorkQueueType::kDelayed, work);
    } else {
      bridge->Stop();
      bridge->Release();
    }
  }
  DebugLog(this, 1, "Deleting PDO %x", device);
  io::DeleteDevice(device);
  m_pDeviceObject = nullptr;
  DebugLog(this, 1, "Deleted PDO");
  // Copied to a local now and signalled only after the device object is deleted and the IRP
  // completed.
  CEvent* removal = m_pRemovalEvent;
  CompleteIrp(irp, status::kSuccess);
  if (removal) removal->Set();
  Release();  // the device object's
  Release();  // the one taken above
  return status::kSuccess;
}

// Teardown without a remove request: there is no IRP to complete, and the bridge is stopped in
// place. ReleaseAndWait also waits for a running id fetch, which holds m_IoLock. The final Release
// may free the object, so nothing may follow it.
void CUsbPdo::DeleteUnstarted() {
  DeviceObject* device = m_pDeviceObject;
  SetDeviceObjectOwner(device, nullptr);
  m_IoLock.ReleaseAndWait();
  io::DeleteDevice(device);
  m_pDeviceObject = nullptr;
  if (CUsbDevToTcp* bridge = m_pTcp) {
    m_pTcp = nullptr;
    bridge->SetDevice(nullptr);
    bridge->Stop();
    bridge->Release();
  }
  Release();  // the device object's
}

}  // namespace pemk
