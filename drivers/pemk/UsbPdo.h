#pragma once

// The physical device object of one virtual USB device: named
// "\Device\USBPDO-n", it fetches the real device's ids and texts from the
// service before it is reported, answers them to plug and play itself and
// hands every other request to its bridge.

#include <cstdint>

#include "drivers/common/DeviceBase.h"
#include "drivers/common/Event.h"
#include "drivers/common/IoLock.h"
#include "drivers/common/KernelUtils.h"
#include "drivers/common/Locks.h"
#include "drivers/common/PdoList.h"
#include "drivers/common/PtrList.h"
#include "drivers/pemk/ControlCodes.h"
#include "platform/kernel/Security.h"

namespace pemk {

class CStorageFilter;
class CUsbDevToTcp;
struct IRP_NUMBER;
class CVirtualHcd;

// An id or text the service answered, with its length in bytes.
struct PDO_STRING {
  ksim::Wchar* Text;
  uint32_t Bytes;
};

// The list part holds the storage filters above the device's children.
class CUsbPdo : public CDeviceBase, public virtual CPdoList {
 public:
  CUsbPdo();
  ~CUsbPdo() override;

  ksim::NtStatus CreateDevice(const VIRTUAL_DEVICE_ADD* record);
  static void IoWorkItmInit(ksim::DeviceObject* device, WORK_ITEM_RECORD* record);
  ksim::NtStatus InitConstParam();
  // A device plug and play never saw: its device object and bridge go now.
  void DeleteUnstarted();
  // Builds the user's access list once and applies it to the device object.
  void ApplyUserSecurity();

  ksim::NtStatus DispatchCreate(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchClose(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchIntrenalDevCtrl(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchPower(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchPnp(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchDefault(ksim::DeviceObject* device, ksim::Irp* irp) override;
  virtual ksim::NtStatus DispatchDefaultTcp(ksim::DeviceObject* device, ksim::Irp* irp);

  // The storage side (UsbPdoStorage.cpp).
  COwnedObject* AddPdo(ksim::DeviceObject* physical_device) override;
  // Records a link made for this device under `key`; DelLink deletes the
  // links recorded under `key` (case-insensitive) and forgets them.
  void AddLink(const ksim::UnicodeString* key, const ksim::UnicodeString* link);
  void DelLink(const ksim::UnicodeString* key);
  // True once a user has been set for the device.
  bool HasUser();
  // The user's security descriptor, built once; null without a user.
  const ksim::SecurityDescriptor* UserSecurity();
  // Attaches the top storage filter once a driver sits above the device.
  void AttachTopStorageFilter();

  // Clears the cancel routine and sets the status; for a URB submission
  // also the URB's status and, for transfers, its length. True for a URB.
  static bool SetIrpStatus(ksim::Irp* irp, ksim::NtStatus status, uint32_t usbd_status);
  // Sends a bus interface call block (and its buffer) to the service and
  // waits for the answer, which fills the block's results. False when the
  // service did not answer (no bridge, the device gone).
  bool SetInterfaceFunction(uint8_t* block, void* buffer);

  // The host controller that listed the device; null before it is listed.
  CVirtualHcd* Owner() const { return m_pOwner; }
  void SetOwner(CVirtualHcd* owner);
  // Takes the device's bridge and queues `work` to fetch the device's ids
  // and texts from the service; the work item holds a reference and the
  // I/O lock until the fetch ends (IoWorkItmInit).
  void StartIdFetch(CUsbDevToTcp* bridge, WORK_ITEM_RECORD* work);
  // The device's bridge to the service; null once plug and play removed it.
  CUsbDevToTcp* Bridge() const { return m_pTcp; }
  // True from CreateDevice until the service removes the device or plug and
  // play deletes it.
  bool IsPresent() const { return m_bPresent != 0; }
  // The service removed the device: it answers as gone from now on.
  void MarkRemovedByService() { m_bPresent = 0; }
  // Present, reported once its ids were fetched, and with a device object:
  // the hub's bus relations list it.
  bool IsInHubRelations() const;
  // The add record the device was made from.
  const VIRTUAL_DEVICE_ADD& Identity() const { return m_Identity; }
  bool HasIdentity(const VIRTUAL_DEVICE_ADD& record) const;
  // The hub port number (1-based), given by the host controller.
  uint32_t Port() const { return m_Port; }
  void AssignPort(uint32_t port) { m_Port = port; }
  // True when this device has those hardware ids and that instance id.
  bool HasInstanceIdOf(const ksim::Wchar* hardware_ids, const ksim::Wchar* instance_id) const;
  // True when `other` has the same four ids (compared ignoring case) and
  // this device has an instance id: plug and play would take them for one.
  bool IsTwinOf(const CUsbPdo& other) const;
  // `event` is set once plug and play has deleted the device.
  void SignalWhenDeleted(CEvent* event) { m_pRemovalEvent = event; }
  // The hub stub's description: it stands for the hub stub's `device`
  // (present while there is one) and for no device of its own, so the
  // requests forwarded through it are hub requests.
  void StandForHubStub(ksim::DeviceObject* device);
  bool StandsForHub() const { return m_pAttributedDevice == nullptr; }
  // The setup classes found at start that the bridge's rules treat apart.
  bool IsSmartCardReader() const { return m_bSmartCard != 0; }
  bool NeverAutoCompletes() const { return m_bNoAutoComplete != 0; }
  // A request handed to the bridge holds the I/O and request locks from
  // here until EndRequest, which its completion calls.
  void BeginRequest();
  void EndRequest();

 private:
  ksim::NtStatus PnpStartDevice(ksim::Irp* irp);
  ksim::NtStatus PnpRemoveDevice(ksim::Irp* irp);
  ksim::NtStatus PnpQueryId(ksim::Irp* irp);
  ksim::NtStatus PnpDeivceText(ksim::Irp* irp);
  ksim::NtStatus PnpDeivceRelations(ksim::Irp* irp);
  ksim::NtStatus GetControllerName(ksim::Irp* irp);
  ksim::NtStatus GetHubName(ksim::Irp* irp);
  bool SendDate(IRP_NUMBER* record);
  void ClearLinks();

  ksim::SecurityDescriptor m_SecurityDescriptor;
  ksim::Acl* m_pDacl;
  // Guards m_Links; nothing is called while it is held.
  CSpinLock m_LinkLock;
  // Counts the dispatches running on the device and the start work item;
  // removal waits for it to drain.
  CIoLock m_IoLock;
  // Counts the requests handed to the bridge, each until its completion.
  CIoLock m_RequestLock;
  uint32_t m_SystemPowerState;
  CVirtualHcd* m_pOwner;
  ksim::DeviceObject* m_pAttributedDevice;
  CUsbDevToTcp* m_pTcp;
  volatile uint8_t m_bPresent;
  volatile uint8_t m_bReported;
  VIRTUAL_DEVICE_ADD m_Identity;
  uint8_t m_bSmartCard;
  uint8_t m_bNoAutoComplete;
  uint32_t m_Port;
  PDO_STRING m_Description;
  PDO_STRING m_Location;
  uint32_t m_Locale;
  PDO_STRING m_DeviceId;
  PDO_STRING m_HardwareIds;
  PDO_STRING m_CompatibleIds;
  PDO_STRING m_InstanceId;
  ksim::UnicodeString m_InterfaceLink;
  CEvent* m_pRemovalEvent;
  CPtrList m_Links;
  CStorageFilter* m_pTopFilter;
};

}  // namespace pemk
