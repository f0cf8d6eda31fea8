#pragma once

#include <udt/ccc.h>

#include <cstdint>

namespace tarvo::Net::UDTCC {

// A TCP-like, window-based congestion control for UDT connections, in place
// of the library's own rate-based one: slow start, then one packet of growth
// per round trip; the third duplicate acknowledgement halves the window
// (fast recovery), a time-out restarts slow start. No pacing between packets.
//
// The library makes one object per connection through CCCFactory<CTCP> and
// calls it on its own threads; the object touches nothing but itself.
class CTCP : public CCC {
 public:
  CTCP() = default;
  ~CTCP() override = default;

  void init() override;
  void onACK(int32_t ack) override;
  void onTimeout() override;

 protected:
  // One acknowledged round's growth: a whole packet in slow start (which ends
  // at the threshold), 1/window packets after it.
  virtual void increaseWindow();
  // Fast recovery: leaves slow start with the window at half the packets in
  // flight (at least 2) plus the three that left the network.
  virtual void onThirdDuplicateACK();

  // Half the packets in flight in a fresh sample, rounded down, at least 2.
  int HalfOfPacketsInFlight();

  int threshold_ = 0;
  bool slow_start_ = false;
  int duplicate_count_ = 0;
  int32_t last_ack_ = 0;
};

}  // namespace tarvo::Net::UDTCC
