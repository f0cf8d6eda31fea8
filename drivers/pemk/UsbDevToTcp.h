#pragma once

// The request bridge of one virtual device: the two block pools shared
// with the service, the records of requests handed to the service and
// waiting for its answer, and the two threads that move them (the writer
// into the read pool, the answer reader out of the write pool).
//
// Plug and play requests travel as header-only records (capabilities carry
// their record) and their answers are copied back here. URBs travel with
// their request data (cut into several blocks when one is too small) and
// their answers fill the caller's URB; a cancelled URB completes at once and
// the service gets a cancel notice when it had been given the request. The
// records' bytes are made and read by the record codec (RecordCodec.h). Whether the sender waits for an URB's
// answer, pends, or has it completed here first is decided per request by
// the device's rules (CBridgeRules); isochronous ones complete in order and
// at the service's pace (CIsochPacing). Port requests travel as URBs do, with
// the few bytes of their buffer (PortRequests.h).

#include <cstdint>

#include "drivers/common/Event.h"
#include "drivers/common/IoLock.h"
#include "drivers/common/Lookaside.h"
#include "drivers/common/Locks.h"
#include "drivers/common/MemBuffer.h"
#include "drivers/common/PoolList.h"
#include "drivers/common/PtrList.h"
#include "drivers/common/SyncList.h"
#include "drivers/pemk/BusInterface.h"
#include "drivers/pemk/IsochPacing.h"
#include "drivers/pemk/PortRequests.h"
#include "drivers/usbforward/ForwardRecord.h"
#include "drivers/usbforward/InterfaceTable.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/Security.h"

namespace pemk {

class CBridgeRules;
class CUsbDevToTcp;
class CUsbPdo;
class CVirtualHcd;

// What ends a request that came while the writer still read its bytes,
// left for the writer to do once it has read them.
enum class EndAfterWrite : uint8_t { kNone, kCancelled, kDeviceGone };

// One request handed to the service. The ForwardRecord part is the state
// the device's rules (waiting, read-ahead, interrupt order) work on.
struct IRP_NUMBER : ForwardRecord {
  CUsbDevToTcp* Bridge;
  CUsbPdo* Device;
  int32_t ReleaseCount;  // freed by the release that brings it to 0
  uint8_t Waited;        // the sender waits on Done instead of completion
  uint8_t Cancelled;
  uint8_t X64;
  uint8_t CancelNotice;  // tells the service to cancel request `Number`
  uint8_t Written;       // handed to the service: its wait may count down
  // All its bytes are in the read pool (or its request went out before,
  // with a read-ahead's): only now is an answer to it possible.
  uint8_t Sent;
  EndAfterWrite EndWhenWritten;
  int32_t Countdown;     // 8 ms ticks the sender may wait before it pends; 0 = no limit
  uint8_t Isochronous;   // completed by the device's isochronous worker
  uint8_t* SavedRecord;  // a record built in advance (local completion, read-ahead copies)
  ksim::Event Done;
  // Kept at request time for the answer (relations list that came down).
  uint64_t KeptInformation;
  ksim::NtStatus KeptStatus;
};

class CUsbDevToTcp : public virtual CObjectBase {
 public:
  explicit CUsbDevToTcp(CVirtualHcd* owner);
  // Stops first when still working.
  ~CUsbDevToTcp() override;

