#pragma once

// The request engine of one shared port: a reader thread takes the
// service's request records from the write pool and sends each, built by
// the translation (RequestTranslation.h), down to the real device behind
// the stub (or to its hub); completions are queued as answers, which a
// writer thread puts into the read pool, cut into blocks where needed.
// Requests in flight can be cancelled by the service; isochronous OUT
// transfers are paced (at most four at the device, the service told when
// its queue grows and drains); the device's idle callback and the pace
// become notices to the service.
//
// Who frees a request is decided once, by an atomic exchange of its
// completion state: the completion, or a canceller that got there first.
// Threads and requests hold references to the shared-port record, so the
// engine (which the record owns) outlives them.

#include <cstdint>

#include "drivers/common/Event.h"
#include "drivers/common/IoLock.h"
#include "drivers/common/Locks.h"
#include "drivers/common/Lookaside.h"
#include "drivers/common/MemBuffer.h"
#include "drivers/common/PoolList.h"
#include "drivers/common/PtrList.h"
#include "drivers/kesmet/BufferCache.h"
#include "drivers/kesmet/Forwarding.h"
#include "drivers/kesmet/RequestTranslation.h"

namespace kesmet {

class CPortEngine;

// One request sent to the device (or answered without it).
struct FORWARD_REQUEST {
  CPortEngine* Engine;
  CPdoStubExtension* Owner;  // referenced; null for the engine's notices
  ksim::DeviceObject* Target;
  IRP_SAVE Header;
  ksim::Irp* Irp;
  TRANSLATION Translation;
  uint8_t Flags;
  volatile int32_t State;
  uint32_t Resubmissions;
  bool Refused;
  bool HubTarget;
  PTR_LIST_NODE* InFlight;
};

class CPortEngine : public CPortForwarding, public CDeviceView {
 public:
  // Request flags.
  static constexpr uint8_t kSenderX64 = 0x01;
  static constexpr uint8_t kPaced = 0x02;
  static constexpr uint8_t kCancelledByService = 0x04;
  static constexpr uint8_t kNoAnswer = 0x10;
  static constexpr uint8_t kRepeat = 0x40;
  // Completion states.
  static constexpr int32_t kInFlight = 0;
  static constexpr int32_t kCancelling = 1;
  static constexpr int32_t kCancelled = 2;
  static constexpr int32_t kCompleted = 3;
  static constexpr int32_t kMaxPacedInFlight = 4;

  explicit CPortEngine(CUsbPortToTcp* port);
  ~CPortEngine() override;

  bool Start() override;
  void Stop() override;
  void WakeReader() override;
  void OnPresent() override;
  void OnStubStopping(CPdoStubExtension* stub) override;
  void WaitForIdle() override;
  void OnStubRemoving(CPdoStubExtension* stub) override;
  void OnIdle() override;
  void CancelAll() override;
  ksim::NtStatus MapPool(bool read_pool, ksim::Irp* irp) override;
  void ResetPool(bool read_pool) override;
  ksim::NtStatus CancelIrpToAnswer(ksim::Irp* irp) override;

  // The device view's hooks.
  void DropPacedRequests() override;
  void DeviceIdle() override { OnIdle(); }
  bool PortSpeed(uint8_t* speed) override;

  // One record of the service (its header, then its data).
  void PutIrpToDevice(const uint8_t* record, uint32_t length);

  // Requests in flight at the device, paced ones waiting, answers queued.
  int32_t InFlightCount();
  int32_t PacedWaiting();

 private:
  static void ItemReadFromSrv(void* context);
  static void ItemWriteToSrv(void* context);
  static void PacerWorker(void* context);
  static ksim::NtStatus IoCompletionIrp(ksim::DeviceObject* device, ksim::Irp* irp, void* context);

  // Under the in-flight lock: a canceller takes over a request still in
  // flight (its completion then leaves the freeing to the canceller).
  static bool Claim(FORWARD_REQUEST* request);
  // Outside the lock: cancels a claimed request and frees it when it has
  // completed meanwhile.
  void CancelClaimed(FORWARD_REQUEST* request);
  FORWARD_REQUEST* NewRequest(CPdoStubExtension* owner);
  void FreeRequest(FORWARD_REQUEST* request);
  void Send(FORWARD_REQUEST* request);
  void SubmitPaced(FORWARD_REQUEST* request);
  void QueueAnswer(FORWARD_REQUEST* request);
  // The bytes of data the answer of `request` carries after its header
  // (none for a refused request or the empty entry).
  uint32_t AnswerSize(const FORWARD_REQUEST* request);
  // Writes a queued entry, whose answer carries `size` bytes of data, into
  // the read pool (or drops it when the device is being deleted); the
  // thread that holds the writer's turn.
  void Deliver(FORWARD_REQUEST* request, uint32_t size);
  // Gives the writer's turn back; true when answers were queued meanwhile.
  bool EndWrite();
  void WriteAnswer(FORWARD_REQUEST* request, uint32_t size);
  void ReSendInRequest(FORWARD_REQUEST* request);
  void CancelControlIrp();
  // A notice of kesmet's own (pace or idle) as an answer.
  void SendNotice(uint32_t code, uint64_t information);
  // Publishes a zeroed block, which the other side reads as no record.
  static void PublishEmpty(CPoolList* pool);
  bool Running() const { return __atomic_load_n(&m_bRunning, __ATOMIC_SEQ_CST) != 0; }

  CPoolList m_WritePool;
  CPoolList m_ReadPool;
  CBufferCache m_RequestBuffers;
  CLookaside m_Records;
  CIoLock m_InFlightCounter;
  CSpinLock m_InFlightLock;
  CPtrList m_InFlight;
  CSpinLock m_AnswerLock;
  CPtrList m_Answers;
  // Under m_AnswerLock: a thread writes into the read pool (the writer
  // thread, or one that writes its own answer): one at a time, in order.
  uint8_t m_Writing;
  CEvent m_AnswerReady;
  CMemBuffer m_RequestBuffer;
  CMemBuffer m_AnswerBuffer;
  // The pacer.
  CSpinLock m_PacerLock;
  int32_t m_PacedInFlight;
  CPtrList m_PacedWaiting;
  // One token per completed paced request.
  volatile int32_t m_PacerTokens;
  CEvent m_PacerReady;
  volatile uint8_t m_bRunning;
  volatile int32_t m_Threads;
  CEvent m_ThreadsGone;
};

}  // namespace kesmet
