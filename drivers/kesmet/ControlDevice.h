#pragma once

// The control device "\Device\KesmetControl", kesmet's only interface to
// user mode: the service shares and unshares ports through it (one handle
// per shared port), waits for devices and hands over the pools; the setup
// tool attaches the filter to a hub at run time. It keeps the list of
// shared-port records and the list of hub filters. Only LocalSystem and
// the administrators may open it.

#include <cstdint>

#include "drivers/common/DeviceBase.h"
#include "drivers/common/IoLock.h"
#include "drivers/common/Locks.h"
#include "drivers/common/PtrList.h"
#include "drivers/kesmet/KesmetControl.h"
#include "platform/kernel/Security.h"

namespace kesmet {

class CHubFilterDevice;
class CPdoStubExtension;
class CUsbPortToTcp;

class CFilterControlDevice : public CDeviceBase {
 public:
  CFilterControlDevice();
  ~CFilterControlDevice() override;

  ksim::NtStatus DispatchCreate(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchClose(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchDevCtrl(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchCleanup(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchDefault(ksim::DeviceObject* device, ksim::Irp* irp) override;

  ksim::NtStatus CreateDevice(ksim::DriverObject* driver);
  void DeleteDevice();

  // Counted references, or null.
  CUsbPortToTcp* GetUsbPortToTcp(const USB_DEV_SHARE& share);
  CUsbPortToTcp* GetUsbPortToTcp(CPdoStubExtension* child);
  CPdoStubExtension* FindPdoUsbPort(const USB_DEV_SHARE& share);
  CPdoStubExtension* FindPdoUsbDev(const USB_DEV_SHARE& share);

  // The hub list (its own lock).
  PTR_LIST_NODE* AddHub(CHubFilterDevice* hub);
  void RemoveHub(PTR_LIST_NODE* position);
  int32_t HubCount();

  CPtrList m_PortList;
  CPtrList m_HubList;
  CIoLock m_IoLock;
  CSpinLock m_PortListLock;
  CSpinLock m_HubListLock;

 private:
  ksim::NtStatus AddUsbPortToTcp(ksim::Irp* irp);
  ksim::NtStatus RemoveUsbPortToTcp(ksim::Irp* irp);
  ksim::NtStatus GetDeviceId(ksim::Irp* irp);
  ksim::NtStatus AttachToUsbHub(ksim::Irp* irp);
  ksim::NtStatus BusDeviceRelations(ksim::Irp* irp);
  ksim::NtStatus GetInstanceId(ksim::Irp* irp);
  ksim::NtStatus DeviceRestart(ksim::Irp* irp);
  ksim::NtStatus PoolRequest(ksim::Irp* irp, bool read_pool);
  // Both lookups of a share record against the list (port, then identity);
  // under the port-list lock.
  template <typename Match1, typename Match2>
  CUsbPortToTcp* FindRecord(Match1 by_port, Match2 by_identity);
  // The hub named `name` (a counted reference), under the hub-list lock.
  CHubFilterDevice* FindHub(const ksim::Wchar* name);
  // The child on the record's hub and port (a counted reference).
  CPdoStubExtension* FindChild(const USB_DEV_SHARE& share);
  void Secure();

  ksim::SecurityDescriptor m_SecurityDescriptor;
  ksim::Acl* m_pDacl;
  bool m_bLinked;
};

// The record a control handle is bound to (FsContext), or null.
CUsbPortToTcp* BoundRecord(ksim::Irp* irp);

}  // namespace kesmet
