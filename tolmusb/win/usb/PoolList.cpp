/*
 * Keeps a ring of fixed-size blocks in memory shared with the driver, with one side writing blocks
 * and the other reading them. Allocate builds the header and its events, the caller passes the
 * header to the driver, and SetMappedAddress takes the address where the driver mapped the pool;
 * until then there are no blocks to use. After that a writer pairs AcquireWriteBlock with
 * CommitWriteBlock or CancelWriteBlock, and a reader pairs AcquireReadBlock with ReleaseReadBlock.
 * Ring and flag changes are made under a spin lock in the first word of the mapping, and the
 * events wake a side that waits for data or space.
 */
#include "tolmusb/win/usb/PoolList.h"

#include <sched.h>

#include <cstddef>
#include <cstring>

#include "common/Core/Logging.h"
#include "tolmusb/win/translators/PoolRecords.h"

namespace tarvo::USB {
namespace {

namespace win = platform::win32;

constexpr size_t kFlagsOffset = offsetof(POOL_LIST_HEADER, Flags);
constexpr size_t kWriteIndexOffset = offsetof(POOL_LIST_HEADER, WriteIndex);
constexpr size_t kFilledCountOffset = offsetof(POOL_LIST_HEADER, FilledCount);
constexpr size_t kOffsetsOffset = sizeof(POOL_LIST_HEADER);
// A lock the driver never gives back (its host died holding it) must not
// spin a processor for ever at full speed.
constexpr int kSpinsBeforeYield = 1 << 16;

// Copies bytes so that a field may lie at an unaligned offset of the byte vector.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  memcpy(bytes.data() + offset, &value, sizeof(value));
}

}  // namespace

PoolList::PoolList() = default;

PoolList::~PoolList() { Free(); }

bool PoolList::IsEmpty() const { return header_.empty(); }

bool PoolList::Allocate(uint32_t block_count, uint32_t block_size) {
  TARVO_LOGGER(logger);
  const uint64_t header_bytes = PoolHeaderBytes(block_count);
  // Computed in 64 bits so that an oversized request is caught before it is cut to 32: two blocks
  // of 4096 bytes give 2 * 4100 + 53 = 8253. A block must also be larger than a record header, or
  // it could carry no data.
  const uint64_t total = uint64_t{block_count} * (uint64_t{block_size} + 4) + 53;
  if (block_count == 0 || block_size <= kRecordHeaderBytes || total > 0xFFFFFFFFu ||
      header_bytes + uint64_t{block_count} * block_size > 0xFFFFFFFFu) {
    logger.Error("pool of %u blocks of %u bytes does not fit", block_count, block_size);
    return false;
  }
  // A refused size leaves the present pool untouched; from here on it is gone, even if creating
  // the events fails.
  Free();
  // The data and space events reset themselves and stay set until a wait takes them, so a signal
  // sent just before the wait is not lost. The active event is manual-reset, so the polls in
  // Active do not use it up.
  data_event_ = win::CreateEventW(nullptr, 0, 0, nullptr);
  space_event_ = win::CreateEventW(nullptr, 0, 0, nullptr);
  active_event_ = win::CreateEventW(nullptr, 1, 0, nullptr);
  if (!data_event_ || !space_event_ || !active_event_) {
    Free();
    return false;
  }
  header_.assign(header_bytes, 0);
  block_count_ = block_count;
  block_size_ = block_size;
  Put<uint64_t>(header_, offsetof(POOL_LIST_HEADER, DataEvent), reinterpret_cast<uintptr_t>(data_event_));
  Put<uint64_t>(header_, offsetof(POOL_LIST_HEADER, SpaceEvent), reinterpret_cast<uintptr_t>(space_event_));
  Put<uint64_t>(header_, offsetof(POOL_LIST_HEADER, ActiveEvent), reinterpret_cast<uintptr_t>(active_event_));
  Put<uint32_t>(header_, offsetof(POOL_LIST_HEADER, TotalSize), static_cast<uint32_t>(total));
  Put<uint32_t>(header_, offsetof(POOL_LIST_HEADER, BlockSize), block_size);
  Put<uint32_t>(header_, offsetof(POOL_LIST_HEADER, BlockCount), block_count);
  offsets_.resize(block_count);
  for (uint32_t i = 0; i < block_count; ++i) {
    // Blocks lie back to back behind the header: with 4096-byte blocks, block 1 starts 4096 bytes
    // after block 0. header_ itself holds only the header; the blocks exist in the mapping alone.
    offsets_[i] = static_cast<uint32_t>(header_bytes) + i * block_size;
    Put<uint32_t>(header_, kOffsetsOffset + 4 * i, offsets_[i]);
  }
  return true;
}

