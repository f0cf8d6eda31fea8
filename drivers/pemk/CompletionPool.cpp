#include "drivers/pemk/CompletionPool.h"

#include "drivers/common/KernelUtils.h"
#include "drivers/pemk/UsbDevToTcp.h"
#include "platform/kernel/Sync.h"

namespace pemk {
namespace {

// 100 microseconds, relative, in the kernel's 100 ns units.
constexpr int64_t kAnsweredHereDelay = -1000;

}  // namespace

CCompletionPool::CCompletionPool() {
  m_Queue.Start(&CCompletionPool::Worker, this);
  for (int i = 0; i < 4; ++i) m_Queue.AddThread();
}

CCompletionPool::~CCompletionPool() {}

void CCompletionPool::Post(IRP_NUMBER* record) {
  m_Queue.AddTail(record);
  m_Queue.m_Lock.Lock(0);
  int32_t queued = m_Queue.m_List.GetCount();
  m_Queue.m_Lock.Unlock();
  int32_t busy = m_IoLock.m_Count - 1;
  int32_t threads = m_Queue.m_RunningCount;
  if (queued + busy > threads) {
    if (threads <= kMaxThreads - 1) {
      m_Queue.AddThread();
    } else {
      DebugLog(this, 1, "raise max of thread %d", threads);
    }
  }
}

void CCompletionPool::Worker(CSyncList* list, void* context) {
  auto* pool = static_cast<CCompletionPool*>(context);
  while (void* item = list->WaitRemoveHead()) {
    auto* record = static_cast<IRP_NUMBER*>(item);
    // A request answered here (from kept bytes) completes a moment later,
    // so it never overtakes the completions of answers already on their way.
    if (record->AutoCompleted) {
      ksim::ke::DelayExecutionThread(ksim::ProcessorMode::kKernel, false, &kAnsweredHereDelay);
    }
    pool->m_IoLock.Acquire();
    record->Bridge->CompleteIrp(record);
    pool->m_IoLock.Release();
  }
}

}  // namespace pemk
