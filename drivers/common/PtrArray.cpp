/*
 * Allocates and frees the zeroed blocks behind CPtrArray; the capacity is written after the
 * zeroing, which would otherwise wipe it.
 */
#include "drivers/common/PtrArray.h"

#include "drivers/common/KernelUtils.h"
#include "platform/kernel/Pool.h"

namespace ptr_array {

uint8_t* NewBlock(int32_t pool_type, int32_t capacity) {
  uint64_t bytes = kBlockHeader + uint64_t{static_cast<uint32_t>(capacity)} * 8;
  // The size is computed in 64 bits: 536870910 elements (4294967288 bytes) is the largest capacity
  // that passes.
  if (capacity < 0 || bytes > UINT32_MAX) return nullptr;
  auto* block = static_cast<uint8_t*>(PoolAlloc(pool_type, bytes, kPtrArrayTag));
  if (!block) return nullptr;
  memset(block, 0, bytes);
  memcpy(block, &capacity, 4);
  return block;
}

void FreeBlock(uint8_t* block) {
  if (block) ksim::ex::FreePoolWithTag(block, kPtrArrayTag);
}

}  // namespace ptr_array
