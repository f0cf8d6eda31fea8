#pragma once

// The service's half of a shared block pool, for tests: a user process of
// the kernel stand-in builds the pool header with its own events, hands it
// to a driver with a control request, and moves blocks through its mapping
// with the ring discipline of the pool.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/common/PoolLayout.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/Objects.h"
#include "platform/kernel/UserProcess.h"

namespace pool_testing {

using ksim::Handle;
using ksim::NtStatus;
using ksim::NtSuccess;
using ksim::UserProcess;
namespace layout = pool_layout;

// The service's side: its header, its events, and the ring discipline on
// the mapped memory.
class ScriptedService {
 public:
  // The pool set-up code of the stand-in's test drivers (function 6, neither).
  static constexpr uint32_t kSetupPoolCode =
      ksim::CtlCode(ksim::DeviceType::kUnknown, 6, ksim::IoctlMethod::kNeither, 0);

  ScriptedService(std::shared_ptr<UserProcess> process, uint32_t block_size, uint32_t blocks)
      : process_(std::move(process)), header_(layout::HeaderBytes(blocks)) {
    data_ = process_->CreateEvent(false, false);
    space_ = process_->CreateEvent(false, false);
    active_ = process_->CreateEvent(true, false);
    Put(layout::kDataEventOffset, reinterpret_cast<uint64_t>(data_));
    Put(layout::kSpaceEventOffset, reinterpret_cast<uint64_t>(space_));
    Put(layout::kActiveEventOffset, reinterpret_cast<uint64_t>(active_));
    Put32(layout::kTotalSizeOffset, blocks * (block_size + 4) + 53);
    Put32(layout::kBlockSizeOffset, block_size);
    Put32(layout::kBlockCountOffset, blocks);
    for (uint32_t i = 0; i < blocks; ++i) {
      Put32(layout::kBlockOffsetsOffset + 4 * i, layout::HeaderBytes(blocks) + i * block_size);
    }
  }

  void Put(uint32_t offset, uint64_t value) { memcpy(header_.data() + offset, &value, 8); }
  void Put32(uint32_t offset, uint32_t value) { memcpy(header_.data() + offset, &value, 4); }

  NtStatus Setup(Handle device, uint32_t code = kSetupPoolCode) {
    uint64_t address = 0;
    NtStatus result = process_->DeviceIoControl(device, code, header_.data(),
                                                static_cast<uint32_t>(header_.size()), &address,
                                                8, nullptr, nullptr);
    if (NtSuccess(result)) pool_ = reinterpret_cast<uint8_t*>(address);
    return result;
  }

  // The header as Setup hands it in.
  const std::vector<uint8_t>& header() const { return header_; }
  uint8_t* pool() const { return pool_; }
  Handle data() const { return data_; }
  Handle space() const { return space_; }
  Handle active() const { return active_; }
  uint32_t Get(uint32_t offset) const {
    uint32_t value;
    memcpy(&value, pool_ + offset, 4);
    return value;
  }
  uint8_t* Block(uint32_t index) const { return pool_ + Get(layout::kBlockOffsetsOffset + 4 * index); }

  // Takes the oldest filled block (waits up to `rounds` x 10 ms for one) and
  // returns its bytes; with `hold`, keeps it (reader busy) until Release.
  // `took` tells a zeroed block from none.
  std::vector<uint8_t> Read(bool hold = false, int rounds = 500, bool* took = nullptr) {
    for (int i = 0; i < rounds && Get(layout::kFilledCountOffset) == 0; ++i) {
      process_->WaitEvent(data_, std::chrono::milliseconds(10));
    }
    if (Get(layout::kFilledCountOffset) == 0) return {};
    if (took) *took = true;
    Lock();
    uint32_t count = Get(layout::kBlockCountOffset);
    uint32_t position =
        (Get(layout::kWriteIndexOffset) - Get(layout::kFilledCountOffset) + count) % count;
    pool_[layout::kFlagsOffset] |= layout::kReaderBusy;
    Unlock();
    uint8_t* block = Block(position);
    uint32_t length;
    memcpy(&length, block + layout::kLengthOffset, 4);
    // A block that continues in the next one carries its own size first.
    if (length == layout::kContinued) memcpy(&length, block + layout::kTotalLengthOffset, 4);
    length = std::min(length, Get(layout::kBlockSizeOffset));
    std::vector<uint8_t> bytes(block, block + length);
    if (!hold) Release();
    return bytes;
  }

