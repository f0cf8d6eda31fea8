#pragma once

// The filter kesmet attaches directly above every device object a hub
// reports. While its port is not shared it passes everything through; in
// stub mode it answers the identity queries of plug and play with the
// stub's identity, so that the stub driver binds the device and the real
// device stays free for the remote user's requests. A removal keeps it on
// a device object that stays on the bus, in the mode for the next
// enumeration. One more, without a device object of its own, stands for a
// hub itself (the hub target).

#include <cstdint>

#include "drivers/common/Event.h"
#include "drivers/common/FilterDeviceBase.h"
#include "drivers/common/OwnedObject.h"
#include "drivers/common/UString.h"
#include "drivers/usbforward/InterfaceTable.h"
#include "platform/kernel/Pnp.h"

namespace kesmet {

class CHubFilterDevice;
class CUsbPortToTcp;

class CPdoStubExtension : public CFilterDeviceBase, public COwnedObject {
 public:
  explicit CPdoStubExtension(CHubFilterDevice* hub);
  // Returns the unique number.
  ~CPdoStubExtension() override;

  // Create, close, read, write, device control, cleanup and shutdown:
  // passed through, or in stub mode refused (unless the engine takes them).
  ksim::NtStatus DispatchDefault(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchIntrenalDevCtrl(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchSystemControl(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchPnp(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus AttachToDevice(ksim::DriverObject* driver,
                                ksim::DeviceObject* physical_device) override;

  // The identity the service names a port by when it gives no port number:
  // "USB\VID_v&PID_p&REV_r", then "\" and half of the serial number string.
  void BuildDevId();
  // Binds `port` (a new counted reference; an earlier binding is released).
  // Called under the record's state or delete lock.
  void Bind(CUsbPortToTcp* port);
  void Unbind();
  // Gives up the reference the attached object holds on itself.
  void DestroyRemoved() override;

  CHubFilterDevice* m_pBus;
  uint32_t m_uDeviceAddress;
  CUsbPortToTcp* m_pTcp;
  uint8_t m_bIsFilter;
  uint8_t m_bHubChild;
  CUString m_RealHardwareId;
  CEvent m_eventRemove;
  ksim::Wchar m_DevIdent[200];
  ksim::DeviceObject* m_PhysicalDeviceObject;
  uint32_t m_UniqueNumber;
  // The device's class, subclass and protocol, read at the start of a
  // bound stub (StubDescriptors.cpp).
  uint8_t m_ClassCodes[3];
  volatile uint8_t m_bClassKnown;
  // The device descriptor as read at a start (bLength 0: not read).
  uint8_t m_DeviceDescriptor[18];

  // Empties `interfaces` (the engine's table of the device's selected
  // interfaces): while the device is attached, each pipe is aborted and
  // reset, and a camera interface on another alternate setting than 0 goes
  // back to 0 when `configuration` (the selected configuration's handle)
  // is not 0. Each request is bounded by kOwnRequestTimeoutMs.
  void ClearInterfaceInfo(pemk::CInterfaceTable* interfaces, uint64_t configuration);
  // The device's configurations, as its descriptor gives them (0 unread).
  uint8_t Configurations() const { return m_DeviceDescriptor[0] ? m_DeviceDescriptor[17] : 0; }

 private:
  ksim::NtStatus PnpStart(ksim::Irp* irp);
  ksim::NtStatus PnpRemove(ksim::Irp* irp);
  // A request the stub rewrites on its way back up.
  ksim::NtStatus PassWithCompletion(ksim::Irp* irp, ksim::CompletionRoutine routine);
  // Stops a bound record for a device that is gone.
  void StopBound();
  // The device descriptor, once all of the hub's connected ports have
  // their child filter, read with a short time-out.
  void InitDeviceDesc();
  // Keeps the device descriptor when the device gives all of it.
  void ReadDeviceDescriptor(int32_t timeout_ms);
  // The device's class codes, from its device descriptor, else its first
  // interface descriptor.
  void ReadandSelectDescriptors();
};

// The stub's own requests that may not hang it wait this long.
inline constexpr int32_t kOwnRequestTimeoutMs = 5000;
// IOCTL_INTERNAL_USB_SUBMIT_URB of `urb` to `target`, waited for up to
// `timeout_ms` (-1: without a limit); a request still out then is
// cancelled and waited for, and the result is STATUS_IO_TIMEOUT.
ksim::NtStatus SubmitUrb(ksim::DeviceObject* target, void* urb, int32_t timeout_ms);
// The same, waited for without a limit.
ksim::NtStatus CallUSBD(ksim::DeviceObject* target, void* urb);
// A selection without a configuration, bounded as above.
ksim::NtStatus DeconfigureDevice(ksim::DeviceObject* target);

// The stub's answers to the identity and capability queries (StubIdentity.cpp).
ksim::NtStatus CompletionRoutineDeviceId(ksim::DeviceObject* device, ksim::Irp* irp, void* context);
ksim::NtStatus CompletionRoutineDeviceCaps(ksim::DeviceObject* device, ksim::Irp* irp,
                                           void* context);
ksim::NtStatus CompletionRoutinePnpState(ksim::DeviceObject* device, ksim::Irp* irp,
                                         void* context);
ksim::NtStatus CompletionRoutineDeviceText(ksim::DeviceObject* device, ksim::Irp* irp,
                                           void* context);
// The stub's registry entries, on systems before 6.0 only.
void WriteStubRegistryEntries(uint32_t unique_number);

}  // namespace kesmet
