// The control device's codes, its add/remove queue and the removal of a
// handle's virtual device when the handle closes.

#include "drivers/pemk/ControlDevice.h"

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/common/Security.h"
#include "platform/kernel/Pool.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/UsbDevToTcp.h"
#include "drivers/pemk/UsbPdo.h"
#include "drivers/pemk/VirtualHcd.h"
#include "platform/kernel/Io.h"

using namespace ksim;

namespace pemk {
namespace {

constexpr uint32_t kControlInstance = 4;
constexpr int32_t kDefaultPauseMs = 1000;
// 199 UTF-16 characters take 398 bytes, which fits within the 412-byte input that SetDosDevPref
// insists on.
constexpr size_t kPrefixMaxCharacters = 199;

}  // namespace

CControlDevice::CControlDevice(CVirtualHcd* owner) : CStubDevice(owner), m_pDacl(nullptr) {
  memset(&m_SecurityDescriptor, 0, sizeof(m_SecurityDescriptor));
  SetNames(u"\\Device\\NodrakControl", u"\\DosDevices\\NodrakControl");
  m_InstanceNumber = kControlInstance;
  m_AddRemoveQueue.Start(&CControlDevice::AddRemoveWorker, this);
}

CControlDevice::~CControlDevice() {
  if (m_pDacl) ex::FreePool(m_pDacl);
}

void CControlDevice::Secure() {
  if (!m_pDeviceObject) return;
  if (!m_pDacl) {
    // BUILTIN\Administrators (S-1-5-32-544).
    struct {
      Sid sid;
      uint32_t second;
    } administrators = {{1, 2, {0, 0, 0, 0, 0, 5}, {32}}, 544};
    m_pDacl = BuildUserDacl(&administrators.sid, &m_SecurityDescriptor);
  }
  if (m_pDacl) ApplySecurityDescriptor(m_pDeviceObject, &m_SecurityDescriptor);
}

bool CControlDevice::RegisterInterface() { return true; }

uint32_t CControlDevice::ReadPauseAddDel() {
  return static_cast<uint32_t>(ReadParameterDword(u"PauseAddDel", kDefaultPauseMs));
}

// Takes m_IoLock for every request. Codes answered here release it at the end; for a queued add or
// remove, AddRemoveWorker releases it after completing the request. The result starts as invalid
// parameter and stays so when a length or buffer check fails.
NtStatus CControlDevice::DispatchDevCtrl(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  NtStatus result = status::kInvalidParameter;
  io::SetCancelRoutine(irp, &CanctlControl);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  uint32_t input = stack->parameters.device_io_control.input_buffer_length;
  uint32_t output = stack->parameters.device_io_control.output_buffer_length;
  switch (stack->parameters.device_io_control.io_control_code) {
    case IOCTL_NODRAK_ADD:
    case IOCTL_NODRAK_REMOVE:
      // Once queued, the request belongs to the worker and may already be completed, so it is
      // marked pending first and not touched afterwards.
      io::MarkIrpPending(irp);
      m_AddRemoveQueue.AddTail(irp);
      return status::kPending;
    case IOCTL_NODRAK_IRP_TO_TCP:
    case IOCTL_NODRAK_IRP_ANSWER_TCP:
      result = status::kNotSupported;
      break;
    case IOCTL_NODRAK_SET_DOS_PREFIX:
      result = SetDosDevPref(irp);
      break;
    case IOCTL_NODRAK_SET_USER_SID:
      if (input == kSidRecordBytes && irp->system_buffer) {
        result = m_pOwner->SetUserSid(irp, static_cast<const uint8_t*>(irp->system_buffer));
      }
      break;
    case IOCTL_NODRAK_SETUP_READ_POOL:
    case IOCTL_NODRAK_SETUP_WRITE_POOL:
      result = m_pOwner->SetupPoolList(irp);
      break;
    case IOCTL_NODRAK_RESET_READ_POOL:
    case IOCTL_NODRAK_RESET_WRITE_POOL:
      result = ResetPool(irp, stack->parameters.device_io_control.io_control_code ==
                                  IOCTL_NODRAK_RESET_READ_POOL);
      break;
    case IOCTL_NODRAK_GET_VERSION:
      if (output >= 4 && irp->system_buffer) {
        memcpy(irp->system_buffer, &kNodrakInterfaceVersion, 4);
        // Tells the I/O manager how many bytes of the system buffer to copy back to the caller.
        irp->io_status.information = 4;
        result = status::kSuccess;
      }
      break;
    default:
      DebugLog(this, 1, "not support irp");
      break;
  }
  // The status is stored and the cancel routine cleared before completion, because the request may
  // be gone afterwards; the return value comes from the local copy.
  irp->io_status.status = result;
  io::SetCancelRoutine(irp, nullptr);
  io::CompleteRequest(irp, kIoNoIncrement);
  m_IoLock.Release();
  return result;
}

NtStatus CControlDevice::SetDosDevPref(Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  CUsbPdo* device = CVirtualHcd::HandleDevice(irp);
  if (stack->parameters.device_io_control.input_buffer_length != kSidRecordBytes ||
      !irp->system_buffer || !device || !device->IsPresent()) {
    return status::kInvalidParameter;
  }
  CUsbDevToTcp* bridge = device->Bridge();
  // A present device without a bridge counts as success, though no prefix is stored.
  if (!bridge) return status::kSuccess;
  bridge->SetDosPrefix(static_cast<const Wchar*>(irp->system_buffer), kPrefixMaxCharacters);
  return status::kSuccess;
}

NtStatus CControlDevice::ResetPool(Irp* irp, bool read_pool) {
  CUsbPdo* device = CVirtualHcd::HandleDevice(irp);
  if (!device || !device->IsPresent() || !device->Bridge()) return status::kInvalidParameter;
  device->Bridge()->ResetPool(read_pool);
  return status::kSuccess;
}

// Carries out adds and removes one at a time, in queue order, until WaitRemoveHead returns null. A
// request with the wrong input length or no buffer is still completed, with invalid parameter.
void CControlDevice::AddRemoveWorker(CSyncList* list, void* context) {
  auto* self = static_cast<CControlDevice*>(context);
  while (void* item = list->WaitRemoveHead()) {
    auto* irp = static_cast<Irp*>(item);
    IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
    NtStatus result = status::kInvalidParameter;
    bool well_formed = stack->parameters.device_io_control.input_buffer_length ==
                           sizeof(VIRTUAL_DEVICE_ADD) &&
                       irp->system_buffer;
    // May be null here; it is used only once well_formed has confirmed a buffer of exactly 12
    // bytes.
    auto* record = static_cast<const VIRTUAL_DEVICE_ADD*>(irp->system_buffer);
    if (well_formed && stack->parameters.device_io_control.io_control_code == IOCTL_NODRAK_ADD) {
      result = self->m_pOwner->AddNewPdo(irp, record);
    } else if (well_formed &&
               stack->parameters.device_io_control.io_control_code == IOCTL_NODRAK_REMOVE) {
      result = self->m_pOwner->RemovePdo(irp, record);
    }
    irp->io_status.status = result;
    io::SetCancelRoutine(irp, nullptr);
    io::CompleteRequest(irp, kIoNoIncrement);
    // Matches the acquire in DispatchDevCtrl. It comes before the pause, so the pause delays only
    // the next queued request, not the caller who already has an answer.
    self->m_IoLock.Release();
    DelayMs(static_cast<int32_t>(ReadPauseAddDel()));
  }
}

// Removes the handle's device directly instead of through the queue, so the removal call has
// returned before the cleanup completes. The cleanup succeeds whatever that removal returns.
NtStatus CControlDevice::DispatchCleanup(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  m_pOwner->MarkHandleClosed(irp);
  if (CUsbPdo* device = CVirtualHcd::HandleDevice(irp)) {
    // The identity is copied, so the record passed on does not point into the device being
    // removed.
    VIRTUAL_DEVICE_ADD record = device->Identity();
    m_pOwner->RemovePdo(irp, &record);
  }
  CompleteIrp(irp, status::kSuccess);
  m_IoLock.Release();
  return status::kSuccess;
}

// The I/O manager calls a cancel routine with the cancel spin lock held, so it has to be released
// here at the saved level even though nothing is cancelled.
void CanctlControl(DeviceObject*, Irp* irp) {
  // Only service requests waiting for device requests could be taken back
  // here, and no code of this driver queues those: queued adds and removes
  // are carried out whatever happens.
  io::ReleaseCancelSpinLock(irp->cancel_irql);
}

}  // namespace pemk
