#pragma once

#include <cstdint>
#include <mutex>

// A growable byte buffer of the device data paths, with its own lock. It
// grows to 1.2 times the requested size and never shrinks its block. Size,
// capacity and data are read without the lock: a buffer passes from thread
// to thread rather than being touched by two at once.
class CBuffer {
 public:
  CBuffer() = default;
  explicit CBuffer(uint64_t size);
  CBuffer(const void* bytes, uint64_t length);
  CBuffer(const CBuffer& other);
  CBuffer& operator=(const CBuffer&) = delete;
  virtual ~CBuffer();

  bool IsEmpty() const { return size_ == 0; }
  uint64_t GetSize() const { return size_; }
  uint64_t GetCapacity() const { return capacity_; }
  uint8_t* GetData() const { return data_; }

  // The new size; the old size when the block could not grow.
  uint64_t Resize(uint64_t size);
  // Keeps the block and its capacity.
  void Clear();
  // The offset of the stored byte; 0 when the buffer could not grow.
  uint64_t PushBack(uint8_t byte);
  // The new size; 0 when nothing was appended (no bytes, or no memory).
  uint64_t Append(const void* bytes, uint64_t length);
  uint64_t Append(const CBuffer& other) { return Append(other.GetData(), other.GetSize()); }
  // Hands block, size and capacity to `target` and leaves this one empty.
  void MoveTo(CBuffer& target);
  // Trades blocks, sizes and capacities with `other`.
  void Swap(CBuffer& other);

 private:
  uint64_t ResizeLocked(uint64_t size);

  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
  std::mutex lock_;
};
