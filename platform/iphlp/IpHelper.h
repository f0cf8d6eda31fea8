#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What the interface inventory asks of Windows' IP Helper, answered from
// Linux's rtnetlink: the adapters with their addresses and default gateways,
// the neighbour table, and notification of interface and route changes.
// Every call works in the network namespace of the calling thread.
namespace platform::iphlp {

using Status = unsigned long;
inline constexpr Status NO_ERROR = 0;
inline constexpr Status ERROR_GEN_FAILURE = 31;  // rtnetlink could not be asked

// IF_OPER_STATUS values the inventory compares against.
inline constexpr int IfOperStatusUp = 1;
inline constexpr int IfOperStatusDown = 2;

struct SocketAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// One adapter, like IP_ADAPTER_ADDRESSES with gateways and prefixes.
struct Adapter {
  std::string adapter_name;      // the interface name ("eth0")
  std::u16string friendly_name;  // the interface name as well
  std::u16string description;    // its alias, when it has one
  uint32_t if_index = 0;
  int oper_status = IfOperStatusDown;
  std::vector<uint8_t> physical_address;
  std::vector<SocketAddress> unicast;   // in the kernel's order
  std::vector<SocketAddress> gateways;  // default routes through this adapter
};

// Every adapter but loopback, in interface-index order.
Status GetAdaptersAddresses(std::vector<Adapter>& adapters);

// One row of the neighbour table (GetIpNetTable2).
struct Neighbour {
  SocketAddress address;
  std::vector<uint8_t> physical_address;
  uint32_t if_index = 0;
};
Status GetIpNetTable2(std::vector<Neighbour>& rows);

// Calls `on_change` on its own thread after each change of interfaces,
// addresses or routes, until destroyed. Null when rtnetlink cannot be
// subscribed.
class ChangeNotification {
 public:
  static std::unique_ptr<ChangeNotification> Register(std::function<void()> on_change);
  virtual ~ChangeNotification() = default;
};

}  // namespace platform::iphlp
