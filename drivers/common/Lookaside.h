#pragma once

// A source of fixed-size entries from a paged or nonpaged lookaside list.
// Its CIoLock counts the entries handed out; destruction does not wait for
// them.

#include <cstdint>

#include "drivers/common/IoLock.h"
#include "drivers/common/RefObject.h"
#include "platform/kernel/Pool.h"

class CLookaside : public virtual CObjectBase {
 public:
  CLookaside(uint32_t paged, uint32_t entry_size, uint32_t tag);
  ~CLookaside() override;

  // Null when neither the list nor the pool has an entry.
  void* Alloc();
  void Free(void* entry);

  ksim::LookasideList* m_pNPagedList;
  ksim::LookasideList* m_pPagedList;
  uint32_t m_Tag;
  CIoLock m_IoLock;
};
