#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Net/NATT/NATTTools.h"

struct UPNPUrls;
struct IGDdatas;

// Probing a gateway (UPnP Internet Gateway Device first, then NAT-PMP) and
// asking it to forward one TCP port, through Debian's miniupnpc and
// libnatpmp. Both operations block the calling thread for their network
// exchanges; the port mapper serialises them under its gateway lock.
namespace tarvo::Net::NATT {

// libnatpmp's handle, kept open while the gateway answers NAT-PMP.
struct NatPmpHandle;

struct Gateway {
  Gateway(const IPv4& local, const IPv4& gateway);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::string server;  // SERVER header of its SSDP answer
  IPv4 local_ip;
  IPv4 gateway_ip;
  IPv4 external_ip = IPv4::any();
  bool managed = false;
  bool report_failure = true;
  // At most one protocol's state: both UPnP records, or the NAT-PMP handle.
  std::unique_ptr<UPNPUrls> upnp_urls;
  std::unique_ptr<IGDdatas> upnp_data;
  std::unique_ptr<NatPmpHandle> natpmp;
};

// One client's forwarding through one gateway. Times are seconds since 1970.
struct Mapping {
  uint16_t ext_port = 0;  // 0 until chosen
  int64_t expire_at = 0;  // 0: not mapped, or mapped without a lease
  // Not before this time is the mapping asked for again: after a failure,
  // and for a mapping without lease.
  int64_t retry_at = 0;
  int failures = 0;       // in a row, for the back-off
};

inline constexpr uint16_t kNatPmpPort = 5351;
inline constexpr int kLeaseSeconds = 3600;

// Probes the gateway whose addresses are set; on success it is managed,
// with its external address and the protocol state kept.
bool ProbeManagement(Gateway& gateway);

// Asks the gateway to forward TCP from an external port to `client_port` on
// its local address. `now` is the caller's clock. On success the mapping
// holds the external port and the expiry; on failure the expiry is as it was.
bool UpdateMapping(Gateway& gateway, uint16_t client_port, Mapping& mapping, int64_t now);

// "tarvo at 192.168.1.20:443".
std::string MappingDescription(const IPv4& local_ip, uint16_t port);

}  // namespace tarvo::Net::NATT
