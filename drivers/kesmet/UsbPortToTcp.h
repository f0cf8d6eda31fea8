#pragma once

// The shared-port record: one per port (or device) the service shares. It
// keeps what the share named, whether the device is up behind its stub,
// the stub, the service's pending wait request and the flags of its
// restart and deletion; its request engine (Forwarding.h) carries the
// requests themselves.

#include <cstdint>

#include "drivers/common/Locks.h"
#include "drivers/common/PtrList.h"
#include "drivers/kesmet/Forwarding.h"
#include "drivers/kesmet/KesmetControl.h"
#include "platform/kernel/Irp.h"

namespace kesmet {

class CPdoStubExtension;

class CUsbPortToTcp : public virtual CObjectBase {
 public:
  CUsbPortToTcp();
  ~CUsbPortToTcp() override;

  // Copies the share data (hub name and port, or the device identity) and
  // starts the engine; false when the engine cannot be had.
  bool InitPdo(const USB_DEV_SHARE& share);

  // Whether the record names the port `port` of hub `hub_name` (first
  // pass) or, named by identity, the device `identity` (second pass).
  bool NamesPort(const ksim::Wchar* hub_name, uint32_t port) const;
  bool NamesDevice(const ksim::Wchar* identity) const;

  // The stub started: the device is present; a waiting request succeeds.
  void StartTcpServer();
  // The stub stops serving (device gone or unshared): a waiting request
  // fails unless the record restarts or its device is being removed (it
  // waits for the device's return), the stub is let go; with
  // m_bDelayedDelete the record goes too.
  void StopTcpServer();
  // The same for an old stub a new child replaces; the record keeps its
  // stub field.
  void StopTcpServer(CPdoStubExtension* old_stub);
  // The removal of `stub`'s device begins: while `stub` is the record's
  // stub the record is marked restarting and removing (true). A stub a new
  // one has replaced meanwhile leaves the record, its presence, its wait
  // and its engine as the new stub has them (false): the new binding
  // stopped the old stub already.
  bool BeginStubRemoval(CPdoStubExtension* stub);
  // StopTcpServer() for the stub of a device that is gone, while it is the
  // record's stub; nothing once another stub took its place.
  void StopRemovedStub(CPdoStubExtension* stub);
  // IOCTL_USBHUB_DEVICE_RESTART marks the record restarting; the count of
  // removals begun so far, for CancelRestart.
  uint32_t BeginRestart();
  // The restart request failed: the restart flag goes, unless a removal of
  // the record's stub began after BeginRestart gave `removals` (the flag is
  // that removal's then, and keeps the service's wait for the return).
  void CancelRestart(uint32_t removals);
  // IOCTL_USBHUB_WAIT_INSERT_DEV.
  ksim::NtStatus SetWaitIrp(ksim::Irp* irp);
  // Completes and forgets a pending wait request with `result`.
  void CompletePendingWait(ksim::NtStatus result);
  // The record leaves for good: a work item wakes the reader, waits 5 s
  // and drops the shared-port list's reference. Once only.
  void DelayedDelete();
  // Makes `stub` the record's stub (a counted reference); the old one's
  // reference is dropped.
  void SetStub(CPdoStubExtension* stub);

  // Completes a wait request and gives back its count on the control
  // device.
  static void CompleteWaitIrp(ksim::Irp* irp, ksim::NtStatus result);

  ksim::Wchar m_HubName[200];
  uint32_t m_DeviceAddress;
  ksim::Wchar m_DevIdent[200];
  CPdoStubExtension* m_pStub;
  uint8_t m_bIsPresent;
  PTR_LIST_NODE* m_ListPosition;
  ksim::Irp* m_pWaitIrp;
  uint8_t m_bRelationsPending;
  uint8_t m_bDelayedDelete;
  uint8_t m_bAdditionDel;
  uint8_t m_bRemoving;
  uint8_t m_bRunning;
  bool m_bDeleteQueued;
  // Removals of the record's stub begun (BeginStubRemoval); under
  // m_StateLock.
  uint32_t m_Removals;
  CSpinLock m_StateLock;
  CEventLock m_DeleteLock;
  CPortForwarding* m_pForwarding;

 private:
  void StopFor(CPdoStubExtension* stub, bool forget_stub);
};

// Cancel routine of a pending wait request.
void CancelWaitIrp(ksim::DeviceObject* device, ksim::Irp* irp);

}  // namespace kesmet
