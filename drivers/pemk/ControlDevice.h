#pragma once

// The control device "\Device\NodrakControl": through it the service adds
// and removes virtual devices (one per handle, queued to one worker that
// pauses between them) and hands over each device's block pools.

#include <cstdint>

#include "drivers/common/SyncList.h"
#include "drivers/pemk/StubDevice.h"
#include "platform/kernel/Security.h"

namespace pemk {

class CControlDevice : public CStubDevice {
 public:
  explicit CControlDevice(CVirtualHcd* owner);
  // Stops the worker (it finishes the request in hand, pause included).
  ~CControlDevice() override;

  ksim::NtStatus DispatchDevCtrl(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchCleanup(ksim::DeviceObject* device, ksim::Irp* irp) override;
  bool RegisterInterface() override;
  // Lets only LocalSystem, the two service accounts and administrators in
  // (stored on the device object).
  void Secure();

  static void AddRemoveWorker(CSyncList* list, void* context);
  static uint32_t ReadPauseAddDel();

  CSyncList m_AddRemoveQueue;
  ksim::SecurityDescriptor m_SecurityDescriptor;
  ksim::Acl* m_pDacl;

 private:
  ksim::NtStatus SetDosDevPref(ksim::Irp* irp);
  ksim::NtStatus ResetPool(ksim::Irp* irp, bool read_pool);
};

void CanctlControl(ksim::DeviceObject* device, ksim::Irp* irp);

}  // namespace pemk
