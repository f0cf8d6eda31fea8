/*
 * Builds the two-host NAT network for tests, points the probe and decoy settings at its public
 * side and starts the probe there.
 */
#include "common/PeerLink/testing/NatPair.h"

#include "common/Core/Config/Config.h"
#include "common/Net/NATT/UDPHolePuncherImpl.h"

namespace tarvo::PeerLink::Testing {

const Net::NATT::IPv4 NatPair::kHost1 = Net::NATT::IPv4::from_string("10.1.0.2");
const Net::NATT::IPv4 NatPair::kHost2 = Net::NATT::IPv4::from_string("10.2.0.2");

bool NatPair::Build() {
  using Net::NATT::Testing::PortMapping;
  if (!Net::NATT::Testing::BuildNatTopology(namespaces, PortMapping::kKeep, PortMapping::kKeep)) return false;
  Core::Config::SetUtf8(Net::NATT::Tools::kServerHostValue, "100.64.0.1");
  Core::Config::SetUtf8(Net::NATT::kDecoyAddressValue, "100.64.0.250");
  // The probe is created inside "pub" because a Linux socket belongs to the network namespace in
  // which it was opened.
  if (!namespaces.RunIn("pub", [this] {
        probe = std::make_unique<Net::NATT::Testing::ProbeServer>(Net::NATT::Testing::ProbeServer::Options{
            .address = Net::NATT::IPv4::from_string("100.64.0.1"), .port = 5002});
      })) {
    return false;
  }
  return probe && probe->ok();
}

}  // namespace tarvo::PeerLink::Testing
