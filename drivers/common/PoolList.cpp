/*
 * Runs a ring of fixed-size blocks in memory shared with a user process. Map validates a private
 * copy of the caller's header, builds the pool from it and publishes m_Base last; the writer and
 * reader operations then take a block under the shared lock, mark their side busy, and move the
 * ring on when they hand the block back. Ring fields are copied and range-checked before use,
 * while sizes and offsets come from private members. Unmap clears m_Base first, waits for the busy
 * bits and for threads counted in m_Inside, and only then drops the events and the memory.
 */
#include "drivers/common/PoolList.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "drivers/common/KernelUtils.h"
#include "drivers/common/PoolLayout.h"
#include "drivers/common/Unaligned.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/ProcessContext.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/Seh.h"

using namespace ksim;
namespace layout = pool_layout;

namespace {

// The handle is looked up in the current process, so this has to run in the thread of the process
// that filled in the header. Null when the handle does not name an event.
Event* ReferenceEvent(const uint8_t* header, uint32_t offset) {
  auto handle = reinterpret_cast<Handle>(ReadAt<uint64_t>(header, offset));
  void* object = nullptr;
  if (!NtSuccess(ob::ReferenceObjectByHandle(handle, 0, ex::EventObjectType(),
                                             ProcessorMode::kUser, &object, nullptr))) {
    return nullptr;
  }
  return static_cast<Event*>(object);
}

void DereferenceEvent(Event** event) {
  if (*event) ob::DereferenceObject(*event);
  *event = nullptr;
}

void Wait(Event* event) { ke::WaitForSingleObject(event, WaitReason::kExecutive, 0, false, nullptr); }

// The tear-down shares the auto-reset events with the driver's own writer
// and reader, either of which may take the one signal that says the busy
// bit is clear: it looks at the bit again every few milliseconds.
void WaitBriefly(Event* event) {
  // Negative means relative, in units of 100 ns: 100000 units are 10 ms.
  int64_t timeout = -10 * 10000;
  ke::WaitForSingleObject(event, WaitReason::kExecutive, 0, false, &timeout);
}

// Copies `bytes` of the caller's memory; false when they are not the
// caller's readable memory.
bool CopyFromCaller(void* to, const uint8_t* from, uint32_t bytes) {
  volatile bool ok = false;
  KSIM_TRY {
    ProbeForRead(from, bytes, 1);
    memcpy(to, from, bytes);
    ok = true;
  } KSIM_EXCEPT(code) {
    ok = false;
  } KSIM_END_TRY
  return ok;
}

}  // namespace

CPoolList::CPoolList()
    : m_UserAddress(nullptr),
      m_Base(nullptr),
      m_Header(nullptr),
      m_Mdl(nullptr),
      m_DataEvent(nullptr),
      m_SpaceEvent(nullptr),
      m_ActiveEvent(nullptr),
      m_TotalSize(0),
      m_BlockSize(0),
      m_BlockCount(0),
      m_BlockOffsets(nullptr),
      m_Process(nullptr),
      m_Inside(0) {
  // A notification event stays signalled once set, so a thread that calls WaitReady after Map has
  // finished still gets through.
  ke::InitializeEvent(&m_ReadyEvent, EventType::kNotification, false);
}

CPoolList::~CPoolList() { Unmap(); }

void CPoolList::DropEvents() {
  DereferenceEvent(&m_DataEvent);
  DereferenceEvent(&m_SpaceEvent);
  DereferenceEvent(&m_ActiveEvent);
}