const uint8_t* PoolList::GetHeader() const { return header_.data(); }

uint32_t PoolList::GetHeaderSize() const { return static_cast<uint32_t>(header_.size()); }

bool PoolList::SetMappedAddress(uint64_t address) {
  TARVO_LOGGER(logger);
  if (IsEmpty() || address == 0) return false;
  auto* mapped = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  // The driver copied the header in; sizes and offsets must be ours.
  constexpr size_t kSizesOffset = offsetof(POOL_LIST_HEADER, TotalSize);
  constexpr size_t kSizesBytes = offsetof(POOL_LIST_HEADER, WriteIndex) - kSizesOffset;
  // The compare runs on a private copy, so the bytes cannot change between its two halves.
  // WriteIndex is left out because it moves while the pool is in use.
  std::vector<uint8_t> seen(header_.size());
  memcpy(seen.data(), mapped, seen.size());
  if (memcmp(seen.data() + kSizesOffset, header_.data() + kSizesOffset, kSizesBytes) != 0 ||
      memcmp(seen.data() + kOffsetsOffset, header_.data() + kOffsetsOffset, 4 * block_count_) != 0) {
    logger.Error("mapped pool header differs from the one handed over");
    return false;
  }
  base_ = mapped;
  return true;
}

void PoolList::Lock() {
  if (!base_) return;
  auto* word = reinterpret_cast<uint32_t*>(base_);
  for (int spins = 0;; ++spins) {
    // Reset on every try, because a failed exchange stores the word's current value here. The lock
    // is not reentrant: a thread that takes it twice spins on itself.
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(word, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      return;
    }
    if (spins >= kSpinsBeforeYield) sched_yield();
  }
}

void PoolList::Unlock() {
  if (!base_) return;
  uint32_t expected = 1;
  __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(base_), &expected, 0, false,
                              __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

bool PoolList::Active() const {
  return active_event_ && win::WaitForSingleObject(active_event_, 0) == win::WAIT_OBJECT_0;
}

uint8_t PoolList::Flags() const { return __atomic_load_n(base_ + kFlagsOffset, __ATOMIC_ACQUIRE); }

// The load and the store are separate steps, so callers hold the lock; otherwise a bit changed by
// the other side in between would be lost.
void PoolList::ChangeFlags(uint8_t set, uint8_t clear) {
  uint8_t flags = Flags();
  __atomic_store_n(base_ + kFlagsOffset, static_cast<uint8_t>((flags | set) & ~clear),
                   __ATOMIC_RELEASE);
}

// False when the shared counters are out of range, which keeps block indexes inside offsets_.
// filled may equal block_count_ (a full ring), write_index may not.
bool PoolList::ReadRing(Ring* ring) const {
  ring->write_index =
      __atomic_load_n(reinterpret_cast<uint32_t*>(base_ + kWriteIndexOffset), __ATOMIC_ACQUIRE);
  ring->filled =
      __atomic_load_n(reinterpret_cast<uint32_t*>(base_ + kFilledCountOffset), __ATOMIC_ACQUIRE);
  return ring->write_index < block_count_ && ring->filled <= block_count_;
}

void PoolList::WriteRing(const Ring& ring) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(base_ + kWriteIndexOffset), ring.write_index,
                   __ATOMIC_RELEASE);
  __atomic_store_n(reinterpret_cast<uint32_t*>(base_ + kFilledCountOffset), ring.filled,
                   __ATOMIC_RELEASE);
}

// Uses this side's own offset table, not the one in shared memory.
uint8_t* PoolList::Block(uint32_t index) const { return base_ + offsets_[index]; }

uint8_t* PoolList::AcquireWriteBlock() {
  while (!IsEmpty() && Active()) {
    if (!base_) return nullptr;
    Ring ring;
    if (!ReadRing(&ring)) return nullptr;
    if (ring.filled != block_count_) {
      Lock();
      // The first look at the ring was made without the lock, so the closed flag and the counters
      // are read again under it. A writer woken by Close gets here because Close empties the ring,
      // and then sees the flag and returns null.
      bool usable = !(Flags() & POOL_CLOSED) && ReadRing(&ring);
      if (usable) ChangeFlags(POOL_WRITER_BUSY, 0);
      Unlock();
      return usable ? Block(ring.write_index) : nullptr;
    }
    win::WaitForSingleObject(space_event_, win::INFINITE);
  }
  return nullptr;
}

