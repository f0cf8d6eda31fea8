// The external endpoint probe's answer as a node reads it: the first two
// bytes are the port the request went from (least significant first), the
// rest is the datagram that came back from the probe server's address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/Net/NATT/NATTTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t local_port = static_cast<uint16_t>(data[0] | (data[1] << 8));
  tarvo::Net::NATT::IPv4 external = tarvo::Net::NATT::IPv4::broadcast();
  bool port_kept = true;
  const bool answered =
      tarvo::Net::NATT::Tools::ReadProbeAnswer(data + 2, size - 2, local_port, external, port_kept);
  // A refused answer leaves nothing of itself behind.
  if (!answered && (port_kept || external != tarvo::Net::NATT::IPv4::any())) std::abort();
  return 0;
}
