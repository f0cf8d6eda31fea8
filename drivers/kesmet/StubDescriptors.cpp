// The stub's own USB requests to its device: CallUSBD, the bounded ones
// (deconfiguration), and the class codes
// of the device read at its start without selecting a configuration (they
// feed the mass-storage rule of the compatible ids the remote side gets).

#include <cstddef>
#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/kesmet/HubFilter.h"
#include "drivers/kesmet/PdoStub.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/Usb.h"

namespace kesmet {
namespace {

using namespace ksim;

constexpr uint32_t kDescriptorTag = 0x557362;
constexpr uint32_t kDeviceDescriptorBytes = 18;
constexpr uint32_t kConfigurationHeadBytes = 9;
constexpr int32_t kDeviceDescriptorTimeoutMs = 100;
constexpr uint8_t kVideoClass = 14;

// Returning kMoreProcessingRequired stops the completion here, so the IRP stays with SubmitUrb,
// which still reads its status and frees it.
NtStatus SetEventOnCompletion(DeviceObject*, Irp*, void* context) {
  ke::SetEvent(static_cast<Event*>(context), 0, false);
  return status::kMoreProcessingRequired;
}

}  // namespace

// Sends `urb` down and waits until the request is back, so the URB and its buffer may lie on the
// caller's stack. A negative `timeout_ms` waits without limit. The caller must be able to block.
NtStatus SubmitUrb(DeviceObject* target, void* urb, int32_t timeout_ms) {
  if (!target) return status::kNoSuchDevice;
  Irp* irp = io::AllocateIrp(target->stack_size, false);
  if (!irp) return status::kInsufficientResources;
  Event done;
  ke::InitializeEvent(&done, 0, false);
  IoStackLocation* next = io::GetNextIrpStackLocation(irp);
  next->major_function = MajorFunction::kInternalDeviceControl;
  next->parameters.device_io_control.io_control_code = usb::kIoctlInternalSubmitUrb;
  next->parameters.others.argument1 = urb;
  // The three flags ask for the routine on success, error and cancellation alike; an outcome
  // without it would leave the waits below hanging.
  io::SetCompletionRoutine(irp, &SetEventOnCompletion, &done, true, true, true);
  bool timed_out = false;
  if (io::CallDriver(target, irp) == status::kPending) {
    // Negative means relative, in units of 100 ns: 100 ms becomes -1000000. For a negative timeout
    // the value goes unused, as the wait gets a null limit.
    const int64_t limit = -int64_t{timeout_ms} * 10000;
    if (ke::WaitForSingleObject(&done, 0, 0, false, timeout_ms < 0 ? nullptr : &limit) == status::kTimeout) {
      // The request is ours until it has come back, cancelled or not.
      timed_out = true;
      io::CancelIrp(irp);
      // Cancelling only asks for completion. This wait has no limit, because a driver below may
      // still use the IRP, the URB and the event until then; the timeout bounds when cancelling
      // starts, not the whole call.
      ke::WaitForSingleObject(&done, 0, 0, false, nullptr);
    }
  }
  // A request that finishes successfully just as it is cancelled still counts as timed out.
  const NtStatus result = timed_out ? status::kIoTimeout : irp->io_status.status;
  io::FreeIrp(irp);
  return result;
}

NtStatus CallUSBD(DeviceObject* target, void* urb) { return SubmitUrb(target, urb, -1); }

NtStatus DeconfigureDevice(DeviceObject* target) {
  usb::UrbSelectConfiguration urb{};
  // A zeroed URB without a configuration descriptor asks for the unconfigured state; its length
  // leaves out the interface list, as none follows.
  urb.hdr.length = offsetof(usb::UrbSelectConfiguration, interface);
  urb.hdr.function = usb::UrbFunction::kSelectConfiguration;
  const NtStatus result = SubmitUrb(target, &urb, kOwnRequestTimeoutMs);
  if (!NtSuccess(result)) DebugLog(nullptr, 1, "Failed to deconfigure device");
  return result;
}

namespace {

// GET_DESCRIPTOR of `type` into `buffer` (waited for up to `timeout_ms`);
// the bytes the device gave.
uint32_t ReadDescriptor(DeviceObject* target, uint8_t type, uint8_t* buffer, uint32_t length,
                        int32_t timeout_ms = -1) {
  usb::UrbControlDescriptorRequest urb{};
  urb.hdr.length = sizeof(urb);
  urb.hdr.function = usb::UrbFunction::kGetDescriptorFromDevice;
  urb.transfer_flags = usb::TransferFlags::kDirectionIn;
  urb.transfer_buffer = buffer;
  urb.transfer_buffer_length = length;
  urb.descriptor_type = type;
  if (!NtSuccess(SubmitUrb(target, &urb, timeout_ms))) return 0;
  // The completed URB holds the count actually moved. It is capped at what was asked, so callers
  // can use it as a bound on `buffer`: 9 asked and 32 reported gives 9. A failure gives 0.
  return urb.transfer_buffer_length < length ? urb.transfer_buffer_length : length;
}

// ABORT_PIPE or the reset of a pipe, bounded.
void RequestPipe(DeviceObject* target, uint16_t function, uint64_t pipe) {
  usb::UrbPipeRequest urb{};
  urb.hdr.length = sizeof(urb);
  urb.hdr.function = function;
  urb.pipe_handle = pipe;
  SubmitUrb(target, &urb, kOwnRequestTimeoutMs);
}

// SELECT_INTERFACE of `info`'s interface with alternate setting 0, bounded.
void SelectFirstSetting(DeviceObject* target, const usb::InterfaceInformation* info, uint64_t configuration) {
  // The interface entry varies in size with its pipes, so the URB is sized from info->length and
  // comes from the pool.
  const uint32_t length = static_cast<uint32_t>(offsetof(usb::UrbSelectInterface, interface)) + info->length;
  auto* urb = static_cast<usb::UrbSelectInterface*>(PoolAlloc(PoolType::kNonPaged, length, kDescriptorTag));
  if (!urb) return;
  memset(urb, 0, length);
  urb->hdr.length = static_cast<uint16_t>(length);
  urb->hdr.function = usb::UrbFunction::kSelectInterface;
  urb->configuration_handle = configuration;
  memcpy(&urb->interface, info, info->length);
  urb->interface.alternate_setting = 0;
  SubmitUrb(target, urb, kOwnRequestTimeoutMs);
  ex::FreePoolWithTag(urb, kDescriptorTag);
}

}  // namespace

void CPdoStubExtension::InitDeviceDesc() {
  // A nonzero first byte, the descriptor's own length, marks it as already read.
  if (m_DeviceDescriptor[0] || !m_pBus) return;
  int32_t children = 0;
  m_pBus->m_Lock.Lock(0);
  children = m_pBus->m_Array.GetCount();
  m_pBus->m_Lock.Unlock();
  // While the two counts differ nothing is read, and ReadandSelectDescriptors can still fetch the
  // descriptor later. The lock is already released here, since the read may block.
  if (static_cast<uint32_t>(children) != m_pBus->GetCountUsbDevs()) return;
  ReadDeviceDescriptor(kDeviceDescriptorTimeoutMs);
}

void CPdoStubExtension::ReadDeviceDescriptor(int32_t timeout_ms) {
  // Read into a local first, so that a short or failed read leaves m_DeviceDescriptor as it was.
  uint8_t device[kDeviceDescriptorBytes] = {};
  if (ReadDescriptor(m_NextLowerDriver, usb::DescriptorType::kDevice, device, sizeof(device), timeout_ms) ==
      sizeof(device)) {
    memcpy(m_DeviceDescriptor, device, sizeof(device));
  }
}

void CPdoStubExtension::ReadandSelectDescriptors() {
  m_bClassKnown = 0;
  if (!m_DeviceDescriptor[0]) ReadDeviceDescriptor(-1);
  // Bytes 4 to 6 are class, subclass and protocol. Class 0 means that the interfaces carry their
  // own, which the walk below looks for.
  if (m_DeviceDescriptor[0] && m_DeviceDescriptor[4] != 0) {
    memcpy(m_ClassCodes, m_DeviceDescriptor + 4, sizeof(m_ClassCodes));
    m_bClassKnown = 1;
  }
  uint8_t head[kConfigurationHeadBytes] = {};
  if (ReadDescriptor(m_NextLowerDriver, usb::DescriptorType::kConfiguration, head, sizeof(head)) != sizeof(head)) {
    return;
  }
  // The total length is little-endian: 0x20, 0x00 gives 32. The head is read first to learn it,
  // then the whole configuration in one request.
  const uint32_t total = head[2] | head[3] << 8;
  if (total < sizeof(head)) return;
  auto* configuration = static_cast<uint8_t*>(PoolAlloc(PoolType::kNonPaged, total, kDescriptorTag));
  if (!configuration) return;
  const uint32_t read =
      ReadDescriptor(m_NextLowerDriver, usb::DescriptorType::kConfiguration, configuration, total);
  // The first interface descriptor, when the device gave no class.
  for (uint32_t at = 0; at + 2 <= read && configuration[at] != 0; at += configuration[at]) {
    // Each descriptor starts with its length and type, and the walk steps by that length; a zero
    // length ends it, as it would never advance.
    if (configuration[at + 1] != usb::DescriptorType::kInterface) continue;
    if (configuration[at] >= 9 && at + 9 <= read && !m_bClassKnown) {
      // Class, subclass and protocol are bytes 5 to 7 of an interface descriptor: for one at 9,
      // bytes 14 to 16. The check against `read` keeps them inside what the device gave.
      memcpy(m_ClassCodes, configuration + at + 5, sizeof(m_ClassCodes));
      m_bClassKnown = 1;
    }
    // Only the first interface counts, even when it gave no class.
    break;
  }
  ex::FreePoolWithTag(configuration, kDescriptorTag);
}

// Empties the table, taking over each entry and freeing it. Without a lower device the entries are
// just freed; failed requests do not stop the loop.
void CPdoStubExtension::ClearInterfaceInfo(pemk::CInterfaceTable* interfaces, uint64_t configuration) {
  DeviceObject* target = m_NextLowerDriver;
  while (usb::InterfaceInformation* info = interfaces->TakeFirst()) {
    if (target) {
      DebugLog(this, 4, "ResetInterface");
      const uint32_t pipes = pemk::CInterfaceTable::PipesIn(info);
      for (uint32_t i = 0; i < pipes; ++i) {
        // Abort comes before reset, because a pipe must have no transfers outstanding when it is
        // reset.
        RequestPipe(target, usb::UrbFunction::kAbortPipe, info->pipes[i].pipe_handle);
        RequestPipe(target, usb::UrbFunction::kSyncResetPipeAndClearStall, info->pipes[i].pipe_handle);
      }
      // A video interface on another setting may still hold isochronous bandwidth; setting 0 gives
      // it back. That request needs a configuration handle.
      if (info->klass == kVideoClass && info->alternate_setting != 0 && configuration) {
        SelectFirstSetting(target, info, configuration);
      }
    }
    pemk::CInterfaceTable::FreeTaken(info);
  }
}

}  // namespace kesmet