  void Release() {
    Lock();
    uint32_t filled = Get(layout::kFilledCountOffset) - 1;
    memcpy(pool_ + layout::kFilledCountOffset, &filled, 4);
    pool_[layout::kFlagsOffset] &= static_cast<uint8_t>(~layout::kReaderBusy);
    Unlock();
    process_->SetEvent(space_);
  }

  // One whole record: blocks that continue are joined, their lengths set to
  // the joined record's. Empty when none begins within `rounds`; with
  // `skip_empty`, zeroed blocks (which the driver publishes as "no record")
  // are passed over, up to a few.
  std::vector<uint8_t> ReadRecord(int rounds = 500, bool skip_empty = false) {
    std::vector<uint8_t> record;
    for (int skipped = 0;;) {
      // Once a record has begun, its next piece is waited for in full.
      bool took = false;
      std::vector<uint8_t> block = Read(false, record.empty() ? rounds : 500, &took);
      if (took && block.empty() && skip_empty && record.empty() && ++skipped < 64) continue;
      if (block.size() < layout::kRecordHeaderBytes) return {};
      uint32_t length;
      memcpy(&length, block.data() + layout::kLengthOffset, 4);
      if (record.empty()) {
        record = std::move(block);
      } else {
        record.insert(record.end(), block.begin() + layout::kRecordHeaderBytes, block.end());
      }
      if (length != layout::kContinued) break;
    }
    auto joined = static_cast<uint32_t>(record.size());
    memcpy(record.data() + layout::kTotalLengthOffset, &joined, 4);
    memcpy(record.data() + layout::kLengthOffset, &joined, 4);
    return record;
  }

  // Whether the blocks free now take all of `record` as WriteRecord cuts
  // it, so that writing it waits for no room.
  bool HasRoomFor(const std::vector<uint8_t>& record) const {
    const size_t data = record.size() - layout::kRecordHeaderBytes;
    const size_t blocks = data == 0 ? 1 : (data + RecordRoom() - 1) / RecordRoom();
    return blocks <= Get(layout::kBlockCountOffset) - Get(layout::kFilledCountOffset);
  }

  // Writes a record, cut into blocks as the driver's reader joins them.
  void WriteRecord(const std::vector<uint8_t>& record) {
    const uint32_t room = RecordRoom();
    size_t done = layout::kRecordHeaderBytes;
    do {
      size_t piece = std::min<size_t>(record.size() - done, room);
      bool last = done + piece == record.size();
      std::vector<uint8_t> block(record.begin(), record.begin() + layout::kRecordHeaderBytes);
      block.insert(block.end(), record.begin() + done, record.begin() + done + piece);
      auto size = static_cast<uint32_t>(block.size());
      uint32_t length = last ? size : layout::kContinued;
      memcpy(block.data() + layout::kTotalLengthOffset, &size, 4);
      memcpy(block.data() + layout::kLengthOffset, &length, 4);
      WaitForSpace();
      Write(block);
      done += piece;
    } while (done < record.size());
  }

  // The bytes of a record that one block carries after the header.
  uint32_t RecordRoom() const { return Get(layout::kBlockSizeOffset) - layout::kRecordHeaderBytes; }

  // Writes one block as it stands (the caller cuts records).
  void Write(const std::vector<uint8_t>& block) {
    Lock();
    uint32_t index = Get(layout::kWriteIndexOffset);
    memcpy(Block(index), block.data(), block.size());
    uint32_t next = (index + 1) % Get(layout::kBlockCountOffset);
    uint32_t filled = Get(layout::kFilledCountOffset) + 1;
    memcpy(pool_ + layout::kWriteIndexOffset, &next, 4);
    memcpy(pool_ + layout::kFilledCountOffset, &filled, 4);
    Unlock();
    process_->SetEvent(data_);
  }

 private:
  // Waits (bounded) while every block is filled.
  void WaitForSpace() {
    for (int i = 0; i < 500 && Get(layout::kFilledCountOffset) == Get(layout::kBlockCountOffset);
         ++i) {
      process_->WaitEvent(space_, std::chrono::milliseconds(10));
    }
  }

  void Lock() {
    uint32_t expected = 0;
    while (!__atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(pool_), &expected, 1, false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      expected = 0;
    }
  }
  void Unlock() { __atomic_store_n(reinterpret_cast<uint32_t*>(pool_), 0, __ATOMIC_RELEASE); }

  std::shared_ptr<UserProcess> process_;
  std::vector<uint8_t> header_;
  Handle data_ = nullptr;
  Handle space_ = nullptr;
  Handle active_ = nullptr;
  uint8_t* pool_ = nullptr;
};

}  // namespace pool_testing
