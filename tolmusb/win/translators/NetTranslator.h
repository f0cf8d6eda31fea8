#pragma once

#include <cstdint>
#include <span>

class CBuffer;

namespace tarvo {

// What the device transport drives for every shared device, USB and COM
// alike: start, stop, the warning that a stop comes, and the two data
// paths. The transport calls GetDataFromDriver from its driver worker and
// SendDataToDriver from its network side.
class NetTranslator {
 public:
  virtual ~NetTranslator() = default;
  // 0 when the device is claimed or created, else an error number.
  virtual int Startup() = 0;
  virtual int Shutdown() = 0;
  virtual void Interrupt() = 0;
  // Blocks until one packet for the peer is in `buffer`; false when there
  // is none (the device is gone or the translator stops).
  virtual bool GetDataFromDriver(CBuffer& buffer) = 0;
  // As GetDataFromDriver, on its thread; when the packet's record lies whole
  // where the driver put it, `buffer` holds only the packet's header and
  // the record's header, and `rest` the record's data where it lies, until
  // ReleaseDataFromDriver (at the latest before the next read). `rest` is
  // empty when all of the packet is in `buffer`.
  virtual bool GetDataFromDriverInPlace(CBuffer& buffer, std::span<const uint8_t>& rest) {
    rest = {};
    return GetDataFromDriver(buffer);
  }
  virtual void ReleaseDataFromDriver() {}
  // Hands one record from the peer to the driver side.
  virtual bool SendDataToDriver(const uint8_t* data, uint32_t length) = 0;
  // In place of SendDataToDriver, on its thread: the place where the caller
  // writes one record of `length` bytes itself, or null when there is none
  // for it (SendDataToDriver then takes the record). Every place given is
  // ended by EndRecordToDriver, which hands the record over with
  // SendDataToDriver's checks when `written`, else drops it.
  virtual uint8_t* BeginRecordToDriver(uint32_t /*length*/) { return nullptr; }
  virtual bool EndRecordToDriver(bool /*written*/) { return false; }
};

}  // namespace tarvo
