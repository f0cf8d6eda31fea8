/*
 * Lends out byte buffers from a locked free list. A buffer comes back only through ReturnBuffer;
 * one that is merely dropped is deleted.
 */
#include "common/Core/BufferPool.h"

namespace {
const std::shared_ptr<CBufferPool> process_pool = std::make_shared<CBufferPool>();
}  // namespace

std::shared_ptr<CBufferPool> CBufferPool::Instance() { return process_pool; }

std::shared_ptr<CBuffer> CBufferPool::GetBuffer(uint64_t size) {
  std::lock_guard lock(lock_);
  if (free_list_.empty()) {
    return std::shared_ptr<CBuffer>(new CBuffer(size), [](CBuffer* buffer) { delete buffer; });
  }
  // Stops at the last entry even if it is too small, and Resize then grows it. Reused buffers keep
  // their old bytes.
  auto taken = free_list_.begin();
  while (taken != std::prev(free_list_.end()) && (*taken)->GetCapacity() < size) ++taken;
  std::shared_ptr<CBuffer> buffer = std::move(*taken);
  free_list_.erase(taken);
  buffer->Resize(size);
  return buffer;
}

void CBufferPool::ReturnBuffer(std::shared_ptr<CBuffer> buffer) {
  std::lock_guard lock(lock_);
  free_list_.push_back(std::move(buffer));
}
