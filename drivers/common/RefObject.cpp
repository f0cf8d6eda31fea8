/*
 * Supplies the interlocked reference count and the pool-backed new and delete that framework
 * classes inherit.
 */
#include "drivers/common/RefObject.h"

#include "drivers/common/KernelUtils.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Sync.h"

namespace {
const int32_t g_DefaultLogLevel = 0;
}  // namespace

int32_t CRefObject::AddRef() { return ksim::InterlockedIncrement(&m_RefCount); }

int32_t CRefObject::Release() {
  int32_t count = ksim::InterlockedDecrement(&m_RefCount);
  if (count == 0) delete this;
  // Uses the local copy, because m_RefCount no longer exists once the object is deleted.
  return count;
}

void* CRefObject::operator new(size_t size, uint32_t tag) noexcept {
  return PoolAlloc(ksim::PoolType::kNonPaged, size, tag);
}

void CRefObject::operator delete(void* block) noexcept {
  // Delete is not told which tag the block was allocated with, so 0 is passed.
  if (block) ksim::ex::FreePoolWithTag(block, 0);
}

void CRefObject::operator delete(void* block, uint32_t) noexcept {
  if (block) ksim::ex::FreePoolWithTag(block, 0);
}

CObjectBase::CObjectBase() : m_LogLevel(g_DefaultLogLevel) {}