  // A record for `irp` with two releases owed (the answer and the sender).
  IRP_NUMBER* NewIrpNumber(ksim::Irp* irp);
  void ReleaseIrpNumber(IRP_NUMBER* record);
  // The record takes the next request number.
  void Renumber(IRP_NUMBER* record);
  // Who puts a queued record into the read pool.
  enum class Writer : uint8_t {
    kThread,  // the bridge's writer thread
    // The forwarder itself, when nothing else is queued or being written:
    // a thread that holds the busy lock and may wait for room in the pool.
    kSender,
  };
  // Queues the record for the writer (it joins the list waiting for an
  // answer first) under the number it has. False when the bridge no longer
  // works.
  bool GetIrpToRing3(IRP_NUMBER* record, Writer writer = Writer::kThread);
  // A request of `device` (or of the hub stub's description) for the
  // service: STATUS_PENDING once queued, else completed here.
  ksim::NtStatus OutIrpToTcp(CUsbPdo* device, ksim::Irp* irp);
  // Completes a forwarded request with the status and information it
  // carries, and releases what its forwarding holds. A request of an
  // interrupt pipe answered out of turn waits for the ones before it.
  void CompleteIrp(IRP_NUMBER* record);
  // Hands the record to the completion threads (here when there are none).
  void PostCompletion(IRP_NUMBER* record);
  // Lists an URB request for its answer (cancel routine set) and, unless
  // `answer_only`, queues it for the writer; a record completed here
  // (`AutoCompleted`) is only queued. False when the bridge no longer works.
  bool QueueUrb(IRP_NUMBER* record, bool answer_only = false, Writer writer = Writer::kThread);
  // Builds the record's advance copy of its URB request.
  bool FillIrpSave(IRP_NUMBER* record);
  // One tick of the 8 ms countdown of waited requests; false when no wait
  // counts down any more (the timer then stops).
  bool CountDown();
  // Ends every request still waiting for an answer with
  // STATUS_UNSUCCESSFUL: USBD_STATUS_CANCELED for one the service has not
  // been given, USBD_STATUS_STALL_PID for one it has.
  void CancelIrp();
  // Ends the threads and unmaps both pools; waits for users of the busy
  // lock. Idempotent.
  void Stop();

  // Pool set-up of the control device: maps the pool the code names and
  // starts its thread.
  ksim::NtStatus SetupPool(uint32_t code, const void* header, uint32_t output_length,
                           void* output);
  // Pool reset of the control device: unmaps the pool the code names.
  void ResetPool(bool read_pool);
  // Until the service has set the pools up, or the bridge stopped waiting
  // for them (any thread that may block).
  void WaitForPools();

  // Held by everything that runs in the bridge from outside the calls of
  // its device (forwarders, timers, workers, the bridge's own threads):
  // Stop waits until every hold is given back. Any IRQL up to DISPATCH.
  void AcquireBusy() { m_BusyLock.Acquire(); }
  void ReleaseBusy() { m_BusyLock.Release(); }
  // False once the device is going: no request is taken any more.
  bool IsWorking() const { return m_bWork != 0; }
  // The device is going: new requests are turned away and whoever waits
  // for the pools wakes.
  void StopWorking();

  // The device object it serves; null once plug and play removed it.
  CUsbPdo* device() const { return m_pDevice; }
  void SetDevice(CUsbPdo* device) { m_pDevice = device; }

  // Where the drive letters of the device's disks move to (empty: they
  // stay); at most `max_characters` of `prefix` are kept.
  void SetDosPrefix(const ksim::Wchar* prefix, size_t max_characters);
  const ksim::Wchar* dos_prefix() const { return m_DosPrefix; }
  // The user the device is for: the access text of its device objects and
  // the user's SID (null: no valid SID came, the last one stays). True when
  // the SID was taken.
  bool SetUser(const char* security_text, const ksim::Sid* sid);
  bool HasUser() const { return m_SecurityText[0] != 0; }
  const ksim::Sid* user_sid() const;

  // What the device's rules and the URB marshalling read: the selected
  // interfaces, the device's USB version, its frame clock.
  CInterfaceTable* interfaces() { return &m_Interfaces; }
  uint16_t usb_version() const { return m_UsbVersion; }
  CFrameClock& frame_clock() { return m_FrameClock; }

  // The oldest isochronous OUT transfer the service has in full, out of
  // the answer list; null when there is none.
  IRP_NUMBER* TakeOldestIsochronousOut();

