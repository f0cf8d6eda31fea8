#pragma once

// One device's URB engine: checks an URB's Length, fills the handles of a
// selection, and runs transfers on the device model. Transfers complete
// from a DPC (completion routines run at DISPATCH_LEVEL), pending ones can
// be cancelled, and unplugging completes them with STATUS_NO_SUCH_DEVICE.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/kernel/Irp.h"
#include "platform/kernel/usb/DeviceModel.h"

namespace ksim {
struct Dpc;
namespace usbsim {

struct UrbTransferState;

class UrbEngine {
 public:
  UrbEngine(std::shared_ptr<DeviceModel> model, uint32_t number);
  ~UrbEngine();

  // IOCTL_INTERNAL_USB_SUBMIT_URB; any IRQL up to DISPATCH_LEVEL.
  NtStatus Submit(Irp* irp);
  // The device is gone: every pending transfer completes with
  // STATUS_NO_SUCH_DEVICE and new URBs fail at once.
  void Gone();
  // The PDO goes but the device stays (its port is cycled): transfers in
  // progress are cancelled, later ones refused; the model stays connected.
  void Leave();
  // The endpoint behind a pipe handle (0xFF when unknown).
  uint8_t EndpointOf(uint64_t pipe_handle);

  DeviceModel& model() { return *model_; }

 private:
  friend struct UrbTransferState;
  NtStatus CompleteNow(Irp* irp, NtStatus status, uint32_t usbd_status);
  NtStatus SelectConfiguration(Irp* irp);
  NtStatus StartTransfer(Irp* irp, uint8_t endpoint, const SetupPacket* setup);
  bool Claim(UrbTransferState* state);
  static void CancelRoutine(DeviceObject* device, Irp* irp);
  static void FinishDpc(Dpc* dpc, void* context, void*, void*);

  std::shared_ptr<DeviceModel> model_;
  uint32_t number_;
  std::mutex mutex_;
  bool present_ = true;
  uint32_t next_handle_ = 1;
  std::map<uint64_t, uint8_t> pipes_;
  std::map<Irp*, std::shared_ptr<UrbTransferState>> pending_;
};

}  // namespace usbsim
}  // namespace ksim
