#pragma once

// Storage insulation: a small filter above every device created below a
// virtual USB device, so that the driver knows each virtual device's whole
// device tree; the user's access list on those device objects; and the scan
// that moves the drive-letter links of the tree's disks out of "\GLOBAL??"
// to the virtual device's DOS device prefix.

#include <cstdint>

#include "drivers/common/FilterDeviceBase.h"
#include "drivers/common/OwnedObject.h"
#include "drivers/common/PdoList.h"
#include "drivers/common/SyncList.h"
#include "platform/kernel/Timers.h"

namespace pemk {

class CUsbPdo;
class CVirtualHcd;

inline constexpr uint32_t kStorageFilterTag = 0x62534643;  // "CFSb"
inline constexpr uint32_t kLinkRecordTag = 0x00434243;     // "CBC"

class CStorageFilter : public CFilterDeviceBase, public COwnedObject, public CPdoList {
 public:
  // `parent`: the virtual device whose tree this filter belongs to.
  explicit CStorageFilter(CUsbPdo* parent);

  ksim::NtStatus DispatchPnp(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus AttachToDevice(ksim::DriverObject* driver,
                                ksim::DeviceObject* physical_device) override;
  COwnedObject* AddPdo(ksim::DeviceObject* physical_device) override;

  CUsbPdo* m_pParent;
  uint8_t m_bSecurityApplied;
  ksim::DeviceObject* m_pPhysicalDevice;

 protected:
  // Shared through counted references: removal gives up the reference the
  // filter holds on itself while attached.
  void DestroyRemoved() override;

 private:
  // The links made for the device below go with it.
  void DeleteLinks();
  // The parent's access list on the parent's device object and on every
  // device object stacked above this filter's.
  void ApplyUserSecurity();
};

// A filter for `physical_device` attached above it, owned by `owner`'s
// list and added to it (no list: the caller alone holds it): the
// reference returned is the caller's.
CStorageFilter* AttachStorageFilter(CUsbPdo* parent, CPdoList* owner,
                                    ksim::DeviceObject* physical_device);

// One scan of the virtual devices' trees (the disk-interface notification's
// callback; the notification itself is not read).
ksim::NtStatus Detect_NewStorage(void* notification, void* context);
// The storage worker: one scan per item, until the stop item.
void StorageScanThread(CSyncList* list, void* context);
// The storage timer's DPC: posts a scan to the storage worker.
void StorageTimerDpc(ksim::Dpc* dpc, void* context, void* argument1, void* argument2);

}  // namespace pemk
