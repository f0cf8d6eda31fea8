#pragma once

// The request engine of one shared port, seen from the records, stubs and
// control requests that drive it: its pools, its threads, the requests in
// flight at the device and the answers on their way to the service. The
// shared-port record (UsbPortToTcp.h) owns one and calls these hooks at
// the points of its life named below; CreatePortForwarding makes it. The
// base class does nothing (a port that forwards nothing), so that every
// hook may be left to the engine that fills it in.

#include <cstdint>

#include "drivers/common/RefObject.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/Status.h"
#include "platform/kernel/Types.h"

namespace kesmet {

class CPdoStubExtension;
class CUsbPortToTcp;

class CPortForwarding : public virtual CObjectBase {
 public:
  explicit CPortForwarding(CUsbPortToTcp* port) : m_pPort(port) {}
  ~CPortForwarding() override {}

  // The record was made by a share request: start the threads (they wait
  // for their pools). False fails the share.
  virtual bool Start() { return true; }
  // The share ends (unshare or the handle's cleanup): clear the running
  // flag so the threads leave. Called under the record's delete lock.
  virtual void Stop() {}
  // The record is being deleted for good (its delayed delete): wake the
  // reader with an empty record so it sees that it no longer runs.
  virtual void WakeReader() {}

  // The stub of the record started and the device is present again.
  virtual void OnPresent() {}
  // The record stops serving `stub` (StopTcpServer): requests in flight get
  // their time, the stub's interfaces are reset and the device is
  // deconfigured. Runs before the record lets go of the stub.
  virtual void OnStubStopping(CPdoStubExtension* stub) { (void)stub; }
  // After the stub was let go: cancel what is queued and in flight and wait
  // until the record's requests are all gone.
  virtual void WaitForIdle() {}
  // The bound stub handles IRP_MN_REMOVE_DEVICE: in-flight requests are
  // cancelled and queued answers dropped; the stub's bus interface copies
  // and interface table are released (before the request goes down).
  virtual void OnStubRemoving(CPdoStubExtension* stub) { (void)stub; }
  // The stub's idle callback ran (the device may suspend).
  virtual void OnIdle() {}

  // A request that reaches a stub in stub mode and that the stub does not
  // handle itself (create, close, read, write, device control, cleanup,
  // shutdown): true when the engine took it (and completed or passed it).
  virtual bool DispatchStubRequest(CPdoStubExtension* stub, ksim::Irp* irp, ksim::NtStatus* result) {
    (void)stub;
    (void)irp;
    (void)result;
    return false;
  }

  // Control requests of the bound handle.
  // IOCTL_USBHUB_CANCEL: every request in flight at the device.
  virtual void CancelAll() {}
  // The two pool set-up codes: maps the pool (read = the one kesmet writes
  // its answers into) from the caller's header, writes the user address to
  // the output. kInvalidParameter when already mapped or on failure.
  virtual ksim::NtStatus MapPool(bool read_pool, ksim::Irp* irp) {
    (void)read_pool;
    (void)irp;
    return ksim::status::kInvalidParameter;
  }
  virtual void ResetPool(bool read_pool) { (void)read_pool; }
  // IOCTL_USBHUB_CANCEL_IRP_TO_ANSWER: the saved SELECT_CONFIGURATION
  // answer in the layout the first byte asks for; sets the answer length.
  virtual ksim::NtStatus CancelIrpToAnswer(ksim::Irp* irp) {
    (void)irp;
    return ksim::status::kInvalidParameter;
  }

 protected:
  // The record owns this engine; the engine does not hold a reference.
  CUsbPortToTcp* m_pPort;
};

// The engine for a new record (a counted reference, or null when there is
// no memory).
CPortForwarding* CreatePortForwarding(CUsbPortToTcp* port);

}  // namespace kesmet