// The block in hand was taken while the pool was active, and the driver
// keeps the pool mapped while the busy bit is set: the ring is moved on
// without asking the active event again (a system call on every block). A
// driver tearing the pool down reads no more of it.
void PoolList::CommitWriteBlock() {
  if (IsEmpty() || !base_) return;
  Lock();
  ChangeFlags(0, POOL_WRITER_BUSY);
  Ring ring;
  if (!(Flags() & POOL_CLOSED) && ReadRing(&ring) && ring.filled < block_count_) {
    // With two blocks, write_index 1 and filled 0 become 0 and 1, and the reader then finds block
    // (2 + 0 - 1) % 2 = 1, the one just written.
    WriteRing({(ring.write_index + 1) % block_count_, ring.filled + 1});
  }
  Unlock();
  win::SetEvent(data_event_);
}

// The ring does not move, so the block stays unseen by the reader and the next acquire hands it
// out again.
void PoolList::CancelWriteBlock() {
  if (IsEmpty() || !base_) return;
  Lock();
  ChangeFlags(0, POOL_WRITER_BUSY);
  Unlock();
}

const uint8_t* PoolList::AcquireReadBlock() {
  while (!IsEmpty()) {
    if (!Active() || !base_ || (Flags() & POOL_CLOSED)) return nullptr;
    Ring ring;
    if (!ReadRing(&ring)) return nullptr;
    if (ring.filled == 0) {
      win::WaitForSingleObject(data_event_, win::INFINITE);
      continue;
    }
    Lock();
    if ((Flags() & POOL_CLOSED) || !ReadRing(&ring)) {
      Unlock();
      return nullptr;
    }
    // The ring can be emptied between the unlocked look and the lock, so the count is tested once
    // more.
    if (ring.filled == 0) {
      Unlock();
      continue;
    }
    ChangeFlags(POOL_READER_BUSY, 0);
    Unlock();
    // The oldest filled block: with 4 blocks, write_index 1 and filled 3 it is (4 + 1 - 3) % 4 =
    // 2. Adding block_count_ first keeps the unsigned subtraction from wrapping. The block stays
    // counted until ReleaseReadBlock, so the writer cannot reuse it while it is read.
    return Block((block_count_ + ring.write_index - ring.filled) % block_count_);
  }
  return nullptr;
}

void PoolList::ReleaseReadBlock() {
  if (IsEmpty() || !base_) return;
  Lock();
  Ring ring;
  if (!(Flags() & POOL_CLOSED) && ReadRing(&ring) && ring.filled > 0) {
    // Lowering filled is enough to move on to the next block, since the read position is derived
    // from both counters.
    WriteRing({ring.write_index, ring.filled - 1});
  }
  ChangeFlags(0, POOL_READER_BUSY);
  Unlock();
  win::SetEvent(space_event_);
}

void PoolList::Close() {
  if (!base_) return;
  // A pool the driver tears down (or has torn down) may be unmapped: only
  // the events are touched then.
  if (Active()) {
    Lock();
    // Drops the blocks not yet read, so a pool reopened later starts empty.
    WriteRing({0, 0});
    ChangeFlags(POOL_CLOSED, 0);
    Unlock();
  }
  // Set after the flag, so that a woken side finds the pool closed when it looks again.
  win::SetEvent(space_event_);
  win::SetEvent(data_event_);
}

void PoolList::Reopen() {
  if (!base_) return;
  if (Active()) {
    Lock();
    ChangeFlags(0, POOL_CLOSED);
    Unlock();
  }
  // An extra wake-up does no harm, because both acquire loops test the ring again after a wait.
  win::SetEvent(space_event_);
  win::SetEvent(data_event_);
}

void PoolList::Free() {
  // Close signals the events, so it has to come before their handles are closed. Calling Free
  // again is harmless, as the handles and base_ are null by then; the mapping itself is not undone
  // here.
  if (base_) Close();
  for (win::HANDLE* event : {&data_event_, &space_event_, &active_event_}) {
    if (*event) win::CloseHandle(*event);
    *event = nullptr;
  }
  header_.clear();
  offsets_.clear();
  block_size_ = 0;
  block_count_ = 0;
  base_ = nullptr;
}

}  // namespace tarvo::USB
