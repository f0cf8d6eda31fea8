#pragma once

// The shared block pool as the service lays it out: the pool header at the
// start of the pool memory, then the blocks, each starting with a copy of a
// record's 96-byte header. Little-endian, packed.

#include <cstdint>

namespace pool_layout {

// POOL_LIST_HEADER.
inline constexpr uint32_t kLockOffset = 0;
inline constexpr uint32_t kDataEventOffset = 4;
inline constexpr uint32_t kSpaceEventOffset = 12;
inline constexpr uint32_t kActiveEventOffset = 20;
inline constexpr uint32_t kTotalSizeOffset = 28;
inline constexpr uint32_t kBlockSizeOffset = 32;
inline constexpr uint32_t kBlockCountOffset = 36;
inline constexpr uint32_t kWriteIndexOffset = 40;
inline constexpr uint32_t kFilledCountOffset = 44;
inline constexpr uint32_t kFlagsOffset = 48;
inline constexpr uint32_t kBlockOffsetsOffset = 49;
// Header bytes before the offsets, and after them (a reserved word).
inline constexpr uint32_t kFixedHeaderBytes = 53;

constexpr uint32_t HeaderBytes(uint32_t block_count) { return 53 + 4 * block_count; }

// Flags.
inline constexpr uint8_t kReaderBusy = 0x1;
inline constexpr uint8_t kWriterBusy = 0x2;
inline constexpr uint8_t kClosed = 0x4;

// IRP_SAVE: the record header; its first two words describe the block.
inline constexpr uint32_t kRecordHeaderBytes = 96;
inline constexpr uint32_t kTotalLengthOffset = 0;
inline constexpr uint32_t kLengthOffset = 4;
// `Length` of a block that continues in the next one.
inline constexpr uint32_t kContinued = 0xFFFFFFFF;

}  // namespace pool_layout
