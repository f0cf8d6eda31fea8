/*
 * Keeps bytes in one malloc block and changes them under the buffer's mutex. Resize, PushBack and
 * Append all grow through ResizeLocked, while Swap and MoveTo pass the block itself between
 * buffers without copying bytes.
 */
#include "common/Core/Buffer.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

CBuffer::CBuffer(uint64_t size) { Resize(size); }

CBuffer::CBuffer(const void* bytes, uint64_t length) {
  if (bytes && length) Append(bytes, length);
}

CBuffer::CBuffer(const CBuffer& other) {
  if (other.data_ && other.size_) Append(other.data_, other.size_);
}

CBuffer::~CBuffer() { std::free(data_); }

uint64_t CBuffer::Resize(uint64_t size) {
  std::lock_guard lock(lock_);
  return ResizeLocked(size);
}

// The caller holds lock_. A size within the capacity only moves the end mark; a larger one gets a
// new block, so pointers from GetData go stale.
uint64_t CBuffer::ResizeLocked(uint64_t size) {
  if (size <= capacity_) {
    size_ = size;
    return size;
  }
  // The fraction is cut off: 10 gives 12, but 4 gives 4, with no spare room.
  const auto capacity = static_cast<uint64_t>(static_cast<double>(size) * 1.2);
  auto* block = static_cast<uint8_t*>(std::malloc(capacity));
  // The old block and size stay intact, and callers detect the failure by the unchanged size.
  if (!block) return size_;
  // Only the bytes in use move over; those gained by growing are uninitialised.
  if (size_) std::memcpy(block, data_, size_);
  std::free(data_);
  data_ = block;
  capacity_ = capacity;
  size_ = size;
  return size;
}

void CBuffer::Clear() {
  std::lock_guard lock(lock_);
  size_ = 0;
}

uint64_t CBuffer::PushBack(uint8_t byte) {
  std::lock_guard lock(lock_);
  const uint64_t offset = size_;
  if (ResizeLocked(offset + 1) == offset) return 0;
  data_[offset] = byte;
  return offset;
}

uint64_t CBuffer::Append(const void* bytes, uint64_t length) {
  // One step under the lock: two appends from different threads never write
  // to the same place.
  std::lock_guard lock(lock_);
  const uint64_t offset = size_;
  // Bytes from this very buffer (an append of the buffer onto itself) are
  // found again by their offset: growing frees the block they were in.
  const auto* source = static_cast<const uint8_t*>(bytes);
  const bool own_bytes = data_ && source >= data_ && source < data_ + capacity_;
  const uint64_t source_offset = own_bytes ? static_cast<uint64_t>(source - data_) : 0;
  if (length == 0 || ResizeLocked(offset + length) == offset) return 0;
  std::memmove(data_ + offset, own_bytes ? data_ + source_offset : source, length);
  return offset + length;
}

void CBuffer::Swap(CBuffer& other) {
  // Locking the same mutex twice below would be undefined.
  if (&other == this) return;
  // Takes both locks without deadlock even when two threads swap the same pair in opposite
  // directions.
  std::scoped_lock locks(lock_, other.lock_);
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

void CBuffer::MoveTo(CBuffer& target) {
  if (&target == this) return;
  std::lock_guard source_lock(lock_);
  std::lock_guard target_lock(target.lock_);
  std::free(target.data_);
  target.data_ = data_;
  target.size_ = size_;
  target.capacity_ = capacity_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}
