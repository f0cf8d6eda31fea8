#include "common/Net/udt/UDTCC.h"

#include <algorithm>

namespace tarvo::Net::UDTCC {
namespace {

// Large enough that only loss ends the first slow start on any real path.
constexpr int kInitialThreshold = 83333;
constexpr double kInitialWindow = 2.0;
constexpr int kMinimumThreshold = 2;
constexpr int kAckEveryPackets = 2;
constexpr int kRetransmissionTimeoutUs = 1000000;

}  // namespace

void CTCP::init() {
  slow_start_ = true;
  threshold_ = kInitialThreshold;
  m_dPktSndPeriod = 0.0;
  m_dCWndSize = kInitialWindow;
  setACKInterval(kAckEveryPackets);
  setRTO(kRetransmissionTimeoutUs);
}

void CTCP::onACK(int32_t ack) {
  if (ack == last_ack_) {
    ++duplicate_count_;
    if (duplicate_count_ == 3) {
      onThirdDuplicateACK();
    } else if (duplicate_count_ > 3) {
      // Every further duplicate means one more packet has left the network.
      m_dCWndSize += 1.0;
    } else {
      increaseWindow();
    }
    return;
  }
  // New data acknowledged: fast recovery, if any, is over.
  if (duplicate_count_ >= 3) m_dCWndSize = threshold_;
  last_ack_ = ack;
  duplicate_count_ = 1;
  increaseWindow();
}

void CTCP::onTimeout() {
  threshold_ = HalfOfPacketsInFlight();
  slow_start_ = true;
  m_dCWndSize = kInitialWindow;
}

void CTCP::increaseWindow() {
  if (slow_start_) {
    m_dCWndSize += 1.0;
    if (m_dCWndSize >= threshold_) slow_start_ = false;
  } else {
    m_dCWndSize += 1.0 / m_dCWndSize;
  }
}

void CTCP::onThirdDuplicateACK() {
  slow_start_ = false;
  threshold_ = HalfOfPacketsInFlight();
  m_dCWndSize = threshold_ + 3;
}

int CTCP::HalfOfPacketsInFlight() {
  // The library gives no sample once the connection is broken or closing,
  // which is when time-outs come; nothing is in flight then.
  const CPerfMon* sample = getPerfInfo();
  const int in_flight = sample ? sample->pktFlightSize : 0;
  return std::max(in_flight / 2, kMinimumThreshold);
}

}  // namespace tarvo::Net::UDTCC
