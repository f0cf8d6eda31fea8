#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Core/Semaphore.h"
#include "tolmusb/win/com/PacketScheduler.h"

namespace tarvo {
namespace Core {
class Clock;
}

// Forms packets of the port data a COM protocol reads before they go to the
// network. By mode: below 0 drop; 0 send at once; 1 send, then pause up to
// `parameter` ms; 2 collect for `parameter` ms (0 or less: at once); 3 cut
// into packets of exactly `parameter` bytes (below 1: at once); 4 send up to
// and including each byte equal to the low byte of `parameter`; above 4
// drop. Any thread; the protocol derived from it sends the packets.
class CPackageTransfer {
 public:
  explicit CPackageTransfer(std::shared_ptr<Core::Clock> clock);
  virtual ~CPackageTransfer();
  CPackageTransfer(const CPackageTransfer&) = delete;
  CPackageTransfer& operator=(const CPackageTransfer&) = delete;

  void Transfer(const uint8_t* data, size_t count, int flags);
  // Leaving mode 2 moves what the scheduler holds in front of the buffer.
  void SetMode(int mode);
  void SetParam(int parameter);
  void SetFlags(int flags) { flags_ = flags; }
  int GetFlags() const { return flags_; }

  // For tests: the bytes waiting in modes 3 and 4 (or left from mode 2).
  std::vector<uint8_t> Buffered();

 protected:
  // Sends one packet; the count sent, 0 on failure.
  virtual size_t SendPacket(const uint8_t* data, size_t count, int flags) = 0;
  // Ends a pause, stops the scheduler and waits out its timer: the derived
  // protocol calls it first in its destructor, since SendPacket is its own.
  void StopTransfer();

 private:
  std::shared_ptr<Core::Clock> clock_;
  Core::Semaphore pause_;
  std::recursive_mutex lock_;  // guards the packet forming of modes 0, 1, 3, 4
  CPacketScheduler scheduler_;
  std::atomic<int> parameter_{0};
  std::atomic<int> mode_{0};
  std::atomic<int> flags_{0};
  std::vector<uint8_t> buffer_;
};

}  // namespace tarvo
