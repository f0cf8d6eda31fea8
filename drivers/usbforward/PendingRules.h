#pragma once

// What the forwarding of a virtual device's request does while the service
// runs it: wait for the answer (and for how many 8 ms ticks), pend at once,
// have a worker complete it while the dispatch routine waits (manual
// pending), or complete it locally before the service has seen it. Tuned
// per device by registry values under the driver's "Parameters" key.

#include <cstdint>

#include "drivers/usbforward/InterfaceTable.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/Types.h"

namespace pemk {

struct ForwardTuning {
  bool m_bBulkOutAutoComplete = false;
  bool m_bBulkOutPending = false;
  bool m_bBulkOutNotPending = false;
  bool m_bPrinterPending = false;
  bool m_bBulkInPending = false;
  bool m_bBulkInNotPending = false;
  bool m_bBulkAutoInRepeat = false;
  int32_t m_iBulkAutoInRepeatCount = 0;
  int32_t m_bBulkInDeferredPending = 0;
  int32_t m_bBulkOutDeferredPending = 0;
  int32_t m_bBulkInManualPending = 0;
  int32_t m_bBulkOutMnaulPending = 0;
  bool m_InterruptStictOrder = false;

  // Reads "<registry_path>\Parameters"; a missing key or value keeps 0.
  void Read(const ksim::UnicodeString* registry_path);
};

// What the device contributes to the rules.
struct ForwardDevice {
  CInterfaceTable* Interfaces;
  uint16_t UsbVersion;     // from the last device descriptor seen, 0x200 at first
  bool SmartCardClass;
  bool NoAutoCompleteClass;
};

struct PendingDecision {
  bool Pend = false;
  int32_t Countdown = 0;  // 8 ms ticks before a waited request pends; 0 = no limit
  bool ManualPending = false;
  bool Isochronous = false;
};

// The pending rules for a request's current stack location.
PendingDecision UrbPending(const ForwardTuning& tuning, const ForwardDevice& device, ksim::Irp* irp);
// The pipe rule of a bulk or interrupt transfer, into `decision`.
void GetPipePing(const ForwardTuning& tuning, const ForwardDevice& device, uint64_t pipe_handle,
                 PendingDecision* decision);

enum class LocalCompletion {
  kNone,
  kFrameNumber,  // answered from the frame clock
  kSuccess,      // completed with success; a copy still goes to the service
};
// Whether the request completes here, before the service sees it.
LocalCompletion VerifyAutoComplete(const ForwardTuning& tuning, const ForwardDevice& device,
                                   ksim::Irp* irp, ksim::Irql irql);

}  // namespace pemk
