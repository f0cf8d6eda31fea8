#pragma once

// Pool allocation with tags (ex::) and lookaside lists. Every block is
// charged to the image that allocated it; unloading an image with blocks
// left names their tags. Freed blocks are poisoned and held back before
// reuse, and a tail canary catches overruns.

#include <cstddef>
#include <cstdint>

#include "platform/kernel/Types.h"

namespace ksim {

// Pool tags are written as in the drivers' sources: four characters whose
// first is the lowest byte ("Tqes" -> bytes 'T','q','e','s').
constexpr uint32_t MakeTag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

using LookasideAllocate = void* (*)(int32_t pool_type, size_t bytes, uint32_t tag);
using LookasideFree = void (*)(void* entry);

// NPAGED_LOOKASIDE_LIST / PAGED_LOOKASIDE_LIST (one layout for both).
struct LookasideList {
  void* cached;       // singly linked entries ready for reuse
  uint32_t guard;     // a small lock of the list's own
  uint16_t depth;
  uint16_t count;
  int32_t pool_type;
  uint32_t tag;
  uint32_t size;
  uint32_t total_allocates;
  uint32_t allocate_misses;
  uint32_t total_frees;
  LookasideAllocate allocate;
  LookasideFree free;
  uint64_t reserved[8];
};
static_assert(sizeof(LookasideList) <= 128);

namespace ex {

// Null when out of memory (or on a bad pool type, which is also reported).
void* AllocatePool(int32_t pool_type, size_t bytes, uint32_t tag);
// ExFreePoolWithTag: tag 0 skips the tag check.
void FreePoolWithTag(void* block, uint32_t tag);
void FreePool(void* block);

void InitializeNPagedLookasideList(LookasideList* list, LookasideAllocate allocate,
                                   LookasideFree free, uint32_t flags, size_t size,
                                   uint32_t tag, uint16_t depth);
void InitializePagedLookasideList(LookasideList* list, LookasideAllocate allocate,
                                  LookasideFree free, uint32_t flags, size_t size, uint32_t tag,
                                  uint16_t depth);
void* AllocateFromNPagedLookasideList(LookasideList* list);
void FreeToNPagedLookasideList(LookasideList* list, void* entry);
void* AllocateFromPagedLookasideList(LookasideList* list);
void FreeToPagedLookasideList(LookasideList* list, void* entry);
void DeleteNPagedLookasideList(LookasideList* list);
void DeletePagedLookasideList(LookasideList* list);

}  // namespace ex
}  // namespace ksim