void* CPoolList::Map(const void* header) {
  if (m_Mdl) return nullptr;
  // Each part of the header is read from the caller once and validated on
  // the copy, which the service can no longer change; nothing the header
  // announces is allocated before it has been found sound.
  auto* from = static_cast<const uint8_t*>(header);
  // Holds the 49 bytes before the offsets and the 4 reserved bytes after them; the offsets between
  // the two go to their own array.
  uint8_t fixed[layout::kFixedHeaderBytes];
  if (!CopyFromCaller(fixed, from, layout::kBlockOffsetsOffset)) return nullptr;
  uint32_t total_size = ReadAt<uint32_t>(fixed, layout::kTotalSizeOffset);
  uint32_t block_size = ReadAt<uint32_t>(fixed, layout::kBlockSizeOffset);
  uint32_t block_count = ReadAt<uint32_t>(fixed, layout::kBlockCountOffset);
  // Computed in 64 bits, since 4 * block_count would wrap to 0 for a count of 0x40000000 and slip
  // past the size check below.
  uint64_t header_bytes = layout::kFixedHeaderBytes + uint64_t{4} * block_count;
  if (block_count < 1 || header_bytes > total_size || block_size < layout::kRecordHeaderBytes) {
    return nullptr;
  }
  // Cannot wrap: the check above has shown that the whole header fits a 32-bit total size.
  uint32_t offsets_bytes = 4 * block_count;
  m_BlockOffsets = static_cast<uint32_t*>(PoolAlloc(PoolType::kNonPaged, offsets_bytes, kPoolListTag));
  if (!m_BlockOffsets) return nullptr;
  uint8_t* memory = nullptr;
  // Undoes whatever has been set up so far. It captures `memory` by reference because the pool is
  // allocated only after this point.
  auto fail = [this, &memory]() -> void* {
    DropEvents();
    ex::FreePoolWithTag(m_BlockOffsets, kPoolListTag);
    m_BlockOffsets = nullptr;
    if (memory) ex::FreePoolWithTag(memory, kPoolListTag);
    return nullptr;
  };
  // The reserved word after the offsets ends the fixed part of the copy.
  if (!CopyFromCaller(m_BlockOffsets, from + layout::kBlockOffsetsOffset, offsets_bytes) ||
      !CopyFromCaller(fixed + layout::kBlockOffsetsOffset,
                      from + layout::kBlockOffsetsOffset + offsets_bytes,
                      layout::kFixedHeaderBytes - layout::kBlockOffsetsOffset)) {
    return fail();
  }
  for (uint32_t i = 0; i < block_count; ++i) {
    uint32_t offset = m_BlockOffsets[i];
    // With two 200-byte blocks the header takes 61 bytes; in a 461-byte pool an offset of 261 just
    // fits and 262 is refused. The 64-bit sum keeps a huge offset from wrapping into range.
    if (offset < header_bytes || uint64_t{offset} + block_size > total_size) return fail();
  }
  memory = static_cast<uint8_t*>(PoolAlloc(PoolType::kPaged, total_size, kPoolListTag));
  if (!memory) return fail();
  // The pool's header is put together from the checked copies; reading the caller's memory again
  // could bring in values that were not checked.
  memcpy(memory, fixed, layout::kBlockOffsetsOffset);
  memcpy(memory + layout::kBlockOffsetsOffset, m_BlockOffsets, offsets_bytes);
  memcpy(memory + layout::kBlockOffsetsOffset + offsets_bytes, fixed + layout::kBlockOffsetsOffset,
         layout::kFixedHeaderBytes - layout::kBlockOffsetsOffset);
  m_DataEvent = ReferenceEvent(fixed, layout::kDataEventOffset);
  m_SpaceEvent = ReferenceEvent(fixed, layout::kSpaceEventOffset);
  m_ActiveEvent = ReferenceEvent(fixed, layout::kActiveEventOffset);
  // The active event is optional, but the waits and wake-ups of both sides need the other two.
  if (!m_DataEvent || !m_SpaceEvent) return fail();
  Mdl* mdl = io::AllocateMdl(memory, total_size, false, false, nullptr);
  if (!mdl) return fail();
  volatile bool locked = false;
  KSIM_TRY {
    mm::ProbeAndLockPages(mdl, ProcessorMode::kKernel, LockOperation::kIoModifyAccess);
    locked = true;
  } KSIM_EXCEPT(code) {
    locked = false;
  } KSIM_END_TRY
  if (!locked) {
    io::FreeMdl(mdl);
    return fail();
  }
  // A failed mapping into user space raises an exception instead of returning null, so both
  // outcomes are folded into a null address.
  void* volatile user = nullptr;
  KSIM_TRY {
    user = mm::MapLockedPagesSpecifyCache(mdl, ProcessorMode::kUser, CacheType::kNonCached,
                                          nullptr, 0, 0);
  } KSIM_EXCEPT(code) {
    user = nullptr;
  } KSIM_END_TRY
  if (!user) {
    mm::UnlockPages(mdl);
    io::FreeMdl(mdl);
    return fail();
  }
  // Unmapping must happen in this process, whichever thread tears down.
  m_Process = ps::GetCurrentProcess();
  // Keeps the process object valid until Unmap has attached to it, even if the process has exited
  // by then.
  ps::ReferenceProcess(m_Process);
  m_Mdl = mdl;
  m_UserAddress = user;
  m_TotalSize = total_size;
  m_BlockSize = block_size;
  m_BlockCount = block_count;
  // Set after the sizes and offsets, because a non-null m_Base is what lets the operations start
  // using them.
  m_Header = m_Base = memory;
  ke::SetEvent(&m_ReadyEvent, 0, false);
  if (m_ActiveEvent) ke::SetEvent(m_ActiveEvent, 0, false);
  return user;
}

