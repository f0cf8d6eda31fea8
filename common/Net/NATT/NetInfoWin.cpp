/*
 * Builds the interface list from the system's adapter table and asks for a new one when the system
 * reports a change. Update turns each running adapter into a record with its name, gateway,
 * addresses and hardware address, and drops adapters that are Teredo tunnels, have no usable
 * address or are excluded by the Hamachi watch. Change notifications only schedule an update; the
 * reading itself happens on the loop of Common.
 */
#include "common/Net/NATT/NetInfoWin.h"

#include <netinet/in.h>

#include <cstring>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/Tools.h"

namespace tarvo::Net::Info {
namespace {

namespace iphlp = platform::iphlp;

// A change of interfaces or routes comes in bursts; the update waits for
// the burst to end.
constexpr int kChangeDelaySeconds = 2;

Address AddressFromSockAddr(const iphlp::SocketAddress& socket_address) {
  TARVO_LOGGER(logger);
  if (socket_address.length == 0) {
    logger.Error("Bad arguments");
    return Address();
  }
  const sockaddr* address = reinterpret_cast<const sockaddr*>(&socket_address.address);
  if (address->sa_family == AF_INET6) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes);
  }
  if (address->sa_family == AF_INET) {
    // The address class takes the number in host order, hence ntohl; the IPv6 bytes above are
    // copied as they stand.
    return IPv4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  logger.Warning("Unknown address family: %d", address->sa_family);
  return Address();
}

bool IsLoopback(const Address& address) {
  return address.is_v4() ? (address.to_v4().to_uint() >> 24) == 127 : address.is_loopback();
}

bool IsLinkLocalV6(const Address& address) {
  if (!address.is_v6()) return false;
  const auto bytes = address.to_v6().to_bytes();
  // Tests the ten-bit prefix fe80::/10: a second byte from 0x80 to 0xBF passes, and 0xC0 does not.
  return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

bool IsTeredo(const Address& address) { return address.is_v6() && address.to_string().rfind("2001:0:", 0) == 0; }

// Needs record.gateway set first. When the table cannot be read or has no row for the gateway,
// gateway_mac keeps kNoMAC.
void GatewayMACFromIP(Interface& record) {
  TARVO_LOGGER(logger);
  std::vector<iphlp::Neighbour> rows;
  const iphlp::Status status = iphlp::GetIpNetTable2(rows);
  if (status != iphlp::NO_ERROR) {
    logger.Error("GetIpNetTable2() failed: %lu", status);
    return;
  }
  for (const iphlp::Neighbour& row : rows) {
    const Address address = AddressFromSockAddr(row.address);
    if (address.is_v4() && address.to_v4() == record.gateway) {
      record.gateway_mac = Net::Tools::FormatMAC(row.physical_address.data(), row.physical_address.size());
      return;
    }
  }
}

}  // namespace

// Shutting down has to start here: once ~Common runs, the Update override and the members that
// Shutdown uses are gone.
Win::~Win() { Shutdown(); }

void Win::Startup() {
  Common::Startup();
  hamachi_.Start();
  // The callback holds a bare pointer to this object, so Shutdown drops the registration before
  // anything else.
  changes_ = iphlp::ChangeNotification::Register([this] { ScheduleUpdate(kChangeDelaySeconds); });
}

void Win::Shutdown() {
  changes_.reset();
  hamachi_.Stop();
  Common::Shutdown();
}

void Win::Stop() { Shutdown(); }

bool Win::Update(Interfaces& interfaces) {
  TARVO_LOGGER(logger);
  std::vector<iphlp::Adapter> adapters;
  const iphlp::Status status = iphlp::GetAdaptersAddresses(adapters);
  if (status != iphlp::NO_ERROR) {
    logger.Error("GetAdaptersAddresses() failed: %lu", status);
    return false;
  }
  int32_t index = 0;
  for (const iphlp::Adapter& adapter : adapters) {
    if (adapter.oper_status != iphlp::IfOperStatusUp) continue;
    Interface record;
    // Counts running adapters, including those dropped further down, so the list can have gaps: if
    // the second of three is a Teredo tunnel, 0 and 2 remain.
    record.index = index++;
    record.name = Core::Tools::Utf16StringToUtf8(adapter.friendly_name);
    if (record.name.empty()) record.name = Core::Tools::Utf16StringToUtf8(adapter.description);
    if (record.name.empty()) record.name = adapter.adapter_name;
    for (const iphlp::SocketAddress& gateway : adapter.gateways) {
      const Address address = AddressFromSockAddr(gateway);
      // The first usable IPv4 gateway is taken; IPv6 gateways are passed over.
      if (address.is_unspecified() || IsLoopback(address) || !address.is_v4()) continue;
      record.gateway = address.to_v4();
      GatewayMACFromIP(record);
      break;
    }
    bool teredo = false;
    for (const iphlp::SocketAddress& unicast : adapter.unicast) {
      const Address address = AddressFromSockAddr(unicast);
      // An adapter with nothing but such addresses ends with an empty set and is left out below.
      if (address.is_unspecified() || IsLoopback(address) || IsLinkLocalV6(address)) continue;
      if (IsTeredo(address)) {
        // One Teredo address rejects the whole adapter, along with addresses already collected
        // from it.
        teredo = true;
        break;
      }
      if (address.is_v4() && record.ipv4.is_unspecified()) record.ipv4 = address.to_v4();
      record.addresses.insert(address);
    }
    if (teredo) continue;
    // Filled in before the insert, because the set orders its records by it.
    record.mac = Net::Tools::FormatMAC(adapter.physical_address.data(), adapter.physical_address.size());
    if (!record.addresses.empty() && !hamachi_.Excludes(record)) interfaces.insert(record);
  }
  return true;
}

}  // namespace tarvo::Net::Info
