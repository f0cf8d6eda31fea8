/*
 * Turns the service's records into IRPs for one shared port's device, and their completions into
 * answer records. A record goes from PutIrpToDevice through BuildRequest to Send, or first into
 * the pacing queue; IoCompletionIrp hands it to QueueAnswer, and WriteAnswer frees it or sends it
 * again. Start runs one thread each for reading, writing and pacing, which loop until Stop clears
 * m_bRunning. Requests at the device stand in m_InFlight, finished ones may wait in m_Answers, and
 * m_Writing admits one thread at a time to the read pool. Code that has passed a request on must
 * not touch it again.
 */
#include "drivers/kesmet/PortEngine.h"

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/common/PoolLayout.h"
#include "drivers/kesmet/HubFilter.h"
#include "drivers/kesmet/Kesmet.h"
#include "drivers/kesmet/PdoStub.h"
#include "drivers/kesmet/UsbPortToTcp.h"
#include "drivers/usbforward/RequestMarshal.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Mdl.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Seh.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/Usb.h"

using namespace ksim;

namespace kesmet {
namespace {

constexpr uint32_t kRecordTag = 0x504C534C;
// The entry CancelControlIrp queues: the writer publishes an empty block.
FORWARD_REQUEST kEmptyEntry{};
// Length of WaitForIdle's first wait. When it runs out, the same event is waited for again without
// a limit, so this value does not bound the call.
constexpr int32_t kIdleFirstWaitMs = 5000;
// Time that requests still in flight get to finish before a stopping stub's pipes are aborted.
constexpr int32_t kStubGraceMs = 1000;

}  // namespace

// m_bRunning starts at 1 here and is not set again by Start, so an engine that was stopped stays
// stopped.
CPortEngine::CPortEngine(CUsbPortToTcp* port)
    : CPortForwarding(port),
      m_Records(0, sizeof(FORWARD_REQUEST), kRecordTag),
      m_Writing(0),
      m_AnswerReady(1, false),
      m_RequestBuffer(PoolType::kNonPaged, 4096),
      m_AnswerBuffer(PoolType::kNonPaged, 4096),
      m_PacedInFlight(0),
      m_PacerTokens(0),
      m_PacerReady(1, false),
      m_bRunning(1),
      m_Threads(0),
      m_ThreadsGone(0, true) {}

CPortEngine::~CPortEngine() {
  m_WritePool.Unmap();
  m_ReadPool.Unmap();
  m_RequestBuffers.ClearBuffer();
}

bool CPortEngine::Start() {
  DebugLog(this, 3, "Enable x64");
  // Cleared before the first thread exists; the thread that brings m_Threads down to 0 sets it
  // again.
  m_ThreadsGone.Clear();
  const KStartRoutine routines[] = {&CPortEngine::PacerWorker, &CPortEngine::ItemWriteToSrv,
                                    &CPortEngine::ItemReadFromSrv};
  for (KStartRoutine routine : routines) {
    // The reference and the count are taken before the thread starts, because the thread may run
    // to its end and give both back before StartSystemThread returns.
    m_pPort->AddRef();
    InterlockedIncrement(&m_Threads);
    if (!NtSuccess(StartSystemThread(routine, this))) {
      // Undoes the failed routine's share alone. Threads started in earlier rounds keep their own
      // references and run until Stop.
      m_pPort->Release();
      if (InterlockedDecrement(&m_Threads) == 0) m_ThreadsGone.Set();
      return false;
    }
  }
  return true;
}

void CPortEngine::Stop() {
  // The flag is cleared before any event is set: a woken thread tests it at once, and would go
  // back to waiting if it still read 1.
  __atomic_store_n(&m_bRunning, 0, __ATOMIC_SEQ_CST);
  // Threads still waiting for a pool, or inside one, leave.
  ke::SetEvent(&m_WritePool.m_ReadyEvent, 0, false);
  ke::SetEvent(&m_ReadPool.m_ReadyEvent, 0, false);
  m_WritePool.Unmap();
  m_ReadPool.Unmap();
  m_AnswerReady.Set();
  m_PacerReady.Set();
  // The waiting requests are dropped before the cancels, because each cancelled paced request
  // gives the pacer a token, for which it would send the next waiting one.
  DropPacedRequests();
  CancelAll();
}

void CPortEngine::WakeReader() {
  // Reaches the reader in either place it can block: the event ends its wait for the mapping, and
  // an empty block ends its wait for a record.
  ke::SetEvent(&m_WritePool.m_ReadyEvent, 0, false);
  if (m_WritePool.IsMapped()) PublishEmpty(&m_WritePool);
}

void CPortEngine::PublishEmpty(CPoolList* pool) {
  // Without a free block nothing is published. Zeroing the header is enough, so the rest of the
  // block keeps its old bytes.
  uint8_t* block = pool->AcquireWriteBlock();
  if (!block) return;
  memset(block, 0, pool_layout::kRecordHeaderBytes);
  pool->CommitWriteBlock();
}

void CPortEngine::ItemReadFromSrv(void* context) {
  auto* engine = static_cast<CPortEngine*>(context);
  CUsbPortToTcp* port = engine->m_pPort;
  engine->m_WritePool.WaitReady();
  while (engine->Running()) {
    if (!engine->m_WritePool.ReadRecord(&engine->m_RequestBuffer)) break;
    // Tested again because the read may have blocked while Stop ran.
    if (!engine->Running()) break;
    if (engine->m_RequestBuffer.m_Length == 0) continue;
    engine->PutIrpToDevice(engine->m_RequestBuffer.m_pData,
                           static_cast<uint32_t>(engine->m_RequestBuffer.m_Length));
  }
  // `port` was copied at the start because its release may destroy the engine. The engine is
  // therefore not touched after that call, and the thread count has to go down before it.
  if (InterlockedDecrement(&engine->m_Threads) == 0) engine->m_ThreadsGone.Set();
  port->Release();
}

void CPortEngine::ItemWriteToSrv(void* context) {
  auto* engine = static_cast<CPortEngine*>(context);
  CUsbPortToTcp* port = engine->m_pPort;
  engine->m_ReadPool.WaitReady();
  while (engine->Running()) {
    engine->m_AnswerLock.Lock(1);
    // A thread that writes its own answer has the turn: what it finds
    // queued when it is done, it leaves to this thread.
    void* entry = engine->m_Writing ? nullptr : engine->m_Answers.RemoveHead();
    // The turn is taken under the same lock that removed the entry, so a completion cannot write
    // its later answer ahead of this one.
    if (entry) engine->m_Writing = 1;
    engine->m_AnswerLock.Unlock();
    if (!entry) {
      // Reached with an empty queue, or while another thread has the turn. In the second case that
      // thread sets the event when EndWrite tells it that answers are queued.
      engine->m_AnswerReady.Wait(-1);
      continue;
    }
    auto* request = static_cast<FORWARD_REQUEST*>(entry);
    engine->Deliver(request, engine->AnswerSize(request));
    engine->EndWrite();
  }
  // What is still queued goes unanswered.
  for (;;) {
    engine->m_AnswerLock.Lock(2);
    void* entry = engine->m_Answers.RemoveHead();
    engine->m_AnswerLock.Unlock();
    if (!entry) break;
    // kEmptyEntry is a static object that did not come from m_Records and holds no references, so
    // it must not be freed.
    if (entry != &kEmptyEntry) engine->FreeRequest(static_cast<FORWARD_REQUEST*>(entry));
  }
  if (InterlockedDecrement(&engine->m_Threads) == 0) engine->m_ThreadsGone.Set();
  port->Release();
}

FORWARD_REQUEST* CPortEngine::NewRequest(CPdoStubExtension* owner) {
  auto* request = static_cast<FORWARD_REQUEST*>(m_Records.Alloc());
  if (!request) return nullptr;
  // Zeroing also sets State to kInFlight, which is 0, and leaves InFlight and Irp null, which
  // FreeRequest and the completion test for.
  memset(request, 0, sizeof(*request));
  request->Engine = this;
  request->Owner = owner;
  // The owner reference, the port reference and the in-flight count taken here are all given back
  // by FreeRequest, so each request must end there exactly once.
  if (owner) owner->AddRef();
  m_pPort->AddRef();
  m_InFlightCounter.Acquire();
  return request;
}

void CPortEngine::FreeRequest(FORWARD_REQUEST* request) {
  // The buffers go first, while the IRP they belong to still exists. The port is released last,
  // since that may destroy the engine together with m_Records and the counter.
  ReleaseBuffers(&m_RequestBuffers, &request->Translation, request->Irp);
  if (request->Irp) io::FreeIrp(request->Irp);
  if (request->Owner) request->Owner->Release();
  CUsbPortToTcp* port = m_pPort;
  m_Records.Free(request);
  m_InFlightCounter.Release();
  port->Release();
}

void CPortEngine::PutIrpToDevice(const uint8_t* record, uint32_t length) {
  DebugLog(this, 5, "PutIrpToDevice");
  // A record too short for its header is dropped without an answer, as there is no request number
  // to answer to.
  if (length < sizeof(IRP_SAVE)) return;
  IRP_SAVE header;
  memcpy(&header, record, sizeof(header));
  // A record whose data runs past what came is not read as one.
  if (header.DataLength > length - sizeof(IRP_SAVE)) {
    DebugLog(this, 1, "record refused: data length %u in %u bytes", header.DataLength, length);
    return;
  }
  m_pPort->m_StateLock.Lock(3);
  CPdoStubExtension* stub = m_pPort->m_pStub;
  const bool present = m_pPort->m_bIsPresent && !m_pPort->m_bRemoving;
  // What the translation needs of the stub is taken under the lock: only
  // the request's owner is referenced, and the stub may go meanwhile.
  const uint32_t port_number = stub ? stub->m_uDeviceAddress : 0;
  const bool class_known = stub && stub->m_bClassKnown;
  uint8_t class_codes[sizeof(stub->m_ClassCodes)] = {};
  if (class_known) memcpy(class_codes, stub->m_ClassCodes, sizeof(class_codes));
  CPdoStubExtension* owner = stub;
  // A DeviceState of 1 addresses the hub. When the hub has no target object, the request goes to
  // the stub's own device instead.
  if (stub && header.DeviceState == 1 && stub->m_pBus && stub->m_pBus->m_pHubTarget) {
    owner = stub->m_pBus->m_pHubTarget;
  }
  if (owner) owner->AddRef();
  m_pPort->m_StateLock.Unlock();
  if (!owner) {
    DebugLog(this, 3, "List is empty");
    DebugLog(this, 3, "PDO not found");
    return;
  }
  // Cancels are handled before `present` is tested, so they still work while the port is being
  // removed. A number that matches no request in flight has no effect.
  if (header.Cancel) {
    FORWARD_REQUEST* claimed = nullptr;
    m_InFlightLock.Lock(4);
    for (PTR_LIST_NODE* node = m_InFlight.m_pHead; node; node = node->next) {
      auto* running = static_cast<FORWARD_REQUEST*>(node->pointer);
      if (running->Header.IrpNumber != header.IrpNumber) continue;
      running->Flags |= kCancelledByService;
      // A request found in this list has not passed its completion's exchange yet, so the claim
      // fails just when another canceller already owns it.
      if (Claim(running)) claimed = running;
      break;
    }
    m_InFlightLock.Unlock();
    // Called after the lock is dropped, because the cancel may run IoCompletionIrp on this same
    // thread, and that takes the in-flight lock.
    if (claimed) CancelClaimed(claimed);
    owner->Release();
    return;
  }
  DebugLog(this, 5, "InitWorkIrp %d", header.IrpNumber);
  DeviceObject* target = owner->m_NextLowerDriver;
  if (!present || !target) {
    owner->Release();
    return;
  }
  FORWARD_REQUEST* request = NewRequest(owner);
  // The request holds its own reference by now, or could not be allocated; either way the one
  // taken under the state lock is no longer needed.
  owner->Release();
  if (!request) return;
  request->Header = header;
  request->Target = target;
  request->HubTarget = owner != stub;
  request->Flags = (header.Flags & IRP_SAVE_X64 ? kSenderX64 : 0) |
                   (header.Flags & IRP_SAVE_NO_ANSWER ? kNoAnswer : 0) |
                   (header.Flags & IRP_SAVE_AUTO_REPEAT ? kRepeat : 0);
  // The IRP needs one stack location for each driver from the target downwards, which is what the
  // target's stack_size gives.
  request->Irp = io::AllocateIrp(target->stack_size, false);
  if (!request->Irp) {
    FreeRequest(request);
    return;
  }
  // The port number and class codes are members of the engine, which BuildRequest receives as its
  // view of the device, so they have to be set for each record before that call.
  m_PortNumber = port_number;
  SetClassCodes(class_known ? class_codes : nullptr);
  Built built = BuildRequest(this, &m_RequestBuffers, header, record + sizeof(IRP_SAVE), header.DataLength,
                             request->Irp, &request->Translation);
  if (built != Built::kSend) {
    // Answered here: a bus interface call, or a refused record, whose
    // sender learns of the refusal instead of waiting for ever.
    request->Refused = built == Built::kRefused;
    // This request never enters m_InFlight, so no canceller can find it and its state needs no
    // exchange.
    request->State = kCompleted;
    if (request->Flags & kNoAnswer) {
      FreeRequest(request);
    } else {
      QueueAnswer(request);
    }
    return;
  }
  // The routine is asked for on success, error and cancel alike; without it on any of these, the
  // request and its references would not be given back.
  io::SetCompletionRoutine(request->Irp, &CPortEngine::IoCompletionIrp, request, true, true, true);
  if (request->Translation.Paced) {
    request->Flags |= kPaced;
    SubmitPaced(request);
    return;
  }
  Send(request);
}

void CPortEngine::Send(FORWARD_REQUEST* request) {
  m_InFlightLock.Lock(5);
  // Listed before the driver is called, because the completion may run inside CallDriver, unlink
  // the request and free it. Nothing may use `request` after that call.
  request->InFlight = m_InFlight.AddTail(request);
  m_InFlightLock.Unlock();
  if (request->Header.MajorFunction == MajorFunction::kPnp &&
      request->Header.MinorFunction == PnpMinor::kStartDevice) {
    // The device runs already; its stub owns its start.
    request->Irp->io_status.status = status::kSuccess;
    request->Owner->SetState(Started);
    // The completion is called by hand, so a start that never reaches the device still leaves the
    // list and is answered like any other request.
    IoCompletionIrp(request->Target, request->Irp, request);
    return;
  }
  io::CallDriver(request->Target, request->Irp);
}

// Each path returns kMoreProcessingRequired: the IRP belongs to the engine, which frees it in
// FreeRequest or uses it again, so the I/O manager must leave it alone.
NtStatus CPortEngine::IoCompletionIrp(DeviceObject*, Irp*, void* context) {
  auto* request = static_cast<FORWARD_REQUEST*>(context);
  CPortEngine* engine = request->Engine;
  engine->m_InFlightLock.Lock(6);
  // Unlinked before the state changes, so from here on no new canceller can find the request.
  if (request->InFlight) engine->m_InFlight.Remove(request->InFlight);
  request->InFlight = nullptr;
  engine->m_InFlightLock.Unlock();
  if (request->Flags & kPaced) {
    // The completion leaves a token and does not send the next request itself; the pacer thread
    // does that.
    InterlockedIncrement(&engine->m_PacerTokens);
    engine->m_PacerReady.Set();
  }
  // Has to come before the exchange: once State is kCompleted, a canceller that owns the request
  // may free it at any moment.
  RequestCompleted(engine, &engine->m_RequestBuffers, &request->Translation, request->Irp);
  // A request without an answer takes part in the exchange too: a canceller
  // that owns it still writes into it after its cancel.
  const int32_t previous = InterlockedExchange(&request->State, kCompleted);
  if (previous == kCancelling) return status::kMoreProcessingRequired;
  CUsbPortToTcp* port = engine->m_pPort;
  if (request->Flags & kNoAnswer) {
    engine->FreeRequest(request);
  } else if (previous == kInFlight && port->m_bIsPresent && !port->m_bRemoving) {
    engine->QueueAnswer(request);
  } else {
    DebugLog(engine, 3, "IoCompletionIrp - 0x%x - %d canceled", request->Irp, request->Header.IrpNumber);
    engine->FreeRequest(request);
  }
  return status::kMoreProcessingRequired;
}

// The compare-and-exchange succeeds from kInFlight alone, so of two cancellers one wins and the
// other leaves the request be.
bool CPortEngine::Claim(FORWARD_REQUEST* request) {
  int32_t expected = kInFlight;
  return __atomic_compare_exchange_n(&request->State, &expected, kCancelling, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

void CPortEngine::CancelClaimed(FORWARD_REQUEST* request) {
  io::CancelIrp(request->Irp);
  // Whoever exchanges second frees. If the completion ran first, it saw kCancelling (1) and left,
  // and this exchange returns kCompleted (3), so the request is freed here. If this exchange runs
  // first it returns 1, and the completion later finds kCancelled (2) and frees.
  if (InterlockedExchange(&request->State, kCancelled) == kCompleted) FreeRequest(request);
}

void CPortEngine::QueueAnswer(FORWARD_REQUEST* request) {
  if (request->Flags & kCancelledByService) {
    FreeRequest(request);
    return;
  }
  // The thread that has the answer (the device's completion, most often a
  // DPC) writes it itself when no answer waits before it and the read pool
  // takes it whole at once: handing it to the writer thread cost every
  // answer a wake-up. It never waits for room, so a full pool, or an answer
  // whose request is sent again (which only the writer thread does), still
  // goes to the writer.
  const bool may_write = !(request->Flags & kRepeat);
  // Worked out before the locks are taken. A request to be repeated needs no size here, because
  // the writer thread computes it.
  const uint32_t size = may_write ? AnswerSize(request) : 0;
  bool queued = false;
  bool write = false;
  // The state lock is taken outside the answer lock; code that needs both must keep this order to
  // avoid a deadlock.
  m_pPort->m_StateLock.Lock(7);
  if (m_pPort->m_bIsPresent && Running()) {
    m_AnswerLock.Lock(8);
    // The queue must be empty as well as the turn free, or this answer would overtake those
    // already waiting.
    if (may_write && !m_Writing && m_Answers.GetCount() == 0 && m_ReadPool.HasRoomFor(size)) {
      m_Writing = 1;
      write = true;
    } else {
      // AddTail gives null when it cannot add the entry; the request then counts as not queued and
      // is freed below.
      queued = m_Answers.AddTail(request) != nullptr;
    }
    m_AnswerLock.Unlock();
  }
  m_pPort->m_StateLock.Unlock();
  if (write) {
    Deliver(request, size);
    // From here `queued` speaks of other requests: Deliver has already freed this one, so the last
    // branch must not run when `write` is set.
    queued = EndWrite();
  }
  if (queued) {
    m_AnswerReady.Set();
  } else if (!write) {
    FreeRequest(request);
  }
}

uint32_t CPortEngine::AnswerSize(const FORWARD_REQUEST* request) {
  if (request == &kEmptyEntry || request->Refused) return 0;
  // Called without a buffer, AnswerData just gives the length; WriteAnswer calls it again with a
  // buffer of that size.
  return AnswerData(this, &request->Translation, request->Irp, nullptr, 0);
}

void CPortEngine::Deliver(FORWARD_REQUEST* request, uint32_t size) {
  if (request == &kEmptyEntry) {
    PublishEmpty(&m_ReadPool);
  } else if (m_pPort->m_bAdditionDel) {
    FreeRequest(request);
  } else {
    WriteAnswer(request, size);
  }
}

bool CPortEngine::EndWrite() {
  m_AnswerLock.Lock(17);
  m_Writing = 0;
  // Read under the lock that gives the turn back. An answer added during the write is seen here,
  // and one added later finds the turn free.
  const bool queued = m_Answers.GetCount() != 0;
  m_AnswerLock.Unlock();
  return queued;
}

void CPortEngine::WriteAnswer(FORWARD_REQUEST* request, uint32_t size) {
  TRANSLATION* t = &request->Translation;
  DebugLog(this, 5, "OutFillIrpSave Num - %d - %d", request->Header.IrpNumber, request->Resubmissions);
  // A URB's answer goes into the pool from where it lies: a bulk IN's
  // megabyte is not joined into the answer buffer first.
  AnswerPieces pieces{};
  // The pieces are used when they make up the whole answer. The sum is done in 64 bits, since in
  // 32 bits 0xFFFFFFFF + 2 would come out as 1 and could match a small size.
  const bool in_pieces =
      size && UrbAnswerPieces(this, t, &pieces) && uint64_t{pieces.urb_length} + pieces.data_length == size;
  const uint32_t total = sizeof(IRP_SAVE) + size;
  // The buffer is shared by all answers, which the writer's turn makes possible. It grows when
  // header and data together exceed it, and an answer it cannot grow for is dropped.
  if (!in_pieces && total > static_cast<uint32_t>(m_AnswerBuffer.m_Capacity) &&
      m_AnswerBuffer.Grow(static_cast<int32_t>(total)) != static_cast<int32_t>(total)) {
    DebugLog(this, 1, "small buffer %d %d", m_AnswerBuffer.m_Capacity, total);
    FreeRequest(request);
    return;
  }
  IRP_SAVE header;
  FillAnswerHeader(request->Header, t, request->Irp, request->Refused, size, &header);
  if (request->HubTarget && request->Owner) {
    // The answer to a hub request carries the address of the hub's physical device object, not the
    // 1 that selected the hub in the record.
    header.DeviceState = reinterpret_cast<uintptr_t>(request->Owner->m_PhysicalDeviceObject);
  } else {
    header.DeviceState = 0;
  }
  if (in_pieces) {
    m_ReadPool.WriteRecord(reinterpret_cast<const uint8_t*>(&header), pieces.urb, pieces.urb_length, pieces.data,
                           pieces.data_length);
  } else {
    if (size) AnswerData(this, t, request->Irp, m_AnswerBuffer.m_pData, size);
    m_ReadPool.WriteRecord(reinterpret_cast<const uint8_t*>(&header), m_AnswerBuffer.m_pData, size);
  }
  // A repeating request keeps its record, IRP and buffers for the next round. CancelAll clears
  // kRepeat, which ends the cycle here.
  if ((request->Flags & kRepeat) && !request->Refused && Running()) {
    ReSendInRequest(request);
  } else {
    FreeRequest(request);
  }
}

void CPortEngine::ReSendInRequest(FORWARD_REQUEST* request) {
  m_pPort->m_StateLock.Lock(9);
  const bool present = m_pPort->m_pStub && m_pPort->m_bIsPresent;
  m_pPort->m_StateLock.Unlock();
  if (!present) {
    DebugLog(this, 3, "ReSendInRequest device is not present");
    FreeRequest(request);
    return;
  }
  Irp* irp = request->Irp;
  if (!PrepareRepeat(&request->Translation, irp)) {
    FreeRequest(request);
    return;
  }
  // Has to be reset before Send. Left at kCompleted, the request could not be claimed by a
  // canceller, and its next completion would drop the answer as cancelled.
  request->State = kInFlight;
  ++request->Resubmissions;
  io::SetCompletionRoutine(irp, &CPortEngine::IoCompletionIrp, request, true, true, true);
  DebugLog(this, 5, "ReSendInRequest %x %d", irp, request->Resubmissions);
  Send(request);
}

void CPortEngine::SubmitPaced(FORWARD_REQUEST* request) {
  uint32_t notice = 0;
  m_PacerLock.Lock(10);
  // A request also waits when others wait before it, which keeps the order of the transfers. With
  // four at the device, the fifth is queued.
  const bool wait = m_PacedInFlight >= kMaxPacedInFlight || m_PacedWaiting.GetCount() > 0;
  if (wait) {
    m_PacedWaiting.AddTail(request);
    const int32_t waiting = m_PacedWaiting.GetCount();
    // Compared for equality, so each notice goes out as the queue reaches that length: the 10th
    // waiting request reports 10, the 20th reports 15, and lengths between them report nothing.
    notice = waiting == 10 ? 10 : waiting == 20 ? 15 : 0;
  } else {
    ++m_PacedInFlight;
  }
  m_PacerLock.Unlock();
  // Sent after the pacer lock is released, because SendNotice takes further locks and may write
  // into the read pool.
  if (notice) SendNotice(kNoticePacing, notice);
  if (!wait) Send(request);
}

void CPortEngine::PacerWorker(void* context) {
  auto* engine = static_cast<CPortEngine*>(context);
  CUsbPortToTcp* port = engine->m_pPort;
  while (engine->Running()) {
    // Takes all tokens at once. With four requests at the device, three tokens and one waiting,
    // the count goes 4, 3, 4 as the waiting one is sent, then 3 and 2.
    int32_t tokens = InterlockedExchange(&engine->m_PacerTokens, 0);
    if (tokens == 0) {
      engine->m_PacerReady.Wait(-1);
      continue;
    }
    for (; tokens > 0; --tokens) {
      FORWARD_REQUEST* next = nullptr;
      bool drained = false;
      engine->m_PacerLock.Lock(11);
      --engine->m_PacedInFlight;
      const int32_t waiting = engine->m_PacedWaiting.GetCount();
      if (waiting > 0) {
        next = static_cast<FORWARD_REQUEST*>(engine->m_PacedWaiting.RemoveHead());
        ++engine->m_PacedInFlight;
        // `waiting` was read before the removal, so the notice goes out when three requests are
        // left.
        drained = waiting == 4;
      }
      engine->m_PacerLock.Unlock();
      if (drained) engine->SendNotice(kNoticePacing, 4);
      if (next) engine->Send(next);
    }
  }
  if (InterlockedDecrement(&engine->m_Threads) == 0) engine->m_ThreadsGone.Set();
  port->Release();
}

void CPortEngine::DropPacedRequests() {
  for (;;) {
    m_PacerLock.Lock(12);
    auto* request = static_cast<FORWARD_REQUEST*>(m_PacedWaiting.RemoveHead());
    m_PacerLock.Unlock();
    if (!request) return;
    // Freed outside the lock. These requests never reached the device, so m_PacedInFlight does not
    // change.
    FreeRequest(request);
  }
}

void CPortEngine::SendNotice(uint32_t code, uint64_t information) {
  DebugLog(this, 3, "SendNewIsochTimer");
  m_pPort->m_StateLock.Lock(13);
  CPdoStubExtension* stub = m_pPort->m_pStub;
  if (stub) stub->AddRef();
  m_pPort->m_StateLock.Unlock();
  // NewRequest takes its own reference to the stub and accepts null, so a notice can be made for a
  // port without a stub.
  FORWARD_REQUEST* request = NewRequest(stub);
  if (stub) stub->Release();
  if (!request) return;
  request->Header.MajorFunction = pemk::kBusInterfaceCall;
  request->Header.IrpNumber = kIrpNumberNotice;
  request->Header.Flags = IRP_SAVE_X64;
  request->Header.Information = information;
  request->Translation.Major = pemk::kBusInterfaceCall;
  request->Translation.Block[0] = static_cast<uint8_t>(code);
  request->State = kCompleted;
  // This IRP is never sent to a driver; it carries the status and information from which the
  // answer is filled.
  request->Irp = io::AllocateIrp(1, false);
  if (!request->Irp) {
    FreeRequest(request);
    return;
  }
  request->Irp->io_status.status = status::kSuccess;
  request->Irp->io_status.information = information;
  QueueAnswer(request);
}

void CPortEngine::OnIdle() { SendNotice(kNoticeIdle, 0); }

bool CPortEngine::PortSpeed(uint8_t* speed) {
  m_pPort->m_StateLock.Lock(19);
  CPdoStubExtension* stub = m_pPort->m_pStub;
  CHubFilterDevice* hub = stub ? stub->m_pBus : nullptr;
  const uint32_t port = stub ? stub->m_uDeviceAddress : 0;
  // The hub is referenced under the lock because the query below runs without it, when the stub
  // may already be gone.
  if (hub) hub->AddRef();
  m_pPort->m_StateLock.Unlock();
  if (!hub) return false;
  const bool known = port && hub->PortSpeed(port, speed);
  hub->Release();
  return known;
}

void CPortEngine::CancelAll() {
  // Each pass takes the first request still in flight; those a canceller
  // owns already are left alone.
  for (;;) {
    FORWARD_REQUEST* request = nullptr;
    m_InFlightLock.Lock(14);
    for (PTR_LIST_NODE* node = m_InFlight.m_pHead; node; node = node->next) {
      auto* candidate = static_cast<FORWARD_REQUEST*>(node->pointer);
      // Cleared even on requests that another canceller owns, so none of those passed here is sent
      // again.
      candidate->Flags &= ~kRepeat;
      if (!Claim(candidate)) continue;
      request = candidate;
      break;
    }
    m_InFlightLock.Unlock();
    if (!request) return;
    // The lock is dropped for the cancel, so the next pass starts from the head again. The loop
    // ends because a claimed request cannot be claimed twice.
    CancelClaimed(request);
  }
}

void CPortEngine::CancelControlIrp() {
  DebugLog(this, 3, "CancelControlIrp");
  for (;;) {
    m_AnswerLock.Lock(15);
    void* entry = m_Answers.RemoveHead();
    m_AnswerLock.Unlock();
    if (!entry) break;
    if (entry != &kEmptyEntry) FreeRequest(static_cast<FORWARD_REQUEST*>(entry));
  }
  m_AnswerLock.Lock(16);
  // Queued after the old answers are gone, so the writer thread publishes an empty block to the
  // other side.
  m_Answers.AddTail(&kEmptyEntry);
  m_AnswerLock.Unlock();
  m_AnswerReady.Set();
}

void CPortEngine::OnPresent() {
  m_InFlightCounter.m_IdleEvent.Set();
}

void CPortEngine::OnStubStopping(CPdoStubExtension* stub) {
  // One fixed pause, skipped when nothing is in flight; it does not wait for the count to reach 0.
  if (InFlightCount() > 0) DelayMs(kStubGraceMs);
  // Only a device that has a configuration is deconfigured; the reset
  // forgets the handle.
  const uint64_t configuration = m_ConfigurationHandle;
  stub->ClearInterfaceInfo(&m_Interfaces, configuration);
  Reset();
  if (configuration && stub->m_NextLowerDriver) DeconfigureDevice(stub->m_NextLowerDriver);
}

void CPortEngine::WaitForIdle() {
  // A queued answer holds the in-flight counter until it is freed, just as a request at the device
  // does, so both are cleared away before the wait.
  CancelControlIrp();
  CancelAll();
  if (!m_InFlightCounter.m_IdleEvent.Wait(kIdleFirstWaitMs)) m_InFlightCounter.m_IdleEvent.Wait(-1);
}

void CPortEngine::OnStubRemoving(CPdoStubExtension* stub) {
  DropPacedRequests();
  CancelAll();
  CancelControlIrp();
  // The configuration is forgotten first: a removed device's camera
  // interface is not selected again.
  m_ConfigurationHandle = 0;
  stub->ClearInterfaceInfo(&m_Interfaces, 0);
  Reset();
  // A device with several configurations starts its next enumeration
  // without one.
  if (stub->Configurations() > 1 && stub->m_NextLowerDriver) DeconfigureDevice(stub->m_NextLowerDriver);
}

NtStatus CPortEngine::MapPool(bool read_pool, Irp* irp) {
  CPoolList& pool = read_pool ? m_ReadPool : m_WritePool;
  if (pool.IsMapped() || !Running()) return status::kInvalidParameter;
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  // The output is the caller's own address: one it may write, checked
  // before anything is mapped, and written under a guard.
  const bool from_user = irp->requestor_mode == ProcessorMode::kUser;
  // Volatile, so that the value set inside the guarded block can be relied on after an exception
  // has left it.
  volatile bool writable = false;
  KSIM_TRY {
    if (from_user) ProbeForWrite(irp->user_buffer, sizeof(uint64_t), 1);
    writable = true;
  } KSIM_EXCEPT(code) {
    writable = false;
  } KSIM_END_TRY
  if (!writable) return status::kInvalidParameter;
  void* address = pool.Map(stack->parameters.device_io_control.type3_input_buffer);
  if (!address) return status::kInvalidParameter;
  const uint64_t value = reinterpret_cast<uintptr_t>(address);
  volatile bool written = false;
  // Guarded although the address was probed, because the caller's memory can become invalid
  // between the probe and this write.
  KSIM_TRY {
    memcpy(irp->user_buffer, &value, sizeof(value));
    written = true;
  } KSIM_EXCEPT(code) {
    written = false;
  } KSIM_END_TRY
  if (!written) {
    // Without the address the caller cannot use the mapping, and leaving it in place would make
    // the next MapPool fail its IsMapped test.
    pool.Unmap();
    return status::kInvalidParameter;
  }
  irp->io_status.information = sizeof(value);
  return status::kSuccess;
}

void CPortEngine::ResetPool(bool read_pool) {
  (read_pool ? m_ReadPool : m_WritePool).Unmap();
}

NtStatus CPortEngine::CancelIrpToAnswer(Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  auto& control = stack->parameters.device_io_control;
  if (control.input_buffer_length < 1) return status::kInvalidParameter;
  // Read before SavedSelection is called, because input and output share this system buffer and
  // the result overwrites the byte.
  const bool x64 = static_cast<const uint8_t*>(irp->system_buffer)[0] != 0;
  // Only the output's length: the caller gets back no more than its output
  // holds, whatever the input's length.
  uint32_t length = 0;
  const NtStatus result =
      SavedSelection(x64, static_cast<uint8_t*>(irp->system_buffer), control.output_buffer_length, &length);
  irp->io_status.information = length;
  return result;
}

// The count may be out of date as soon as the lock is released, so callers can take it as a hint
// but not as proof that nothing is in flight.
int32_t CPortEngine::InFlightCount() {
  m_InFlightLock.Lock(17);
  int32_t count = m_InFlight.GetCount();
  m_InFlightLock.Unlock();
  return count;
}

int32_t CPortEngine::PacedWaiting() {
  m_PacerLock.Lock(18);
  int32_t count = m_PacedWaiting.GetCount();
  m_PacerLock.Unlock();
  return count;
}

}  // namespace kesmet