void CPoolList::Unmap() {
  if (!m_Base) return;
  // m_Header stays set while m_Base goes, since the flags and the lock must remain reachable for a
  // side that still has to hand back its block.
  uint8_t* memory = m_Header;
  __atomic_store_n(&m_Base, nullptr, __ATOMIC_SEQ_CST);
  if (m_ActiveEvent) {
    ke::ClearEvent(m_ActiveEvent);
    DereferenceEvent(&m_ActiveEvent);
  }
  while (Flags() & layout::kWriterBusy) WaitBriefly(m_DataEvent);
  while (Flags() & layout::kReaderBusy) WaitBriefly(m_SpaceEvent);
  if (m_Mdl) {
    ApcState state;
    // The user address means something only in the address space it was mapped into, and this
    // thread may belong to another process.
    ke::StackAttachProcess(m_Process, &state);
    mm::UnmapLockedPages(m_UserAddress, m_Mdl);
    ke::UnstackDetachProcess(&state);
    mm::UnlockPages(m_Mdl);
    io::FreeMdl(m_Mdl);
    ps::DereferenceProcess(m_Process);
    m_Process = nullptr;
    m_Mdl = nullptr;
    m_UserAddress = nullptr;
  }
  // Wake the driver's own waiters and let them leave before their events
  // and the pool memory go.
  do {
    // Each signal of an auto-reset event releases one waiter, so both are set again on every round
    // until the last thread has left.
    ke::SetEvent(m_DataEvent, 0, false);
    ke::SetEvent(m_SpaceEvent, 0, false);
    DelayMs(0);
  } while (__atomic_load_n(&m_Inside, __ATOMIC_SEQ_CST) > 0);
  DereferenceEvent(&m_DataEvent);
  DereferenceEvent(&m_SpaceEvent);
  ke::SetEvent(&m_ReadyEvent, 0, false);
  // From here a late commit or release finds no header and returns without touching the freed
  // pool.
  m_Header = nullptr;
  ex::FreePoolWithTag(m_BlockOffsets, kPoolListTag);
  m_BlockOffsets = nullptr;
  ex::FreePoolWithTag(memory, kPoolListTag);
}

void CPoolList::WaitReady() { Wait(&m_ReadyEvent); }

uint32_t& CPoolList::Ring(uint32_t offset) const {
  return *reinterpret_cast<uint32_t*>(m_Header + offset);
}

uint8_t CPoolList::Flags() const {
  return __atomic_load_n(m_Header + layout::kFlagsOffset, __ATOMIC_SEQ_CST);
}

// The load and the store are separate steps, so callers hold the pool lock; otherwise one side
// could overwrite the bit the other has just set.
void CPoolList::SetFlags(uint8_t set, uint8_t clear) {
  uint8_t* flags = m_Header + layout::kFlagsOffset;
  __atomic_store_n(flags, static_cast<uint8_t>((*flags | set) & ~clear), __ATOMIC_SEQ_CST);
}

