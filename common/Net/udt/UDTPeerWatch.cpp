#include "common/Net/udt/UDTPeerWatch.h"

#include <udt/udt.h>

namespace tarvo::Net {

bool UDTPeerWatch::PeerAlive(int64_t handle, uint64_t now_ms) {
  UDT::TRACEINFO figures{};
  // Counters that cannot be read say nothing: the receive itself reports a
  // socket that is gone.
  if (UDT::perfmon(static_cast<UDTSOCKET>(handle), &figures, false) == UDT::ERROR) return true;
  const int64_t heard = figures.pktRecvTotal + int64_t{figures.pktRecvACKTotal} + figures.pktRecvNAKTotal;
  if (heard != heard_ || figures.pktFlightSize <= 0) {
    heard_ = heard;
    silent_since_ms_ = now_ms;
    return true;
  }
  return now_ms - silent_since_ms_ < silence_limit_ms_;
}

}  // namespace tarvo::Net
