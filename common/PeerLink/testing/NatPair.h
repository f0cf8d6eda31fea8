#pragma once

#include <memory>

#include "common/Net/NATT/NATTTools.h"
#include "common/Net/NATT/testing/NetNamespaces.h"
#include "common/Net/NATT/testing/ProbeServer.h"

namespace tarvo::PeerLink::Testing {

// Two hosts, "host1" (10.1.0.2) and "host2" (10.2.0.2), each behind its own
// port-keeping NAT gateway (100.64.0.11 and 100.64.0.12), with the address
// probe on the public side at 100.64.0.1:5002, which the settings name. Needs
// root; see CanCreateNamespaces.
struct NatPair {
  static const Net::NATT::IPv4 kHost1;
  static const Net::NATT::IPv4 kHost2;

  // False when something could not be set up.
  bool Build();

  Net::NATT::Testing::NetNamespaces namespaces;
  std::unique_ptr<Net::NATT::Testing::ProbeServer> probe;
};

}  // namespace tarvo::PeerLink::Testing
