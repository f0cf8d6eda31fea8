#pragma once

#include <cstddef>
#include <cstdint>

class CBuffer;

namespace tarvo {

// What a device transport drives on its device's side, for USB and COM
// alike: the translator that links the connection to a driver (or a port).
// The transport calls Startup and Shutdown on its own loop, Interrupt from
// any thread, GetDataFromDriver on its driver worker thread and
// SendDataToDriver on the link's receive loop.
class NetTranslator {
 public:
  // 0 when the device is claimed or created; else the translator's error.
  virtual int Startup() = 0;
  virtual int Shutdown() = 0;
  // The translator is about to be shut down: a blocked GetDataFromDriver
  // should return.
  virtual void Interrupt() = 0;
  // Blocks until one transport packet {3, size, record} is in `buffer`;
  // false when there is none because the device is gone or the translator
  // stops.
  virtual bool GetDataFromDriver(CBuffer& buffer) = 0;
  // Hands one record received from the peer to the driver side.
  virtual bool SendDataToDriver(const uint8_t* data, size_t length) = 0;
  virtual ~NetTranslator() = default;
};

}  // namespace tarvo
