#pragma once

// The two child devices the host controller makes itself: the hub stub
// "\Device\VHubStub" (this class), which plays the root hub, and the
// control device (a derived class). Both are enumerated as stub devices;
// this class answers plug and play for them.

#include <cstdint>

#include "drivers/common/DeviceBase.h"
#include "drivers/common/IoLock.h"
#include "drivers/pemk/UsbPdo.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Timers.h"

namespace pemk {

class CVirtualHcd;

class CStubDevice : public CDeviceBase {
 public:
  explicit CStubDevice(CVirtualHcd* owner);
  ~CStubDevice() override;

  ksim::NtStatus CreateDevice();
  // Deletes the DOS link and the device object, once the device is removed.
  void DeleteDevice();

  ksim::NtStatus DispatchCreate(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchClose(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchDevCtrl(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchIntrenalDevCtrl(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchPower(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchPnp(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchDefault(ksim::DeviceObject* device, ksim::Irp* irp) override;
  // Slot 13: the hub stub registers the USB hub interface.
  virtual bool RegisterInterface();

  // The root hub's relations: the present, reported virtual devices.
  ksim::NtStatus RelationsPdos(ksim::Irp* irp);
  // Re-reads the relations 500 ms from now.
  void SetDeviceRelationsTimer();
  static void DeviceRelationsDpc(ksim::Dpc* dpc, void* context, void*, void*);

  CUsbPdo m_Description;
  CIoLock m_IoLock;
  ksim::UnicodeString m_DosLinkName;
  ksim::UnicodeString m_DeviceName;
  CVirtualHcd* m_pOwner;
  uint32_t m_InstanceNumber;
  ksim::Timer m_RelationsTimer;
  ksim::Dpc m_RelationsDpc;
  ksim::UnicodeString m_InterfaceLink;

 protected:
  void SetNames(const ksim::Wchar* device_name, const ksim::Wchar* dos_link_name);

 private:
  ksim::NtStatus QueryDeviceId(ksim::Irp* irp);
  ksim::NtStatus QueryBusInformation(ksim::Irp* irp);
  ksim::NtStatus QueryDeviceCaps(ksim::Irp* irp);
  ksim::NtStatus GetDeviceCapabilities(ksim::DeviceCapabilities* capabilities);
  ksim::NtStatus HubRequest(ksim::Irp* irp);
  void FreeNames();
};

}  // namespace pemk