void CPoolList::Lock() {
  uint32_t* word = &Ring(layout::kLockOffset);
  uint32_t expected = 0;
  while (!__atomic_compare_exchange_n(word, &expected, 1, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
    // A failed exchange stores the value it saw here; without the reset the next try would expect
    // 1 and take a lock that is already held.
    expected = 0;
    std::this_thread::yield();
  }
}

void CPoolList::Unlock() {
  uint32_t expected = 1;
  __atomic_compare_exchange_n(&Ring(layout::kLockOffset), &expected, 0, false, __ATOMIC_RELEASE,
                              __ATOMIC_RELAXED);
}

// The three loads form one consistent picture only under the pool lock. Callers without it use the
// result to decide whether to wait, and TakeBlock reads the ring again.
CPoolList::RingState CPoolList::ReadRing() const {
  RingState ring;
  ring.write_index = __atomic_load_n(&Ring(layout::kWriteIndexOffset), __ATOMIC_SEQ_CST);
  ring.filled = __atomic_load_n(&Ring(layout::kFilledCountOffset), __ATOMIC_SEQ_CST);
  ring.flags = Flags();
  return ring;
}

// A full ring has filled equal to the block count, but an index must stay below it. These limits
// keep offset lookups in bounds and `m_BlockCount - filled` from going negative.
bool CPoolList::Usable(const RingState& ring) const {
  return !(ring.flags & layout::kClosed) && ring.write_index < m_BlockCount && ring.filled <= m_BlockCount;
}

namespace {

// Counts a driver thread in for the length of a pool operation.
class Inside {
 public:
  // Counting in comes before the look at m_Base, and Unmap clears m_Base before it reads the
  // count, so at least one of the two notices the other.
  explicit Inside(volatile int32_t* count) : count_(count) {
    __atomic_add_fetch(count_, 1, __ATOMIC_SEQ_CST);
  }
  ~Inside() { __atomic_sub_fetch(count_, 1, __ATOMIC_SEQ_CST); }

 private:
  volatile int32_t* count_;
};

}  // namespace

// The writer gets the block at the write index, the reader the oldest filled one: with 4 blocks,
// write index 1 and 3 filled, that is (1 + 4 - 3) % 4 = 2. Whether a block is free or filled must
// have been checked by the caller.
uint8_t* CPoolList::TakeBlock(uint8_t busy, uint32_t* index) {
  Lock();
  const RingState ring = ReadRing();
  if (!Usable(ring)) {
    Unlock();
    return nullptr;
  }
  // The busy bit goes up before the base is looked at, and a tear-down
  // takes the base away before it looks at the bit: either this side sees
  // the pool going, or the tear-down waits for the block to come back.
  SetFlags(busy, 0);
  uint8_t* base = __atomic_load_n(&m_Base, __ATOMIC_SEQ_CST);
  if (!base) SetFlags(0, busy);
  *index = busy == layout::kWriterBusy ? ring.write_index
                                       : (ring.write_index + m_BlockCount - ring.filled) % m_BlockCount;
  Unlock();
  // Unmap may have seen the bit while it was briefly up; this is the event it waits on for that
  // side.
  if (!base) ke::SetEvent(busy == layout::kWriterBusy ? m_DataEvent : m_SpaceEvent, 0, false);
  return base;
}

uint8_t* CPoolList::AcquireWriteBlock() {
  Inside inside(&m_Inside);
  for (;;) {
    if (!__atomic_load_n(&m_Base, __ATOMIC_SEQ_CST)) return nullptr;
    const RingState ring = ReadRing();
    if (!Usable(ring)) return nullptr;
    if (ring.filled != m_BlockCount) {
      uint32_t index = 0;
      uint8_t* base = TakeBlock(layout::kWriterBusy, &index);
      // The thread is no longer counted inside once this returns; the busy bit alone keeps the
      // pool until CommitWriteBlock.
      return base ? base + m_BlockOffsets[index] : nullptr;
    }
    // The signal may come from a reader or from Unmap, so everything is checked afresh on the next
    // round.
    Wait(m_SpaceEvent);
  }
}

// Counted inside like the other operations, so that a tear-down that has
// seen the busy bit go keeps the events and the memory until the lock word
// is released as well.
void CPoolList::CommitWriteBlock() {
  Inside inside(&m_Inside);
  if (!m_Header) return;
  Lock();
  const RingState ring = ReadRing();
  if (__atomic_load_n(&m_Base, __ATOMIC_SEQ_CST) && Usable(ring)) {
    __atomic_store_n(&Ring(layout::kWriteIndexOffset), (ring.write_index + 1) % m_BlockCount, __ATOMIC_SEQ_CST);
    __atomic_store_n(&Ring(layout::kFilledCountOffset), ring.filled + 1, __ATOMIC_SEQ_CST);
  }
  // Cleared even when the pool is closed or going, because Unmap does not proceed while the bit is
  // up.
  SetFlags(0, layout::kWriterBusy);
  Unlock();
  ke::SetEvent(m_DataEvent, 0, false);
}

void CPoolList::ReleaseReadBlock() {
  Inside inside(&m_Inside);
  if (!m_Header) return;
  Lock();
  const RingState ring = ReadRing();
  // Lowering the count is what moves the reader on: with 4 blocks and write index 1, going from 3
  // filled to 2 shifts the oldest block from 2 to 3. A count of 0 would wrap.
  if (__atomic_load_n(&m_Base, __ATOMIC_SEQ_CST) && Usable(ring) && ring.filled > 0) {
    __atomic_store_n(&Ring(layout::kFilledCountOffset), ring.filled - 1, __ATOMIC_SEQ_CST);
  }
  SetFlags(0, layout::kReaderBusy);
  Unlock();
  ke::SetEvent(m_SpaceEvent, 0, false);
}

bool CPoolList::ReadRecord(CMemBuffer* buffer) {
  Inside inside(&m_Inside);
  // The length also serves as the state of the join: 0 means that no piece has been taken yet.
  buffer->m_Length = 0;
  for (;;) {
    if (!__atomic_load_n(&m_Base, __ATOMIC_SEQ_CST)) return false;
    const RingState ring = ReadRing();
    if (!Usable(ring)) return false;
    if (ring.filled == 0) {
      Wait(m_DataEvent);
      continue;
    }
    uint32_t position = 0;
    uint8_t* base = TakeBlock(layout::kReaderBusy, &position);
    if (!base) return false;
    const uint8_t* block = base + m_BlockOffsets[position];
    // Both words are read once into locals, so that the values checked below are the ones used for
    // copying.
    uint32_t length = ReadAt<uint32_t>(block, layout::kLengthOffset);
    uint32_t total = ReadAt<uint32_t>(block, layout::kTotalLengthOffset);
    bool continued = length == layout::kContinued;
    bool whole = !continued && buffer->m_Length == 0;
    // A piece carries at least its header; so does the last piece of a
    // joined record, whose data length is Length - 96.
    bool valid = continued ? total >= layout::kRecordHeaderBytes && total <= m_BlockSize
                           : length <= m_BlockSize &&
                                 (whole || length >= layout::kRecordHeaderBytes);
    if (!valid) {
      ReleaseReadBlock();
      return false;
    }
    if (whole) {
      if (static_cast<int32_t>(length) > buffer->m_Capacity) {
        // On failure Grow returns the old length, which is below the one asked for, so any other
        // result than `length` means no memory.
        if (buffer->Grow(static_cast<int32_t>(length)) != static_cast<int32_t>(length)) {
          ReleaseReadBlock();
          return false;
        }
      }
      buffer->m_Length = static_cast<int32_t>(length);
      if (length) memcpy(buffer->m_pData, block, length);
      ReleaseReadBlock();
      return true;
    }
    // Pieces of 128, 128 and 106 bytes carry 32, 32 and 10 data bytes and bring the buffer to 128,
    // 160 and 170. The first piece's data starts at 96, leaving room for the header.
    uint32_t data = (continued ? total : length) - layout::kRecordHeaderBytes;
    int32_t old_length = buffer->m_Length;
    int32_t data_at = old_length == 0 ? static_cast<int32_t>(layout::kRecordHeaderBytes) : old_length;
    int32_t new_length = data_at + static_cast<int32_t>(data);
    if (new_length > buffer->m_Capacity) {
      if (buffer->Grow(new_length) != new_length) {
        ReleaseReadBlock();
        return false;
      }
    }
    buffer->m_Length = new_length;
    // Each piece overwrites the header, so the joined record ends up with the last one's, apart
    // from the two length words set below.
    memcpy(buffer->m_pData, block, layout::kRecordHeaderBytes);
    memcpy(buffer->m_pData + data_at, block + layout::kRecordHeaderBytes, data);
    if (continued) {
      ReleaseReadBlock();
      continue;
    }
    uint32_t joined = static_cast<uint32_t>(buffer->m_Length);
    memcpy(buffer->m_pData + layout::kTotalLengthOffset, &joined, 4);
    memcpy(buffer->m_pData + layout::kLengthOffset, &joined, 4);
    ReleaseReadBlock();
    return true;
  }
}

bool CPoolList::HasRoomFor(uint32_t data_length) {
  Inside inside(&m_Inside);
  // Map accepts blocks of exactly 96 bytes; they have no room for data, and the division below
  // would be by zero.
  if (!__atomic_load_n(&m_Base, __ATOMIC_SEQ_CST) || m_BlockSize <= layout::kRecordHeaderBytes) {
    return false;
  }
  const RingState ring = ReadRing();
  if (!Usable(ring)) return false;
  const uint32_t room = m_BlockSize - layout::kRecordHeaderBytes;
  // Rounded up: with 160 data bytes per block, 480 bytes need 3 blocks and 481 need 4. An empty
  // record still takes one block for its header.
  const uint64_t blocks = data_length == 0 ? 1 : (uint64_t{data_length} + room - 1) / room;
  return blocks <= m_BlockCount - ring.filled;
}

bool CPoolList::WriteRecord(const uint8_t* header, const uint8_t* data, uint32_t data_length, RecordCopied copied) {
  return WriteRecord(header, data, data_length, nullptr, 0, copied);
}

bool CPoolList::WriteRecord(const uint8_t* header, const uint8_t* head, uint32_t head_length, const uint8_t* tail,
                            uint32_t tail_length, RecordCopied copied) {
  // The limit on the sum keeps the header plus all data within the 32-bit TotalLength.
  if (!IsMapped() || m_BlockSize <= layout::kRecordHeaderBytes ||
      uint64_t{head_length} + tail_length > 0xFFFFFFFFu - layout::kRecordHeaderBytes) {
    return false;
  }
  const uint32_t data_length = head_length + tail_length;
  // Every block starts with the header; all but the last are marked as
  // continued and carry their own size in TotalLength.
  uint32_t room = m_BlockSize - layout::kRecordHeaderBytes;
  // With 256-byte blocks, 641 data bytes go out as four continued blocks of 160 and a last one of
  // 1, whose Length is 97 and TotalLength 737. The loop tests at its end so that an empty record
  // still sends its header.
  uint32_t done = 0;
  do {
    uint32_t piece = data_length - done < room ? data_length - done : room;
    bool last = done + piece == data_length;
    uint8_t* block = AcquireWriteBlock();
    // Pieces committed earlier stay in the ring; they are not taken back.
    if (!block) return false;
    memcpy(block, header, layout::kRecordHeaderBytes);
    uint32_t size = layout::kRecordHeaderBytes + piece;
    WriteAt<uint32_t>(block, layout::kTotalLengthOffset,
                  last ? layout::kRecordHeaderBytes + data_length : size);
    WriteAt<uint32_t>(block, layout::kLengthOffset, last ? size : layout::kContinued);
    // The piece may end the head and begin the tail.
    uint8_t* to = block + layout::kRecordHeaderBytes;
    // For a head of 100 bytes and a piece of 160, the first block takes 100 from the head and 60
    // from the tail, and the second continues at tail offset 160 - 100 = 60.
    const uint32_t from_head = done < head_length ? std::min(piece, head_length - done) : 0;
    if (from_head) memcpy(to, head + done, from_head);
    if (piece > from_head) memcpy(to + from_head, tail + (done + from_head - head_length), piece - from_head);
    if (last && copied.call) copied.call(copied.context);
    CommitWriteBlock();
    done += piece;
  } while (done < data_length);
  return true;
}
