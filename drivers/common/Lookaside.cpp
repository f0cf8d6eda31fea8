#include "drivers/common/Lookaside.h"

#include "drivers/common/KernelUtils.h"

using namespace ksim;

namespace {
constexpr uint32_t kNxAllocation = 0x200;
constexpr size_t kDescriptorSize = 128;
}  // namespace

CLookaside::CLookaside(uint32_t paged, uint32_t entry_size, uint32_t tag)
    : m_pNPagedList(nullptr), m_pPagedList(nullptr), m_Tag(tag) {
  auto* list = static_cast<LookasideList*>(PoolAlloc(PoolType::kNonPaged, kDescriptorSize, tag));
  if (!list) return;
  uint32_t flags = GetOsVersion() >= 1000 ? kNxAllocation : 0;
  if (paged) {
    ex::InitializePagedLookasideList(list, nullptr, nullptr, flags, entry_size, tag, 0);
    m_pPagedList = list;
  } else {
    ex::InitializeNPagedLookasideList(list, nullptr, nullptr, flags, entry_size, tag, 0);
    m_pNPagedList = list;
  }
}

CLookaside::~CLookaside() {
  if (m_pNPagedList) {
    ex::DeleteNPagedLookasideList(m_pNPagedList);
    ex::FreePoolWithTag(m_pNPagedList, m_Tag);
  }
  if (m_pPagedList) {
    ex::DeletePagedLookasideList(m_pPagedList);
    ex::FreePoolWithTag(m_pPagedList, m_Tag);
  }
  m_IoLock.Release();
}

void* CLookaside::Alloc() {
  void* entry = nullptr;
  if (m_pNPagedList) {
    entry = ex::AllocateFromNPagedLookasideList(m_pNPagedList);
  } else if (m_pPagedList) {
    entry = ex::AllocateFromPagedLookasideList(m_pPagedList);
  }
  m_IoLock.Acquire();
  return entry;
}

void CLookaside::Free(void* entry) {
  if (m_pNPagedList) {
    ex::FreeToNPagedLookasideList(m_pNPagedList, entry);
  } else if (m_pPagedList) {
    ex::FreeToPagedLookasideList(m_pPagedList, entry);
  }
  m_IoLock.Release();
}
