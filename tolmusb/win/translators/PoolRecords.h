#pragma once

// The records the service shares with both USB drivers: the pool header at
// the start of every block pool, and the 96-byte header of every request
// record (and of every block), which is the drivers' own IRP_SAVE
// (drivers/common/IrpSave.h). Little-endian and packed, as the drivers lay
// them out; the offsets are pinned here and there.

#include <cstddef>
#include <cstdint>

#include "drivers/common/IrpSave.h"

namespace tarvo::USB {

#pragma pack(push, 1)
// The fixed part; `BlockCount` offsets and a reserved word follow.
struct POOL_LIST_HEADER {
  uint32_t Lock;
  uint64_t DataEvent;
  uint64_t SpaceEvent;
  uint64_t ActiveEvent;
  uint32_t TotalSize;
  uint32_t BlockSize;
  uint32_t BlockCount;
  uint32_t WriteIndex;
  uint32_t FilledCount;
  uint8_t Flags;
};
#pragma pack(pop)

static_assert(offsetof(POOL_LIST_HEADER, DataEvent) == 4);
static_assert(offsetof(POOL_LIST_HEADER, SpaceEvent) == 12);
static_assert(offsetof(POOL_LIST_HEADER, ActiveEvent) == 20);
static_assert(offsetof(POOL_LIST_HEADER, TotalSize) == 28);
static_assert(offsetof(POOL_LIST_HEADER, BlockSize) == 32);
static_assert(offsetof(POOL_LIST_HEADER, BlockCount) == 36);
static_assert(offsetof(POOL_LIST_HEADER, WriteIndex) == 40);
static_assert(offsetof(POOL_LIST_HEADER, FilledCount) == 44);
static_assert(offsetof(POOL_LIST_HEADER, Flags) == 48);
static_assert(sizeof(POOL_LIST_HEADER) == 49);

inline constexpr uint8_t POOL_READER_BUSY = 0x1;
inline constexpr uint8_t POOL_WRITER_BUSY = 0x2;
inline constexpr uint8_t POOL_CLOSED = 0x4;

// The request record's header is the drivers' own.
using ::IRP_SAVE;
using ::IRP_SAVE_AUTO_REPEAT;
using ::IRP_SAVE_NO_ANSWER;
using ::IRP_SAVE_X64;

inline constexpr uint32_t kRecordHeaderBytes = sizeof(IRP_SAVE);
// `Length` of a block whose record goes on in the next block.
inline constexpr uint32_t kBlockContinued = 0xFFFFFFFF;
// The largest record the service joins or sends (a driver's or a peer's
// length beyond it is refused before anything is allocated).
inline constexpr uint32_t kMaxRecordBytes = 64u << 20;

// Header bytes for `block_count` blocks: the fixed part, the offsets and a
// reserved word.
constexpr uint32_t PoolHeaderBytes(uint32_t block_count) {
  return static_cast<uint32_t>(sizeof(POOL_LIST_HEADER)) + 4 * block_count + 4;
}

}  // namespace tarvo::USB
