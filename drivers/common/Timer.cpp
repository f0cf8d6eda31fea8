/*
 * Arms and cancels a kernel timer whose expiry queues a DPC; SetDpc must come before Start, which
 * returns false while either pool block is null.
 */
#include "drivers/common/Timer.h"

#include "drivers/common/KernelUtils.h"
#include "platform/kernel/Pool.h"

using namespace ksim;

namespace {
constexpr size_t kBlockSize = 64;
}  // namespace

CTimer::CTimer(uint32_t tag) : m_pTimer(nullptr), m_pDpc(nullptr), m_Tag(tag) {
  m_pTimer = static_cast<Timer*>(PoolAlloc(PoolType::kNonPaged, kBlockSize, m_Tag));
  if (m_pTimer) ke::InitializeTimer(m_pTimer);
}

CTimer::~CTimer() {
  Cancel();
  if (m_pDpc) ex::FreePoolWithTag(m_pDpc, m_Tag);
  if (m_pTimer) ex::FreePoolWithTag(m_pTimer, m_Tag);
}

bool CTimer::SetDpc(DeferredRoutine routine, void* context) {
  if (m_pDpc) {
    // A waiting timer still points at the old DPC, so it is cancelled before the block is freed.
    Cancel();
    ex::FreePoolWithTag(m_pDpc, m_Tag);
  }
  m_pDpc = static_cast<Dpc*>(PoolAlloc(PoolType::kNonPaged, kBlockSize, m_Tag));
  if (m_pDpc) ke::InitializeDpc(m_pDpc, routine, context);
  return true;
}

bool CTimer::Start(int32_t ms) {
  if (!m_pTimer || !m_pDpc) return false;
  // A negative due time is relative, in units of 100 ns: 5 ms gives -50000.
  int64_t due = static_cast<int32_t>(static_cast<uint32_t>(ms) * static_cast<uint32_t>(-10000));
  return ke::SetTimer(m_pTimer, due, m_pDpc);
}

bool CTimer::Cancel() {
  if (!m_pTimer || !m_pDpc) return false;
  return ke::CancelTimer(m_pTimer);
}
