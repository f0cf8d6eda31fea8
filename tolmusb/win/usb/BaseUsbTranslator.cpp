/*
 * Moves records between a driver's block pools and the transport. InitPoolList hands a pool to the
 * driver first; then ReadRecord, behind both read calls, turns blocks into one packet, while
 * SendDataToDriver, or BeginRecordToDriver with EndRecordToDriver, fills write blocks. Both
 * directions use the same block form: a block starts with a record header whose length word says
 * whether another block follows. The two directions keep separate pools and state, which is why
 * one reading and one writing thread need no lock between them here.
 */
#include "tolmusb/win/usb/BaseUsbTranslator.h"

#include <cstring>
#include <utility>

#include "common/Core/Buffer.h"
#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"
#include "tolmusb/win/translators/PoolRecords.h"

namespace tarvo::USB {
namespace {

namespace win = platform::win32;

constexpr uint32_t kDefaultBlockSize = 1500000;
constexpr uint32_t kLeastBlockSize = 100;
constexpr uint32_t kDefaultBlockCount = 2;
// The packet type of a record from the driver, and its two words.
constexpr uint32_t kRecordPacket = 3;
constexpr uint32_t kPacketHeaderBytes = 8;

void PutWord(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }

}  // namespace

BaseUsbTranslator::BaseUsbTranslator()
    : block_size_(Core::Config::GetDword("drv-block-size", kDefaultBlockSize)),
      block_count_(Core::Config::GetDword("drv-block-count", kDefaultBlockCount)) {
  // The least size of 100 leaves 4 data bytes after the 96-byte header, so a cut record still
  // advances with each block.
  if (block_size_ < kLeastBlockSize) block_size_ = kLeastBlockSize;
  if (block_count_ == 0) block_count_ = kDefaultBlockCount;
}

BaseUsbTranslator::~BaseUsbTranslator() {
  read_pool_.Free();
  write_pool_.Free();
}

bool BaseUsbTranslator::OpenControl(Core::Logging::Logger& logger, bool checked, const char16_t* control) {
  if (!checked) {
    logger.Error("check failed");
    driver_missing_ = true;
    return false;
  }
  std::lock_guard<std::mutex> lock(lock_);
  set_driver(win::CreateFileW(control, win::GENERIC_ALL, 0, nullptr, win::OPEN_ALWAYS, win::FILE_FLAG_OVERLAPPED,
                              nullptr));
  if (driver() != win::INVALID_HANDLE_VALUE) return true;
  const win::DWORD error = win::GetLastError();
  // Just this error makes MissingOrFailed answer kDriverMissing; other failures to open count as a
  // failed request.
  driver_missing_ = error == win::ERROR_FILE_NOT_FOUND;
  logger.Error("CreateFile failed (%lu)", static_cast<unsigned long>(error));
  return false;
}

bool BaseUsbTranslator::CloseControl() {
  std::lock_guard<std::mutex> lock(lock_);
  if (driver() != win::INVALID_HANDLE_VALUE) {
    win::CloseHandle(driver());
    // Resetting the handle makes a second call do nothing and lets reads and writes refuse at
    // their handle check.
    set_driver(win::INVALID_HANDLE_VALUE);
  }
  return true;
}

std::mutex& BaseUsbTranslator::DeviceLock() {
  static std::mutex lock;
  return lock;
}

bool BaseUsbTranslator::InitPoolList(win::HANDLE driver, uint32_t code, PoolList& pool) {
  TARVO_LOGGER(logger);
  if (!pool.IsEmpty()) {
    logger.Error("pool is not empty");
    return false;
  }
  win::OVERLAPPED overlapped{};
  overlapped.hEvent = win::CreateEventW(nullptr, 1, 0, nullptr);
  bool handed = false;
  if (pool.Allocate(block_count_, block_size_)) {
    uint64_t address = 0;
    win::DWORD returned = 0;
    bool done = win::DeviceIoControl(driver, code, pool.GetHeader(), pool.GetHeaderSize(),
                                     &address, sizeof(address), &returned, &overlapped) != 0;
    if (!done && win::GetLastError() == win::ERROR_IO_PENDING) {
      // Has to block until the request ends: the driver writes into address and overlapped, which
      // live on this stack frame.
      done = win::GetOverlappedResult(driver, &overlapped, &returned, 1) != 0;
    }
    if (!done) {
      logger.Error("DeviceIoControl error %lu", static_cast<unsigned long>(win::GetLastError()));
    } else if (!pool.SetMappedAddress(address)) {
      // A driver that answers no usable address has handed nothing over.
      logger.Error("no mapped address from the driver");
    } else {
      handed = true;
    }
  }
  // Each failure after the empty check ends here, so a pool the driver did not take is not kept.
  if (!handed) pool.Free();
  if (overlapped.hEvent) win::CloseHandle(overlapped.hEvent);
  return handed;
}

bool BaseUsbTranslator::GetDataFromDriver(CBuffer& buffer) {
  TARVO_LOGGER(logger);
  return ReadRecord(logger, buffer, nullptr);
}

bool BaseUsbTranslator::GetDataFromDriverInPlace(CBuffer& buffer, std::span<const uint8_t>& rest) {
  TARVO_LOGGER(logger);
  rest = {};
  return ReadRecord(logger, buffer, &rest);
}

void BaseUsbTranslator::ReleaseDataFromDriver() {
  // The flag is cleared as it is read, so repeated calls release a held block once.
  if (std::exchange(holding_read_block_, false)) read_pool_.ReleaseReadBlock();
}

bool BaseUsbTranslator::ReadRecord(const Core::Logging::Logger& logger, CBuffer& buffer,
                                   std::span<const uint8_t>* rest) {
  // Gives back the block of the previous in-place read; the span that read returned must not be
  // used from here on.
  ReleaseDataFromDriver();
  if (driver() == win::INVALID_HANDLE_VALUE) {
    logger.Error("invalid handle");
    return false;
  }
  buffer.Clear();
  const uint32_t block_size = read_pool_.GetBlockSize();
  // The record's length as its first header says, and what has arrived.
  uint64_t expected = 0;
  uint64_t joined = 0;
  for (;;) {
    const uint8_t* block = read_pool_.AcquireReadBlock();
    if (!block) {
      logger.Error("failed to read from driver");
      return false;
    }
    // The header is read once: the driver may change the block meanwhile.
    IRP_SAVE header;
    memcpy(&header, block, sizeof(header));
    // A zero length ends the read with false even in the middle of a record, and also ends any
    // skipping, so the next read starts afresh.
    if (header.Length == 0) {
      logger.Error("zero sized irp");
      read_pool_.ReleaseReadBlock();
      skipping_record_ = false;
      return false;
    }
    const bool last = header.Length != kBlockContinued;
    const char* refused = nullptr;
    uint32_t piece = 0;
    if (!last) {
      if (header.TotalLength != block_size) refused = "continued block of another size";
      // A continued block is full. With blocks of 1000 bytes, a record with 2000 data bytes
      // arrives as pieces of 904, 904 and 192, the last with length 288; joined goes 96, 1000,
      // 1904, 2096.
      piece = block_size - kRecordHeaderBytes;
    } else if (header.Length < kRecordHeaderBytes || header.Length > block_size) {
      refused = "block length out of range";
    } else {
      piece = header.Length - kRecordHeaderBytes;
    }
    // The rest of a refused record is dropped without a further log line, up to and including its
    // last block.
    if (skipping_record_) {
      read_pool_.ReleaseReadBlock();
      skipping_record_ = !last;
      continue;
    }
    // A record's data within one block is left there when the caller takes
    // it so.
    const bool in_place = rest && last && joined == 0 && piece != 0;
    if (!refused && joined == 0) {
      expected = uint64_t{kRecordHeaderBytes} + header.DataLength;
      // For a record left in place the buffer takes just the packet words and the header, 8 + 96 =
      // 104 bytes; otherwise it is sized for the whole record at once.
      const uint64_t kept = kPacketHeaderBytes + (in_place ? kRecordHeaderBytes : expected);
      if (expected > kMaxRecordBytes) {
        refused = "data length above the record limit";
      } else if (last && header.DataLength != piece) {
        refused = "data length is not the rest of the record";
      } else if (buffer.Resize(kept) != kept) {
        refused = "no memory for the record";
      } else {
        memcpy(buffer.GetData() + kPacketHeaderBytes, block, kRecordHeaderBytes);
        joined = kRecordHeaderBytes;
      }
    }
    // Has to come before the copy below: the buffer was sized from expected, so a longer piece
    // would run past its end.
    if (!refused && joined + piece > expected) refused = "pieces longer than the data length";
    if (!refused && last && joined + piece != expected) refused = "pieces shorter than the data length";
    if (refused) {
      logger.Error("record refused (%s): length %u, total %u, data %u", refused, header.Length,
                   header.TotalLength, header.DataLength);
      read_pool_.ReleaseReadBlock();
      // Skipping is needed only if more blocks of this record follow; a refused last block leaves
      // the next one to start a new record.
      skipping_record_ = !last;
      buffer.Clear();
      joined = 0;
      // A refusal does not end the call: the loop goes on to the next record, and the caller sees
      // no failure.
      continue;
    }
    if (in_place) {
      *rest = {block + kRecordHeaderBytes, piece};
      holding_read_block_ = true;
    } else {
      memcpy(buffer.GetData() + kPacketHeaderBytes + joined, block + kRecordHeaderBytes, piece);
      read_pool_.ReleaseReadBlock();
    }
    joined += piece;
    if (!last) continue;
    uint8_t* packet = buffer.GetData();
    const auto length = static_cast<uint32_t>(joined);
    PutWord(packet, kRecordPacket);
    PutWord(packet + 4, length);
    // The header came from the first block, whose length may say "continued"; both words now give
    // the joined record's length. Data left in the block is counted too, though the buffer does
    // not hold it.
    PutWord(packet + kPacketHeaderBytes + offsetof(IRP_SAVE, TotalLength), length);
    PutWord(packet + kPacketHeaderBytes + offsetof(IRP_SAVE, Length), length);
    return true;
  }
}

bool BaseUsbTranslator::Accepts(const Core::Logging::Logger& logger, const uint8_t* data, uint32_t length) {
  if (!data || length < kRecordHeaderBytes) {
    logger.Error("record refused: %u bytes is shorter than its header", length);
    return false;
  }
  IRP_SAVE header;
  memcpy(&header, data, sizeof(header));
  // The subtraction cannot wrap, since shorter records were turned away above.
  if (header.DataLength != length - kRecordHeaderBytes || length > kMaxRecordBytes) {
    logger.Error("record refused: data length %u in a record of %u bytes", header.DataLength,
                 length);
    return false;
  }
  return true;
}

bool BaseUsbTranslator::SendDataToDriver(const uint8_t* data, uint32_t length) {
  TARVO_LOGGER(logger);
  if (driver() == win::INVALID_HANDLE_VALUE) {
    logger.Error("invalid handle");
    return false;
  }
  if (!Accepts(logger, data, length)) return false;
  const uint32_t block_size = write_pool_.GetBlockSize();
  // Without room for data after the header, the cutting loop below would never advance.
  if (block_size <= kRecordHeaderBytes) {
    logger.Error("failed to write to driver");
    return false;
  }
  // A record of exactly one block goes through the loop instead, which gives it a single block
  // with the same lengths.
  if (length < block_size) {
    uint8_t* block = write_pool_.AcquireWriteBlock();
    if (!block) {
      logger.Error("failed to write to driver");
      return false;
    }
    memcpy(block, data, length);
    CommitWholeRecord(block, length);
    return true;
  }
  for (uint32_t at = kRecordHeaderBytes; at < length;) {
    uint8_t* block = write_pool_.AcquireWriteBlock();
    if (!block) {
      logger.Error("failed to write to driver");
      return false;
    }
    const uint32_t room = block_size - kRecordHeaderBytes;
    const uint32_t piece = length - at < room ? length - at : room;
    // The record's header is repeated in each block, so each carries the data length of the whole
    // record; just the two length words are set per block.
    memcpy(block, data, kRecordHeaderBytes);
    memcpy(block + kRecordHeaderBytes, data + at, piece);
    at += piece;
    PutWord(block + offsetof(IRP_SAVE, TotalLength), block_size);
    // The last block gives its own size, not the record's: for a record of 2096 bytes in blocks of
    // 1000, two are marked continued and the third says 192 + 96 = 288.
    PutWord(block + offsetof(IRP_SAVE, Length), at >= length ? piece + kRecordHeaderBytes : kBlockContinued);
    write_pool_.CommitWriteBlock();
  }
  return true;
}

void BaseUsbTranslator::CommitWholeRecord(uint8_t* block, uint32_t length) {
  PutWord(block + offsetof(IRP_SAVE, TotalLength), length);
  PutWord(block + offsetof(IRP_SAVE, Length), length);
  // Comes last, since committing hands the block over and the lengths must be in it by then.
  write_pool_.CommitWriteBlock();
}

uint8_t* BaseUsbTranslator::BeginRecordToDriver(uint32_t length) {
  // Only a record that one block holds whole is written where it lies;
  // the others are cut into blocks by SendDataToDriver.
  if (driver() == win::INVALID_HANDLE_VALUE || length < kRecordHeaderBytes || length > kMaxRecordBytes ||
      length > write_pool_.GetBlockSize()) {
    return nullptr;
  }
  // The block stays reserved until EndRecordToDriver commits or cancels it, so that call must
  // follow whenever a place was given, even if nothing was written.
  begun_block_ = write_pool_.AcquireWriteBlock();
  begun_length_ = begun_block_ ? length : 0;
  return begun_block_;
}

bool BaseUsbTranslator::EndRecordToDriver(bool written) {
  // Taking the block out of the member makes a second call, or one after a refused begin, return
  // false without touching the pool.
  uint8_t* block = std::exchange(begun_block_, nullptr);
  const uint32_t length = std::exchange(begun_length_, 0);
  if (!block) return false;
  TARVO_LOGGER(logger);
  // The record can be checked only now, as the caller wrote it straight into the block; a refused
  // one is cancelled instead of committed.
  if (!written || !Accepts(logger, block, length)) {
    write_pool_.CancelWriteBlock();
    return false;
  }
  CommitWholeRecord(block, length);
  return true;
}

}  // namespace tarvo::USB
