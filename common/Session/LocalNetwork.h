#pragma once

#include <cstdint>
#include <string>

#include "common/Net/NATT/NetInfo.h"
#include "common/Net/NATT/PortMapper.h"
#include "common/Session/Session.h"

namespace tarvo {

// What a session asks of this computer's network: the interface inventory,
// the port mapper, the NAT verdict of a local address and the gateways the
// mapper manages. The daemon wires the process-wide ones (SystemNetwork.h);
// tests wire their own.
class Session::LocalNetwork {
 public:
  // How the outside sees one local IPv4 address.
  struct AddressState {
    Net::NATT::IPv4 external_ip = Net::NATT::IPv4::any();  // 0.0.0.0: unknown
    bool natt_possible = false;                            // UDP NAT traversal works through it
  };

  virtual ~LocalNetwork() = default;

  // Registers for the whole interface list after each change; the id to
  // remove it with, 0 when nothing was registered. The callback runs on the
  // inventory's thread and must not register or remove clients.
  virtual int AddInterfacesClient(Net::Info::Callback callback) = 0;
  // No call of the callback starts after it returns; 0 does nothing.
  virtual void RemoveInterfacesClient(int id) = 0;
  // Has `port` forwarded on the managed gateways, starting from the mappings
  // the client kept; the callback runs on the mapper's thread. 0 when
  // nothing was registered.
  virtual int AddPortMapperClient(uint16_t port, const std::string& saved_mappings,
                                  Net::NATT::PortMapper::Callback callback) = 0;
  virtual void RemovePortMapperClient(int id) = 0;
  // Probed the first time an address is asked for, then remembered; blocks
  // the caller meanwhile.
  virtual AddressState GetAddressState(const Net::NATT::IPv4& local_ip) = 0;
  // A gateway of a local interface, for the port mapper to manage.
  virtual void AddGateway(const Net::NATT::IPv4& local_ip, const Net::NATT::IPv4& gateway_ip) = 0;
};

}  // namespace tarvo
