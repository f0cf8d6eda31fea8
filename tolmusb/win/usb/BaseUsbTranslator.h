#pragma once

// The base of both USB translators: owns the handle of a driver's control
// device and the two block pools of one device link, reads the driver's
// records from the read pool (joining records cut into blocks) and hands
// them to the transport as packets {u32 3, u32 length, record}, and writes
// the peer's records into the write pool (cutting them into blocks).
//
// Records are checked before they are trusted: a record is at least its
// 96-byte header, its data length is exactly the rest, a block's length is
// 0, "continued" or between 96 and the block size, and a joined record is
// no longer than its data length says and than kMaxRecordBytes. A refused
// record is logged with its reason and dropped; the link goes on.
//
// GetDataFromDriver is called by one thread at a time, SendDataToDriver by
// one (other) thread at a time.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/Core/Logging.h"
#include "platform/win32/DeviceIo.h"
#include "tolmusb/win/translators/NetTranslator.h"
#include "tolmusb/win/usb/PoolList.h"

namespace tarvo::USB {

class BaseUsbTranslator : public virtual NetTranslator {
 public:
  // Result numbers of the USB translators.
  enum Result : int {
    kOk = 0,
    kRestartFailed = 1,
    kDriverMissing = 2,
    kPoolNotHandedOver = 12,
    kDriverRequestFailed = 22,
    kNeverAvailable = 137,
  };

  // Reads "drv-block-size" and "drv-block-count".
  BaseUsbTranslator();
  // Frees both pools.
  ~BaseUsbTranslator() override;

  int Startup() override { return kOk; }
  int Shutdown() override { return kOk; }
  void Interrupt() override { interrupted_ = true; }
  bool GetDataFromDriver(CBuffer& buffer) override;
  // A record within one block stays there: the block is held until
  // ReleaseDataFromDriver.
  bool GetDataFromDriverInPlace(CBuffer& buffer, std::span<const uint8_t>& rest) override;
  void ReleaseDataFromDriver() override;
  bool SendDataToDriver(const uint8_t* data, uint32_t length) override;
  // A record that one block of the write pool holds whole is written there
  // by the caller; others get no place.
  uint8_t* BeginRecordToDriver(uint32_t length) override;
  bool EndRecordToDriver(bool written) override;

  // Hands `pool` to the driver with one control request (overlapped) and
  // keeps the address at which the driver mapped it.
  bool InitPoolList(platform::win32::HANDLE driver, uint32_t code, PoolList& pool);

  uint32_t block_size() const { return block_size_; }
  uint32_t block_count() const { return block_count_; }

  // Serialises adding, removing, sharing and releasing devices across every
  // translator of the process; taken after a translator's own lock.
  static std::mutex& DeviceLock();

 protected:
  // After a check (its result in `checked`): opens the control device for
  // overlapped requests; sets the driver-missing flag as the failure says.
  bool OpenControl(Core::Logging::Logger& logger, bool checked, const char16_t* control);
  // Closes the control device's handle (if open); always true.
  bool CloseControl();
  int MissingOrFailed() const { return driver_missing_ ? kDriverMissing : kDriverRequestFailed; }
  // The checks of a record from the peer before the driver gets it; a
  // refusal is logged with `logger`.
  virtual bool Accepts(const Core::Logging::Logger& logger, const uint8_t* data, uint32_t length);

  platform::win32::HANDLE driver() const { return driver_.load(); }
  void set_driver(platform::win32::HANDLE handle) { driver_ = handle; }

  std::atomic<platform::win32::HANDLE> driver_{platform::win32::INVALID_HANDLE_VALUE};
  bool driver_missing_ = false;
  std::atomic<bool> interrupted_{false};
  PoolList read_pool_;
  PoolList write_pool_;
  std::mutex lock_;
  uint32_t block_size_;
  uint32_t block_count_;

 private:
  // Both reads: with `rest`, a record within one block is left there.
  bool ReadRecord(const Core::Logging::Logger& logger, CBuffer& buffer, std::span<const uint8_t>* rest);

  // A record cut into blocks was refused: its remaining blocks are dropped.
  bool skipping_record_ = false;
  // The read block whose record's data was given where it lies is still
  // held (GetDataFromDriver's thread).
  bool holding_read_block_ = false;
  // The write block a record is being written into by the caller, and the
  // record's length (SendDataToDriver's thread).
  uint8_t* begun_block_ = nullptr;
  uint32_t begun_length_ = 0;

  // Sets the lengths of a record that `block` holds whole and hands it over.
  void CommitWholeRecord(uint8_t* block, uint32_t length);
};

}  // namespace tarvo::USB
