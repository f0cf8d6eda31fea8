#pragma once

#include "common/Net/NATT/NATTTools.h"

namespace tarvo::Net::NATT {

// How the outside sees one local IPv4 address, as the probe server reported
// it: the session reports `natt_possible` as the interface's UDP NAT
// traversal verdict and `external_ip` as its external address.
class InterfaceState {
 public:
  virtual ~InterfaceState() = default;

  IPv4 external_ip = IPv4::any();  // 0.0.0.0 when the last probe got no answer
  bool is_public = false;          // the observed address is the local one
  bool natt_possible = false;      // the observed port is the local one
};

// The verdict for `local_ip`, probed (up to three times) on the first call
// for that address and then kept for the life of the process. Any thread;
// callers wait while another address is being probed.
const InterfaceState& LocalInterfaceState(const IPv4& local_ip);

}  // namespace tarvo::Net::NATT
