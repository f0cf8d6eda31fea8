#pragma once

// The service's half of one block pool shared with a USB driver: builds the
// pool header with its three events, takes the address at which the driver
// mapped the pool into this process, and moves blocks through the ring
// under the header's spin lock. One writing thread and one reading thread
// at a time (per pool).
//
// The driver and the memory are not trusted: the size, count and offsets
// are the service's own copy, checked against the mapped header once; the
// ring fields are read once from the shared memory per step and a value out
// of range counts as a closed pool.

#include <cstdint>
#include <vector>

#include "platform/win32/DeviceIo.h"

namespace tarvo::USB {

class PoolList {
 public:
  PoolList();
  // Frees.
  ~PoolList();
  PoolList(const PoolList&) = delete;
  PoolList& operator=(const PoolList&) = delete;

  // True when no header is allocated.
  bool IsEmpty() const;
  // The header with its events, for `block_count` blocks of `block_size`
  // bytes; false when the sizes do not fit a pool or an event cannot be made.
  bool Allocate(uint32_t block_count, uint32_t block_size);
  const uint8_t* GetHeader() const;
  uint32_t GetHeaderSize() const;
  // 0 while no header is allocated.
  uint32_t GetBlockSize() const { return block_size_; }
  // The driver's answer: the pool mapped into this process. False (and left
  // unmapped) when the mapped header is not the one handed over.
  bool SetMappedAddress(uint64_t address);
  bool IsMapped() const { return base_ != nullptr; }

  // Spin lock of the ring; nothing while unmapped.
  void Lock();
  void Unlock();

  // The next block to fill, waiting for room; null when the pool is not
  // active, closed or damaged.
  uint8_t* AcquireWriteBlock();
  // Only after AcquireWriteBlock gave a block.
  void CommitWriteBlock();
  // Gives the block in hand back unwritten: the ring stays as it was.
  void CancelWriteBlock();
  // The oldest filled block, waiting for one; null when the pool is not
  // active, closed, unmapped or damaged.
  const uint8_t* AcquireReadBlock();
  // Only after AcquireReadBlock gave a block.
  void ReleaseReadBlock();

  // Drops what the ring holds and wakes both sides; only while mapped.
  void Close();
  void Reopen();
  // Closes, closes the events and forgets header and mapping.
  void Free();

 private:
  struct Ring {
    uint32_t write_index;
    uint32_t filled;
  };
  bool Active() const;
  uint8_t Flags() const;
  void ChangeFlags(uint8_t set, uint8_t clear);
  // False when the shared values are out of range.
  bool ReadRing(Ring* ring) const;
  void WriteRing(const Ring& ring);
  uint8_t* Block(uint32_t index) const;

  std::vector<uint8_t> header_;
  uint8_t* base_ = nullptr;
  uint32_t block_size_ = 0;
  uint32_t block_count_ = 0;
  std::vector<uint32_t> offsets_;
  platform::win32::HANDLE data_event_ = nullptr;
  platform::win32::HANDLE space_event_ = nullptr;
  platform::win32::HANDLE active_event_ = nullptr;
};

}  // namespace tarvo::USB
