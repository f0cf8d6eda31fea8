/*
 * Forwards the session's network requests to the process-wide port mapper and NAT functions, and
 * its interface subscriptions to an inventory: the one given at construction, or Net::Info::Get()
 * when that is null.
 */
#include "common/Session/SystemNetwork.h"

#include <utility>

#include "common/Net/NATT/InterfaceState.h"

namespace tarvo::SessionParts {
namespace {

class System : public Session::LocalNetwork {
 public:
  explicit System(std::shared_ptr<Net::Info::Common> inventory) : inventory_(std::move(inventory)) {}

  int AddInterfacesClient(Net::Info::Callback callback) override {
    return Inventory()->AddClient(std::move(callback));
  }
  void RemoveInterfacesClient(int id) override {
    // Zero means no subscription and is skipped here, while RemovePortMapperClient passes every id
    // on.
    if (id != 0) Inventory()->RemoveClient(id);
  }
  int AddPortMapperClient(uint16_t port, const std::string& saved_mappings,
                          Net::NATT::PortMapper::Callback callback) override {
    return Net::NATT::AddPortMapperClient(port, saved_mappings, std::move(callback));
  }
  void RemovePortMapperClient(int id) override { Net::NATT::RemovePortMapperClient(id); }
  AddressState GetAddressState(const Net::NATT::IPv4& local_ip) override {
    const Net::NATT::InterfaceState& state = Net::NATT::LocalInterfaceState(local_ip);
    return AddressState{state.external_ip, state.natt_possible};
  }
  void AddGateway(const Net::NATT::IPv4& local_ip, const Net::NATT::IPv4& gateway_ip) override {
    Net::NATT::AddGateway(local_ip, gateway_ip);
  }

 private:
  // The choice is made on each call, so Net::Info::Get() is not touched at construction, only when
  // a client is added or removed.
  std::shared_ptr<Net::Info::Common> Inventory() { return inventory_ ? inventory_ : Net::Info::Get(); }

  const std::shared_ptr<Net::Info::Common> inventory_;
};

}  // namespace

std::shared_ptr<Session::LocalNetwork> SystemNetwork(std::shared_ptr<Net::Info::Common> inventory) {
  return std::make_shared<System>(std::move(inventory));
}

}  // namespace tarvo::SessionParts