 private:
  CVirtualHcd* m_pOwner;
  CUsbPdo* m_pDevice;
  CPoolList m_poolToTcpRead;   // the driver writes, the service reads
  CPoolList m_poolToTcpWrite;  // the service writes the answers
  CEvent m_PoolReady;
  uint8_t m_bPoolUsed;
  volatile int32_t m_bWork;
  CIoLock m_BusyLock;  // held by forwarders and the bridge's threads
  CSpinLock m_Lock;    // guards the answer list and the request numbers
  CPtrList m_listIrpAnswer;
  CSyncList m_ToService;
  uint32_t m_NextNumber;
  ksim::Wchar m_DosPrefix[200];
  char m_SecurityText[200];
  uint8_t m_Sid[68];
  uint8_t m_SidSet;
  int32_t m_Stopped;
  // A record is being written to the read pool, by the writer or by the
  // forwarder that queued it (under m_ToService's lock).
  uint8_t m_Writing;
  // The idle callback runs on the answer reader: a request it sends must not
  // wait for room in the read pool there, while the service may be waiting
  // for that thread to make room in the write pool.
  volatile int32_t m_CallingBack = 0;
  // The device's selected interfaces (selection answers fill it) and USB
  // version, for the URB marshalling.
  CInterfaceTable m_Interfaces;
  uint16_t m_UsbVersion;
  CSpinLock m_InterfaceLock;  // the writer reads the table, answers change it
  // The writer's buffer for a record's data, reused and only grown (a fresh
  // allocation per request cost the writer more than the copy itself).
  CMemBuffer* m_pRequestBuffer = nullptr;
  // The device's frame number: QueryBusTime and the frame number answered
  // here read it.
  CFrameClock m_FrameClock;
  CBridgeRules* m_pRules;
  // Records come from here, so that a request costs no pool allocation.
  CLookaside* m_pRecords;
  uint8_t m_CountdownArmed;  // under m_Lock
  CIsochPacing m_Isoch;
  // The callback of the idle notification that pends, called on the
  // service's idle notice; zero while none pends.
  UsbIdleCallbackInfo m_IdleCallback{};
  CSpinLock m_IdleLock;

  ksim::NtStatus ForwardPnp(IRP_NUMBER* record);
  ksim::NtStatus ForwardUsbRequest(CUsbPdo* device, ksim::Irp* irp);
  uint32_t NextNumber();  // under m_Lock
  IRP_NUMBER* TakeRecord();  // zeroed; null when none can be had
  bool WriteRecord(IRP_NUMBER* record);
  // The request buffer with room for `length` bytes; null when it cannot grow.
  uint8_t* RequestBuffer(uint32_t length);
  // The record's 96-byte header from its request's current stack location.
  void FillHeader(const IRP_NUMBER* record, uint8_t* header, uint32_t data_length);
  // An idle notification that ends takes its callback with it: its caller
  // may free what the callback uses once the request is back.
  void ForgetIdleCallback(ksim::Irp* irp);
  // A cancelled or failed request wakes its waiting sender, else completes.
  void FinishUrb(IRP_NUMBER* record);
  // Tells the service to drop a request it was given.
  void QueueCancelNotice(const IRP_NUMBER* cancelled);
  // The status of a request cancelled by its sender.
  static void SetCancelled(ksim::Irp* irp);
  static void CancelUrb(ksim::DeviceObject* device, ksim::Irp* irp);
  // Completes a listed URB request as cancelled and tells the service when
  // it was given the request.
  void CancelWaiting(ksim::Irp* irp);
  // Under m_Lock: true when the writer is still reading the record's
  // bytes, which then leaves `end` to it (its sender may free them the
  // moment the request ends).
  static bool LeaveToWriter(IRP_NUMBER* record, EndAfterWrite end);
  // Ends a cancelled request; `given`: the service has it, and hears of
  // the cancel.
  void EndCancelled(IRP_NUMBER* record, bool given);
  // Ends a request of a device that went; `given`: the service had it.
  void EndDeviceGone(IRP_NUMBER* record, bool given);
  // The pool's call once the record's last byte is copied.
  static void MarkSent(void* record);
  void Answer(const CMemBuffer& answer);
  // The waiting record with `number` (or of `irp`, or `record` itself when
  // given), out of the list. By number (an answer) only one that is Sent.
  IRP_NUMBER* TakeWaiting(uint32_t number, const ksim::Irp* irp = nullptr,
                          const IRP_NUMBER* record = nullptr);
  // The record goes to the read pool (or waits for a read-ahead answer):
  // its wait counts down from now. Called under m_Lock; true when the caller
  // must start the countdown timer.
  bool MarkWritten(IRP_NUMBER* record);
  // Frees what the writer will never take (queued as it stopped).
  void DropUnwritten();
  // Queues the record for the writer thread, or has the sender write it.
  void HandToWriter(IRP_NUMBER* record, Writer writer);
  // The writer's next record once no other write is in progress; null
  // ends the writer.
  void* NextToWrite();
  // The write in progress is over; true when records wait for the writer.
  bool EndWrite();
  void WriteToService(IRP_NUMBER* record);
  static void ItemWriteToService(CSyncList* list, void* context);
  static void AnswerReader(void* context);
};

}  // namespace pemk
