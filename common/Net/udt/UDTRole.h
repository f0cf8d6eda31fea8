#pragma once

#include <cstdint>
#include <string>

namespace tarvo::Net {

// One end of the punched UDP path: an IPv4 address in network byte order and
// a port in host order, as the NAT traversal hands them over.
struct UDTEndpoint {
  uint32_t address = 0;
  uint16_t port = 0;

  // Dotted-quad text of the address.
  std::string AddressText() const;
};

// Which end opens the UDT connection (Master) and which one waits for it
// (Slave). Both nodes work it out alone from the same two endpoints, so no
// message is needed to agree.
enum class UDTRole { kMaster, kSlave };

// Master when the local address, read as an unsigned number in host order,
// is the greater one; on equal addresses, when the local port is greater.
UDTRole ChooseUDTRole(const UDTEndpoint& local, const UDTEndpoint& remote);

// "Master" or "Slave".
const char* UDTRoleName(UDTRole role);

}  // namespace tarvo::Net
