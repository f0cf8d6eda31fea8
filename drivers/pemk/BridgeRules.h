#pragma once

// The per-device rules of a virtual device's URB forwarding: whether the
// sender waits for the answer (and for how many 8 ms ticks), pends at once,
// has a worker complete it while it waits, or gets its request completed
// here with a copy still going to the service; the bulk-in read-ahead and
// the interrupt order keeper when the driver's "Parameters" ask for them;
// and the countdown timer that turns long waits into pending requests (it
// ticks only while some wait counts down).
// The rules themselves live in drivers/usbforward; this plugs them into
// the bridge.

#include <cstdint>

#include "drivers/common/Timer.h"
#include "drivers/usbforward/ForwardRecord.h"
#include "drivers/usbforward/InterruptOrder.h"
#include "drivers/usbforward/PendingRules.h"
#include "drivers/usbforward/ReadAhead.h"

namespace pemk {

class CUsbDevToTcp;
class CUsbPdo;
struct IRP_NUMBER;

class CBridgeRules : public ForwardBridge {
 public:
  // Reads the tuning values.
  explicit CBridgeRules(CUsbDevToTcp* bridge);
  ~CBridgeRules() override;

  // Decides for an URB request of `device` (its record `Synchronous` at
  // first): sets Synchronous, Countdown, ManualPending, completes it here
  // (AutoCompleted with its advance copy), takes it into its pipe's order,
  // serves it from read-ahead bytes (AutoRepeat, posted) or has the
  // read-ahead send it. True when the sender waits for the record's event.
  bool Apply(IRP_NUMBER* record, CUsbPdo* device);
  // Interrupt order at completion (a record in no order queue may always).
  bool MayComplete(IRP_NUMBER* record);
  void Completed(IRP_NUMBER* record);
  // An answer no request waited for: the read-ahead keeps its bytes.
  void AnswerForNobody(const uint8_t* header, const uint8_t* data, uint32_t data_length);
  // A request with this number was cancelled.
  void Cancelled(uint32_t number);
  // Ticks every 8 ms while the bridge has waits counting down.
  void StartCountdown();
  // Stops the countdown (the bridge no longer works).
  void StopCountdown();

  // What the read-ahead and the order keeper ask of the bridge.
  void GetIrpToRing3(ForwardRecord* record) override;
  ForwardRecord* NewIrpNumber(ForwardRecord* like) override;
  void FillIrpSave(ForwardRecord* record) override;
  void WaitForAnswer(ForwardRecord* record) override;
  void Post(ForwardRecord* record) override;
  void SetCompleteIrpWorkItm(ForwardRecord* record) override;

  static constexpr int32_t kTickMs = 8;

 private:
  static void CountdownDpc(ksim::Dpc* dpc, void* context, void*, void*);
  // A request that will not wait is marked pending before it is listed.
  static void MarkPendingFirst(IRP_NUMBER* record);
  // A request the bridge cannot take any more ends as if the device left.
  void Refuse(IRP_NUMBER* record);

  CUsbDevToTcp* m_pBridge;
  ForwardTuning m_Tuning;
  CReadAhead* m_pReadAhead;
  CInterruptOrder* m_pOrder;
  CTimer m_Timer;
};

}  // namespace pemk
