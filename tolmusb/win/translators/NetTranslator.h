#pragma once

#include <cstdint>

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
  // Hands one record from the peer to the driver side.
  virtual bool SendDataToDriver(const uint8_t* data, uint32_t length) = 0;
};

}  // namespace tarvo
