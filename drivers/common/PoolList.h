#pragma once

// The driver's half of a shared block pool: takes over the header the
// service hands in, allocates the pool, maps it into the service, and gives
// the driver's threads the writer operations (read pool) and the reader
// operations (write pool), joining records cut into several blocks.
//
// A null block or a false result means: not mapped, closed, or torn down
// while waiting; the caller's thread ends its loop.

#include <cstdint>

#include "drivers/common/MemBuffer.h"
#include "drivers/common/RefObject.h"
#include "platform/kernel/Mdl.h"
#include "platform/kernel/Sync.h"

namespace ksim {
class Process;
}

inline constexpr uint32_t kPoolListTag = 0x4C50;

// Called once the last of a record's bytes is copied, just before the block
// that completes it is handed over: from then on the reader may have all of
// it, and nothing the record was copied from is read again.
struct RecordCopied {
  void (*call)(void* context) = nullptr;
  void* context = nullptr;
};

class CPoolList : public virtual CObjectBase {
 public:
  CPoolList();
  // Unmaps.
  ~CPoolList() override;

  // In the service's thread: `header` is the service's copy, in its memory.
  // The user address of the pool, or null (nothing is then left behind).
  void* Map(const void* header);
  // Tears a mapping down (in the process it was made in); waits for a side
  // that holds a block to commit or release it. Nothing when unmapped.
  void Unmap();
  void WaitReady();
  bool IsMapped() const { return m_Mdl != nullptr; }

  // Writer side (the read pool).
  uint8_t* AcquireWriteBlock();
  void CommitWriteBlock();
  // One whole record (its 96-byte header, then `data_length` bytes), cut
  // into as many blocks as it needs; false when a block cannot be had.
  bool WriteRecord(const uint8_t* header, const uint8_t* data, uint32_t data_length, RecordCopied copied = {});
  // The same, the data being `head` and then `tail` (a request and the
  // bytes it carries), each copied from where it lies.
  bool WriteRecord(const uint8_t* header, const uint8_t* head, uint32_t head_length, const uint8_t* tail,
                   uint32_t tail_length, RecordCopied copied = {});
  // Whether the free blocks take a record of `data_length` bytes as
  // WriteRecord cuts it, so that writing it waits for no room (only the
  // writer fills blocks: for it, the answer stays true).
  bool HasRoomFor(uint32_t data_length);
  // Reader side (the write pool): one whole record into `buffer`.
  bool ReadRecord(CMemBuffer* buffer);
  void ReleaseReadBlock();

  void* m_UserAddress;
  uint8_t* m_Base;    // non-null exactly while active
  uint8_t* m_Header;  // the pool memory, until Unmap frees it
  ksim::Mdl* m_Mdl;
  ksim::Event m_ReadyEvent;
  ksim::Event* m_DataEvent;
  ksim::Event* m_SpaceEvent;
  ksim::Event* m_ActiveEvent;
  uint32_t m_TotalSize;
  uint32_t m_BlockSize;
  uint32_t m_BlockCount;
  // The offsets as validated, kept where the service cannot change them.
  uint32_t* m_BlockOffsets;
  // The process the pool is mapped into, referenced while it is.
  ksim::Process* m_Process;
  // Driver threads inside any of the writer's or reader's operations:
  // Unmap keeps the events and the memory until they have left.
  volatile int32_t m_Inside;

 private:
  void Lock();
  void Unlock();
  uint8_t Flags() const;
  void SetFlags(uint8_t set, uint8_t clear);
  uint32_t& Ring(uint32_t offset) const;
  // The shared ring fields, each read once: another process that maps the
  // pool may change them at any time, lock or not, so only such a copy is
  // checked and then used.
  struct RingState {
    uint32_t write_index;
    uint32_t filled;
    uint8_t flags;
  };
  RingState ReadRing() const;
  // A copy whose fields are in range and whose pool is not closed.
  bool Usable(const RingState& ring) const;
  bool Closed() const { return !Usable(ReadRing()); }
  // Under the pool lock, sets `busy` and finds the block that side may use
  // (its index into `index`); the base, or null when the pool is closed or
  // going (the bit is then down again).
  uint8_t* TakeBlock(uint8_t busy, uint32_t* index);
  void DropEvents();
};
