// The hub stub as the root hub: its bus relations list the virtual devices,
// and it answers the user-mode hub requests of USB tree walkers, handing
// the ones that need the real device to that device's bridge.

#include <algorithm>
#include <cstring>

#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/StubDevice.h"
#include "drivers/pemk/UsbDevToTcp.h"
#include "drivers/pemk/VirtualHcd.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Security.h"

using namespace ksim;

namespace pemk {
namespace {

constexpr uint32_t kNodeInformationBytes = 76;
constexpr uint32_t kConnectionInformationBytes = 35;
// Keeps the port count within the single byte it has in the hub descriptor.
constexpr uint32_t kMaxReportedPorts = 127;

}  // namespace

// Builds a new list from the one already in the IRP and the hub's own devices. The early return
// and the failed allocation both leave the earlier list in the IRP untouched.
NtStatus CStubDevice::RelationsPdos(Irp* irp) {
  CVirtualHcd* hcd = m_pOwner;
  auto* old = reinterpret_cast<DeviceRelations*>(irp->io_status.information);
  uint32_t existing = old ? old->count : 0;
  if (old && hcd->DeviceCount() == 0) return status::kSuccess;
  uint32_t reported = hcd->CountInHubRelations();
  // 8 bytes for the header with the count and 8 for each pointer: one existing entry and two
  // reported ones take 8 + 8 * 3 = 32 bytes.
  auto* relations = static_cast<DeviceRelations*>(
      PoolAlloc(PoolType::kNonPaged, 8 + 8 * (existing + reported), kHubRelationsTag));
  if (!relations) return status::kInsufficientResources;
  relations->count = 0;
  for (uint32_t i = 0; i < existing; ++i) relations->objects[relations->count++] = old->objects[i];
  // Gets the same number that sized the block above, since the block has no room for more entries.
  hcd->AddHubRelations(relations, reported);
  DebugLog(this, 1, "PDOs present - %d, PDOs reported - %d", hcd->DeviceCount(),
           relations->count);
  // Freed only now that its pointers are copied. Just the list block goes; the objects it named
  // live on in the new list.
  if (old) ex::FreePool(old);
  irp->io_status.information = reinterpret_cast<uint64_t>(relations);
  return status::kSuccess;
}

// Each case either answers in the buffer and sets result, or sets forward to pass the IRP to the
// device's bridge. A case that breaks early keeps kInvalidParameter. A device found by port is
// released on both ways out.
NtStatus CStubDevice::HubRequest(Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  uint32_t output = stack->parameters.device_io_control.output_buffer_length;
  uint32_t input = stack->parameters.device_io_control.input_buffer_length;
  auto* buffer = static_cast<uint8_t*>(irp->system_buffer);
  uint32_t index = 0;
  if (buffer && (input >= 4 || output >= 4)) memcpy(&index, buffer, 4);
  CVirtualHcd* hcd = m_pOwner;
  // Ports from 0 up to and including the highest are accepted: with one device on port 1, index 1
  // passes and index 2 is refused.
  bool in_range = index < hcd->HighestPort() + 1;
  CUsbPdo* device = nullptr;
  NtStatus result = status::kInvalidParameter;
  bool forward = false;
  switch (stack->parameters.device_io_control.io_control_code) {
    case IOCTL_USB_GET_NODE_INFORMATION:
      if (buffer && output >= kNodeInformationBytes) {
        memset(buffer, 0, kNodeInformationBytes);
        buffer[4] = 9;     // descriptor length
        buffer[5] = 0x29;  // hub descriptor
        buffer[6] = static_cast<uint8_t>(std::min(hcd->HighestPort(), kMaxReportedPorts));
        buffer[7] = 9;     // characteristics
        buffer[9] = 50;    // power-on to power-good
        buffer[10] = 100;  // hub control current
        buffer[75] = 1;    // bus powered
        irp->io_status.information = kNodeInformationBytes;
        result = status::kSuccess;
      }
      break;
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION:
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2:
      if (!buffer || output < kConnectionInformationBytes || !in_range) break;
      device = hcd->GetDevByPort(index);
      if (device && device->IsPresent()) {
        forward = true;
      } else {
        // A port without a present device is still a valid question. The answer is all zero except
        // for the port number, and the bridge is not involved.
        memset(buffer, 0, kConnectionInformationBytes);
        memcpy(buffer, &index, 4);
        irp->io_status.information = kConnectionInformationBytes;
        result = status::kSuccess;
      }
      break;
    case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION:
      if (!buffer || input < 12 || !in_range) break;
      device = hcd->GetDevByPort(index);
      // There is no local answer for a descriptor, so an empty port ends as kInvalidParameter.
      forward = device && device->IsPresent();
      break;
    case IOCTL_USB_GET_NODE_CONNECTION_NAME:
      if (!buffer || input < 10 || !in_range) break;
      device = hcd->GetDevByPort(index);
      forward = device != nullptr;
      break;
    case IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME: {
      if (!buffer || output < 10 || !in_range) break;
      device = hcd->GetDevByPort(index);
      if (!device || !device->IsPresent() || !device->m_pDeviceObject) break;
      uint32_t bytes = 0;
      // The call without a buffer only asks how many bytes the name takes.
      io::GetDeviceProperty(device->m_pDeviceObject, DeviceProperty::kDriverKeyName, 0, nullptr,
                            &bytes);
      uint32_t actual = bytes + 10;
      memcpy(buffer + 4, &actual, 4);
      // With a name of 40 bytes, actual is 50. A caller offering 49 bytes gets success with 10
      // bytes: the needed size of 50 and an empty name, so it can ask again with a larger buffer.
      if (output >= actual) {
        io::GetDeviceProperty(device->m_pDeviceObject, DeviceProperty::kDriverKeyName, bytes,
                              buffer + 8, &bytes);
        irp->io_status.information = actual;
      } else {
        memset(buffer + 8, 0, 2);
        irp->io_status.information = 10;
      }
      result = status::kSuccess;
      break;
    }
    case IOCTL_USB_GET_HUB_CAPABILITIES:
    case IOCTL_USB_GET_HUB_CAPABILITIES_EX:
      if (buffer && output >= 4) {
        uint32_t capabilities =
            stack->parameters.device_io_control.io_control_code == IOCTL_USB_GET_HUB_CAPABILITIES_EX
                ? 0x10
                : 0;
        memcpy(buffer, &capabilities, 4);
        irp->io_status.information = 4;
        result = status::kSuccess;
      }
      break;
    default:
      DebugLog(this, 1, "not support irp");
      break;
  }
  // The busy lock is held across the call because the bridge's stop waits for it. From here on the
  // IRP belongs to the bridge, so it is not completed or touched again, and the device is released
  // only after the last use of its bridge.
  if (forward && device->Bridge()) {
    CUsbDevToTcp* bridge = device->Bridge();
    bridge->AcquireBusy();
    result = bridge->OutIrpToTcp(&m_Description, irp);
    bridge->ReleaseBusy();
    device->Release();
    return result;
  }
  // Also reached when forward is set but the device has no bridge; result is then still
  // kInvalidParameter.
  if (device) device->Release();
  return CompleteIrp(irp, result);
}

}  // namespace pemk
