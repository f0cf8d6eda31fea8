#pragma once

// The hub filter device kesmet attaches above every root and external hub:
// it watches the hub's bus relations, attaches a child filter above every
// device object the hub reports, finds the hub port of each (so that the
// service can name it) and binds the child of a shared port to its record.

#include <cstdint>

#include "drivers/common/FilterDeviceBase.h"
#include "drivers/common/PdoList.h"
#include "drivers/common/PtrList.h"
#include "platform/kernel/Pnp.h"

namespace kesmet {

class CPdoStubExtension;

class CHubFilterDevice : public CFilterDeviceBase, public CPdoList {
 public:
  CHubFilterDevice();
  ~CHubFilterDevice() override;

  ksim::NtStatus DispatchPnp(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus AttachToDevice(ksim::DriverObject* driver,
                                ksim::DeviceObject* physical_device) override;

  // The hub port of the child whose hardware id the hub reports on a port
  // no other child holds; 0 when none (ports 1 to 128 are asked).
  uint32_t GetUsbDeviceAddressFromHub(ksim::DeviceObject* child, bool lock);
  // The Address of the child's capabilities (0xFFFFFFFF when unknown).
  static uint32_t GetUsbDeviceAddress(ksim::DeviceObject* child);
  // Ports with a device connected.
  uint32_t GetCountUsbDevs();
  void QueryRelations(const ksim::DeviceRelations* relations) override;
  COwnedObject* AddPdo(ksim::DeviceObject* physical_device) override;
  bool VerifyShared(CPdoStubExtension* child, ksim::DeviceObject* physical_device);

  // The child filter holding port `port` (a counted reference), or null.
  CPdoStubExtension* FindDevice(uint32_t port, bool lock);
  void InitName(ksim::DeviceObject* physical_device);
  // Signals and drops every relations waiter.
  void ClearEvent();
  // Adds a waiter signalled after the next relations pass (false: none).
  bool AddRelationsWaiter(CEvent* event);
  void RemoveRelationsWaiter(CEvent* event);

  // IOCTL_USB_GET_NODE_CONNECTION_INFORMATION for `port` on the hub (its
  // stack's top); false when the request fails. `answer` holds 1024 bytes.
  bool NodeConnection(uint32_t port, uint8_t* answer);
  // The Speed of IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX for `port`;
  // false when the hub does not answer it.
  bool PortSpeed(uint32_t port, uint8_t* speed);
  // A buffered hub request to the top of the hub's stack, the 1024 bytes of
  // `buffer` going both ways; false when it fails.
  bool HubRequest(uint32_t code, uint8_t* buffer);

  PTR_LIST_NODE* m_HubListPosition;
  bool m_bListed;
  ksim::Wchar m_HubName[100];
  ksim::DeviceObject* m_HubPdo;
  CPtrList m_RelationsWaiters;
  CPdoStubExtension* m_pHubTarget;
  uint8_t m_bRelationsChanged;

 protected:
  void DestroyRemoved() override;

 private:
  ksim::NtStatus PnpRemove(ksim::Irp* irp);
  // A hub connection request `code` about `port`, answered into the 1024
  // bytes of `answer`.
  bool ConnectionRequest(uint32_t code, uint32_t port, uint8_t* answer);
  // Children whose devices stayed on the bus through their removal wait
  // for their next enumeration; with the hub gone there is none: they let
  // go of their device objects.
  void ReleaseRemovedChildren();
};

// Whether the device object belongs to the virtual hub driver.
bool IsVirtualHubDevice(ksim::DeviceObject* device);
// Whether a list of ids (a multi-string) names a hub: the hardware ids
// "ROOT_HUB"/"HUB" test, or the compatible ids "USB\CLASS_09" test.
bool HardwareIdsNameHub(const ksim::Wchar* ids);
bool CompatibleIdsNameHub(const ksim::Wchar* ids);
// The child-is-hub test: asks the child's stack for its ids (50 ms each).
bool ChildIsHub(ksim::DeviceObject* child);
// IRP_MN_QUERY_ID to the top of `device`'s stack, waited for at most
// `timeout_ms` (-1: no limit) and cancelled after; the list (paged pool,
// the caller frees it) or null.
ksim::Wchar* QueryId(ksim::DeviceObject* device, uint32_t id_type, int32_t timeout_ms);

}  // namespace kesmet
