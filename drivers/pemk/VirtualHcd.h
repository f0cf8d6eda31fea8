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

namespace ksim {
struct DeviceRelations;
}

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
  // Marks the request's control handle closed: an add queued on it before
  // the close adds nothing.
  void MarkHandleClosed(ksim::Irp* irp);
  ksim::NtStatus SetUserSid(ksim::Irp* irp, const uint8_t* input);
  ksim::NtStatus SetupPoolList(ksim::Irp* irp);
  ksim::Wchar* CreateUnicInstanceID(const ksim::Wchar* hardware_ids, const ksim::Wchar* instance_id,
                                    uint32_t* bytes);
  // A listed or removed device plug and play would take for `device`,
  // referenced; null when there is none.
  CUsbPdo* FindDoublePdo(CUsbPdo* device);
  // The listed device on that hub port, referenced; null when there is none.
  CUsbPdo* GetDevByPort(uint32_t port);
  // True while the service still wants `device` (it is in the device list).
  bool Lists(const CUsbPdo* device);
  // Takes `device` out of the removed list once plug and play deleted it.
  void ForgetRemoved(CUsbPdo* device);
  // The listed device at `index`, referenced; null past the end. The list
  // may change between calls.
  CUsbPdo* ReferencedDevice(int32_t index);
  int32_t DeviceCount();
  // The hub's bus relations: how many listed devices are in them, and
  // appends (referenced) at most `room` of their device objects.
  uint32_t CountInHubRelations();
  void AddHubRelations(ksim::DeviceRelations* relations, uint32_t room);
  // The highest port ever handed out; it never decreases.
  uint32_t HighestPort() const { return m_HighestPort; }
  // Deletes a removed device's bridge 5 s after plug and play removed it.
  static void WorkItmDeleteUsbDev(ksim::DeviceObject* device, WORK_ITEM_RECORD* record);
  // The virtual device on the request's handle, or null.
  static CUsbPdo* HandleDevice(ksim::Irp* irp);

  // What the children ask of their bus.
  CStubDevice* HubStub() const { return m_pHubStub; }
  ksim::DeviceObject* LowerDevice() const { return m_pLowerDevice; }
  ksim::DeviceObject* PhysicalDevice() const { return m_pPhysicalDevice; }
  // "\DosDevices\HCDn", the name the devices give as their controller's.
  const ksim::UnicodeString& ControllerName() const { return m_DosLinkName; }

  // The storage scans (StorageScan.cpp): the worker runs them, the timer
  // posts the next one while disks keep being found.
  void QueueStorageScan();
  void CancelStorageRescan();
  void RescanStorageIn(int32_t milliseconds);

 private:
  // Under the list lock: the listed device with that identity, referenced.
  CUsbPdo* FindPdo(const VIRTUAL_DEVICE_ADD* record);
  // Under the list lock: takes `device` out of the device list (or the
  // removed list); true when it was there.
  bool FindPdo(CUsbPdo* device, bool removed_list);
  // Under the list lock: gives `device` the lowest port no listed device has.
  void SetUsbPort(CUsbPdo* device);
  // Makes "\DosDevices\HCDn" with the first free n (first add only).
  void CreateDosLink();
  ksim::NtStatus StartDevice(ksim::Irp* irp);
  ksim::NtStatus RemoveDevice(ksim::Irp* irp);
  ksim::NtStatus RelationsPdos(ksim::Irp* irp);
  ksim::NtStatus PassDown(ksim::Irp* irp);
  void DeleteChild(CStubDevice* child);
  void StartStorageInsulation();
  void StopStorageInsulation();

  // Guards both device lists, the present flags and ports of the devices
  // in them, and m_HighestPort. Only those and the reference counts of the
  // devices and their device objects are touched while it is held.
  CSpinLock m_ListLock;
  // Counts the dispatches running on the controller; stop and remove wait
  // for it to drain.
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
  // Makes adds and removes (the control device's worker and a handle's
  // cleanup) run one at a time, each from its lookup to the end of its
  // device's set-up or removal: it is held across the calls to the device
  // and its bridge on purpose, and no path that takes it runs under it.
  CEventLock m_AddRemoveLock;
  CPtrArray<CUsbPdo> m_RemovedList;
  CEvent m_RemovalEvent;
  CSyncList m_StorageWorker;
  CTimer m_StorageTimer;
};

}  // namespace pemk
