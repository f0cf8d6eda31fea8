/*
 * Ranks the two ends of a path by address, then port, to pick the local role, and turns addresses
 * and roles into text.
 */
#include "common/Net/udt/UDTRole.h"

#include <arpa/inet.h>

namespace tarvo::Net {

std::string UDTEndpoint::AddressText() const {
  in_addr raw{};
  raw.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &raw, text, sizeof(text)) ? text : "";
}

UDTRole ChooseUDTRole(const UDTEndpoint& local, const UDTEndpoint& remote) {
  const uint32_t local_address = ntohl(local.address);
  const uint32_t remote_address = ntohl(remote.address);
  if (local_address != remote_address) return local_address > remote_address ? UDTRole::kMaster : UDTRole::kSlave;
  return local.port > remote.port ? UDTRole::kMaster : UDTRole::kSlave;
}

const char* UDTRoleName(UDTRole role) { return role == UDTRole::kMaster ? "Master" : "Slave"; }

}  // namespace tarvo::Net
