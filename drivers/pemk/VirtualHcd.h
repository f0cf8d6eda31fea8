#pragma once

// The virtual host controller: the function device above nodrak's own
// device node, "\Device\VQHCD" with a "\DosDevices\HCDn" link, the bus of
// the hub stub and the control device, and the owner of the list of
// virtual USB devices (the root hub's operations, RootHub.cpp).

#include <cstdint>

#include "drivers/common/DeviceBase.h"
#include "drivers/common/Event.h"
#include "drivers/common/IoLock.h"
#include "drivers/common/KernelUtils.h"
#include "drivers/common/Locks.h"
#include "drivers/common/PtrArray.h"
#include "drivers/common/SyncList.h"
#include "drivers/common/Timer.h"
#include "drivers/pemk/ControlCodes.h"

namespace pemk {

class CControlDevice;
class CStubDevice;
class CUsbPdo;

class CVirtualHcd : public CDeviceBase {
 public:
  CVirtualHcd();
  ~CVirtualHcd() override;

  ksim::NtStatus DispatchCreate(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchClose(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchDevCtrl(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchIntrenalDevCtrl(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchPower(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchSystemControl(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchPnp(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchDefault(ksim::DeviceObject* device, ksim::Irp* irp) override;
  virtual ksim::NtStatus AttachToDevice(ksim::DriverObject* driver,
                                        ksim::DeviceObject* physical_device);

  // The root hub (RootHub.cpp).
  ksim::NtStatus AddNewPdo(ksim::Irp* irp, const VIRTUAL_DEVICE_ADD* record);
  ksim::NtStatus RemovePdo(ksim::Irp* irp, const VIRTUAL_DEVICE_ADD* record);
  ksim::NtStatus SetUserSid(ksim::Irp* irp, const uint8_t* input);
  ksim::NtStatus SetupPoolList(ksim::Irp* irp);
  // Under the list lock: the listed device with that identity, referenced.
  CUsbPdo* FindPdo(const VIRTUAL_DEVICE_ADD* record);
  // Under the list lock: takes `device` out of the device list (or the
  // removed list); true when it was there.
  bool FindPdo(CUsbPdo* device, bool removed_list);
  void SetUsbPort(CUsbPdo* device);
  ksim::Wchar* CreateUnicInstanceID(const ksim::Wchar* hardware_ids, const ksim::Wchar* instance_id,
                                    uint32_t* bytes);
  CUsbPdo* FindDoublePdo(CUsbPdo* device);
  CUsbPdo* GetDevByPort(uint32_t port);
  // Deletes a removed device's bridge 5 s after plug and play removed it.
  static void WorkItmDeleteUsbDev(ksim::DeviceObject* device, WORK_ITEM_RECORD* record);
  // Makes "\DosDevices\HCDn" with the first free n (first add only).
  void CreateDosLink();
  // The virtual device on the request's handle, or null.
  static CUsbPdo* HandleDevice(ksim::Irp* irp);

  CSpinLock m_ListLock;
  CIoLock m_IoLock;
  CPtrArray<CUsbPdo> m_DeviceList;
  ksim::DeviceObject* m_pLowerDevice;
  ksim::DeviceObject* m_pPhysicalDevice;
  ksim::Wchar m_DosLinkBuffer[30];
  ksim::UnicodeString m_DosLinkName;
  ksim::UnicodeString m_DeviceName;
  ksim::UnicodeString m_InterfaceLink;
  CStubDevice* m_pHubStub;
  CControlDevice* m_pControl;
  uint8_t m_bLinkCreated;
  uint8_t m_bLinkMade;  // a link was really made (never delete another HCDn)
  uint8_t m_bInsulation;
  void* m_hDiskNotification;
  uint32_t m_HighestPort;
  CEventLock m_AddRemoveLock;
  CPtrArray<CUsbPdo> m_RemovedList;
  CEvent m_RemovalEvent;
  // The storage scans (StorageScan.cpp): the worker runs them, the timer
  // posts the next one while disks keep being found.
  CSyncList m_StorageWorker;
  CTimer m_StorageTimer;

 private:
  ksim::NtStatus StartDevice(ksim::Irp* irp);
  ksim::NtStatus RemoveDevice(ksim::Irp* irp);
  ksim::NtStatus RelationsPdos(ksim::Irp* irp);
  ksim::NtStatus PassDown(ksim::Irp* irp);
  void DeleteChild(CStubDevice* child);
  void StartStorageInsulation();
  void StopStorageInsulation();
};

}  // namespace pemk
