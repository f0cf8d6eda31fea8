/*
 * Checks drivers' pool requests before they reach the kernel's PoolAllocator, and keeps lookaside
 * lists as a cache in front of it. An allocation from a list pops a cached entry and falls back to
 * the list's own routine or to the pool on a miss; a free pushes the entry back until the list is
 * full. Paged and nonpaged lists share one implementation and differ in the pool type stored at
 * initialization, which has to come before other use of the list.
 */
#include "platform/kernel/Pool.h"

#include <thread>

#include "platform/kernel/FaultInjector.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Poison.h"
#include "platform/kernel/PoolAllocator.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/Verifier.h"

namespace ksim {
namespace {

constexpr int32_t kNxFlag = 0x200;

bool IsPaged(int32_t pool_type) { return (pool_type & ~kNxFlag) == PoolType::kPaged; }

// The flag is masked off before comparing, so paged pool with 0x200 set is still known, and
// IsPaged still sees it as paged.
bool IsKnownType(int32_t pool_type) {
  int32_t base = pool_type & ~kNxFlag;
  return base == PoolType::kNonPaged || base == PoolType::kPaged;
}

// Spin lock over the list's guard word, held for the scope. The acquire on entry pairs with the
// release in the destructor, so the next holder sees the finished changes to the chain and
// counters.
class GuardLock {
 public:
  explicit GuardLock(LookasideList* list) : guard_(&list->guard) {
    uint32_t expected = 0;
    while (!__atomic_compare_exchange_n(guard_, &expected, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
      // A failed exchange writes the value it found into expected; without the reset the next try
      // would swap 1 for 1 and enter a held lock.
      expected = 0;
      std::this_thread::yield();
    }
  }
  ~GuardLock() { __atomic_store_n(guard_, 0, __ATOMIC_RELEASE); }

 private:
  uint32_t* guard_;
};

void InitializeLookaside(LookasideList* list, int32_t pool_type, LookasideAllocate allocate,
                         LookasideFree free, uint32_t flags, size_t size, uint32_t tag) {
  *list = LookasideList{};
  list->pool_type = pool_type | static_cast<int32_t>(flags & kNxFlag);
  list->allocate = allocate;
  list->free = free;
  // A cached entry stores the link to the next one in its own first bytes, so it must hold at
  // least a pointer: with 8-byte pointers, a size of 4 becomes 8.
  list->size = static_cast<uint32_t>(size < sizeof(void*) ? sizeof(void*) : size);
  list->tag = tag;
  // The depth a driver passes is a hint (0 = let the system choose).
  list->depth = 16;
}

void* AllocateFromLookaside(LookasideList* list) {
  {
    GuardLock lock(list);
    list->total_allocates++;
    if (list->cached) {
      void* entry = list->cached;
      list->cached = *static_cast<void**>(entry);
      list->count--;
      KSIM_UNPOISON(entry, list->size);
      return entry;
    }
    list->allocate_misses++;
  }
  // The guard is released by now. It is not recursive, so an allocate routine that used this same
  // list under it would spin forever.
  if (list->allocate) return list->allocate(list->pool_type, list->size, list->tag);
  return ex::AllocatePool(list->pool_type, list->size, list->tag);
}

void FreeToLookaside(LookasideList* list, void* entry) {
  {
    GuardLock lock(list);
    list->total_frees++;
    // With a depth of 16, the 17th entry goes to the free routine instead. The poison starts after
    // the link, which allocation and deletion read while the entry is still cached.
    if (list->count < list->depth) {
      *static_cast<void**>(entry) = list->cached;
      list->cached = entry;
      list->count++;
      // A cached entry is freed memory to its driver: a write into it after
      // its free is reported, as the pool reports one into a freed block.
      KSIM_POISON(static_cast<uint8_t*>(entry) + sizeof(void*), list->size - sizeof(void*));
      return;
    }
  }
  if (list->free) {
    list->free(entry);
  } else {
    ex::FreePoolWithTag(entry, list->tag);
  }
}

// Detaches the whole chain under the guard, then frees it entry by entry outside, so the free
// routine never runs with the guard held.
void DeleteLookaside(LookasideList* list) {
  void* entry = nullptr;
  {
    GuardLock lock(list);
    entry = list->cached;
    list->cached = nullptr;
    list->count = 0;
  }
  while (entry) {
    // The link lives inside the entry, so it has to be read before the entry is freed.
    void* next = *static_cast<void**>(entry);
    KSIM_UNPOISON(entry, list->size);
    if (list->free) {
      list->free(entry);
    } else {
      ex::FreePoolWithTag(entry, list->tag);
    }
    entry = next;
  }
}

}  // namespace

namespace ex {

void* AllocatePool(int32_t pool_type, size_t bytes, uint32_t tag) {
  if (!IsKnownType(pool_type)) {
    verifier::Report(Check::kPoolType, "ExAllocatePoolWithTag with pool type %d", pool_type);
    return nullptr;
  }
  // Only a report: the allocation still goes ahead and can succeed.
  if (IsPaged(pool_type) && thread::CurrentIrql() > kApcLevel) {
    verifier::Report(Check::kPoolType, "paged pool allocation at IRQL %d (tag %s)",
                     thread::CurrentIrql(), TagText(tag).c_str());
  }
  Kernel* kernel = Kernel::Current();
  // An injected failure looks like running out of memory to the caller, and the pool is not
  // touched.
  if (kernel->faults().ShouldFail(Fault::kPool, tag)) return nullptr;
  return kernel->pool().Allocate(pool_type, bytes, tag, thread::CurrentImage());
}

void FreePoolWithTag(void* block, uint32_t tag) {
  if (!block) {
    verifier::Report(Check::kPoolCorruption, "ExFreePoolWithTag of a null block");
    return;
  }
  // Tag 0 turns the tag check off, which is how FreePool, having no tag to give, shares this path.
  Kernel::Current()->pool().Free(block, tag, tag != 0);
}

void FreePool(void* block) { FreePoolWithTag(block, 0); }

void InitializeNPagedLookasideList(LookasideList* list, LookasideAllocate allocate,
                                   LookasideFree free, uint32_t flags, size_t size,
                                   uint32_t tag, uint16_t) {
  InitializeLookaside(list, PoolType::kNonPaged, allocate, free, flags, size, tag);
}

void InitializePagedLookasideList(LookasideList* list, LookasideAllocate allocate,
                                  LookasideFree free, uint32_t flags, size_t size, uint32_t tag,
                                  uint16_t) {
  InitializeLookaside(list, PoolType::kPaged, allocate, free, flags, size, tag);
}

void* AllocateFromNPagedLookasideList(LookasideList* list) { return AllocateFromLookaside(list); }
void FreeToNPagedLookasideList(LookasideList* list, void* entry) { FreeToLookaside(list, entry); }
void* AllocateFromPagedLookasideList(LookasideList* list) { return AllocateFromLookaside(list); }
void FreeToPagedLookasideList(LookasideList* list, void* entry) { FreeToLookaside(list, entry); }
void DeleteNPagedLookasideList(LookasideList* list) { DeleteLookaside(list); }
void DeletePagedLookasideList(LookasideList* list) { DeleteLookaside(list); }

}  // namespace ex
}  // namespace ksim
