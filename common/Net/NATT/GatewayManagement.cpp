/*
 * Finds out whether a gateway can be managed over UPnP or NAT-PMP, and asks it to forward TCP
 * ports. ProbeManagement tries UPnP first and NAT-PMP only when that fails, and releases the state
 * of a failed probe. What is left in the Gateway then tells UpdateMapping which protocol to use,
 * so probing has to come first. A Mapping carries its external port and expiry from one update to
 * the next; a failed update leaves the expiry as it was.
 */
#include "common/Net/NATT/GatewayManagement.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstring>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/NATT/NatPmpAnswer.h"
#include "common/Net/NATT/SSDP.h"

namespace tarvo::Net::NATT {

namespace {

constexpr int kNatPmpTimeoutMs = 500;
constexpr int kUpnpAttempts = 4;
constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeasesSupported = 725;

// FreeUPNPUrls frees the strings inside the struct, which the unique_ptr knows nothing of, so it
// has to run before the reset. An already released gateway is fine, which lets the destructor call
// this after a failed probe.
void ReleaseUpnp(Gateway& gateway) {
  if (gateway.upnp_urls) FreeUPNPUrls(gateway.upnp_urls.get());
  gateway.upnp_urls.reset();
  gateway.upnp_data.reset();
}

void ReleaseNatPmp(Gateway& gateway) {
  if (gateway.natpmp) closenatpmp(&gateway.natpmp->handle);
  gateway.natpmp.reset();
}

// Works from the search answer to the device description, then the connection status, then the
// external address; each request needs what the one before it found. On failure the structs stay
// allocated for the caller to release.
bool ProbeUpnp(const Core::Logging::Logger& logger, Gateway& gateway, const std::string& gateway_text) {
  gateway.upnp_urls = std::make_unique<UPNPUrls>();
  gateway.upnp_data = std::make_unique<IGDdatas>();
  // Zeroed so that ReleaseUpnp finds null pointers when the probe fails before they are filled in.
  std::memset(gateway.upnp_urls.get(), 0, sizeof(UPNPUrls));
  std::memset(gateway.upnp_data.get(), 0, sizeof(IGDdatas));
  logger.Debug("Probing UPnP of '%s'...", gateway_text.c_str());
  SSDP::Answer answer;
  if (!SSDP::Search(SSDP::kInternetGatewayDevice, gateway_text, SSDP::kPort, answer, 1)) {
    logger.Warning("Device '%s' did not respond to M-SEARCH request", gateway_text.c_str());
    return false;
  }
  gateway.server = answer.server;
  const char* url = answer.location.c_str();
  char lan_address[64] = {};
  // Unlike the UPnP commands below, this call returns 0 for failure.
  if (UPNP_GetIGDFromUrl(url, gateway.upnp_urls.get(), gateway.upnp_data.get(), lan_address, sizeof(lan_address)) ==
      0) {
    logger.Error("Failed to get descriptor from UPnP device '%s' at URL: '%s'", gateway_text.c_str(), url);
    return false;
  }
  const char* control = gateway.upnp_urls->controlURL;
  const char* service = gateway.upnp_data->first.servicetype;
  char status[64] = {};
  unsigned int uptime = 0;
  int result = UPNP_GetStatusInfo(control, service, status, &uptime, nullptr);
  if (result != 0) {
    logger.Error("Unable to get status of device '%s' (URL: '%s'): %s", gateway_text.c_str(), url,
                 strupnperror(result));
    return false;
  }
  // A gateway that answers but has no connection counts as failed, so NAT-PMP gets its turn.
  if (std::strcmp(status, "Connected") != 0) {
    logger.Error("Device '%s' (URL: '%s') is not in Connected state: %s", gateway_text.c_str(), url, status);
    return false;
  }
  char external[64] = {};
  result = UPNP_GetExternalIPAddress(control, service, external);
  if (result != 0) {
    logger.Error("Unable to resolve external IP address of '%s' (URL: '%s'): %s", gateway_text.c_str(), url,
                 strupnperror(result));
    return false;
  }
  // The address is text from the gateway. With an error code, an unparsable one fails the probe
  // instead of throwing.
  boost::system::error_code error;
  const IPv4 external_ip = boost::asio::ip::make_address_v4(external, error);
  if (error) return false;
  gateway.external_ip = external_ip;
  logger.Debug("UPnP device at '%s' responded to external IP address request: %s", gateway_text.c_str(), external);
  return true;
}

bool ProbeNatPmp(const Core::Logging::Logger& logger, Gateway& gateway, const std::string& gateway_text) {
  gateway.natpmp = std::make_unique<NatPmpHandle>();
  logger.Debug("Probing NAT-PMP of '%s'...", gateway_text.c_str());
  // The 1 makes the library use the given address instead of looking up the default gateway. It
  // expects network byte order, hence htonl.
  int result = initnatpmp(&gateway.natpmp->handle, 1, htonl(gateway.gateway_ip.to_uint()));
  if (result != 0) {
    logger.Error("initnatpmp() failed: %d", result);
    gateway.natpmp.reset();  // nothing is open
    return false;
  }
  result = sendpublicaddressrequest(&gateway.natpmp->handle);
  // The call returns the number of bytes sent, and this request is two bytes long.
  if (result != 2) {
    logger.Error("sendpublicaddressrequest() failed: %d", result);
    return false;
  }
  natpmpresp_t response{};
  int error = 0;
  if (!GetNATPMPResponse(gateway.natpmp.get(), NATPMP_RESPTYPE_PUBLICADDRESS, &response, kNatPmpTimeoutMs, error)) {
    logger.Warning("Gateway '%s' is not responding to NAT-PNP requests", gateway_text.c_str());
    return false;
  }
  if (error != 0) {
    logger.Warning("Gateway '%s' failed on NAT-PMP public address request with: %d (%s)", gateway_text.c_str(), error,
                   strnatpmperr(error));
    return false;
  }
  gateway.external_ip = IPv4(ntohl(response.pnu.publicaddress.addr.s_addr));
  logger.Debug("Gateway '%s' responded to NAT-PMP public address request: %s", gateway_text.c_str(),
               gateway.external_ip.to_string().c_str());
  return true;
}

// Makes up to four attempts. A port conflict or a refused lease changes the next request; after
// other errors the same request is sent again.
bool UpdateUpnpMapping(const Core::Logging::Logger& logger, Gateway& gateway, uint16_t client_port, Mapping& mapping,
                       int64_t now) {
  // Zero means that no external port has been chosen yet, so the client's own number is tried
  // first. A renewal keeps the port it had.
  if (mapping.ext_port == 0) mapping.ext_port = client_port;
  std::string external_port = std::to_string(mapping.ext_port);
  const std::string internal_port = std::to_string(client_port);
  const std::string local = gateway.local_ip.to_string();
  const std::string description = MappingDescription(gateway.local_ip, client_port);
  std::string lease = std::to_string(kLeaseSeconds);
  bool with_lease = true;
  logger.Debug("lanaddr - %s, ep - %s", local.c_str(), description.c_str());
  int result = -1;
  int attempts = 0;
  while (attempts < kUpnpAttempts) {
    ++attempts;
    // A null lease asks for a mapping without an end.
    const char* lease_text = with_lease ? lease.c_str() : nullptr;
    result = UPNP_AddPortMapping(gateway.upnp_urls->controlURL, gateway.upnp_data->first.servicetype,
                                 external_port.c_str(), internal_port.c_str(), local.c_str(), description.c_str(),
                                 "TCP", nullptr, lease_text);
    if (result == 0) {
      logger.Debug("addr: %s, port: %s->%s:%s, dur: %s: successfully mapped", local.c_str(), external_port.c_str(),
                   internal_port.c_str(), "TCP", lease_text ? lease_text : "");
      // An expiry of 0 marks a mapping made without a lease.
      mapping.expire_at = with_lease ? now + kLeaseSeconds : 0;
      return true;
    }
    logger.Error("addr: %s, port: %s->%s:%s, dur: %s: failed %d: %s", local.c_str(), external_port.c_str(),
                 internal_port.c_str(), "TCP", lease_text ? lease_text : "", result, strupnperror(result));
    if (result == kConflictInMappingEntry) {
      // For example, a random 81234 leaves 1234 and gives port 11234. The new port stays in the
      // mapping even when the attempts run out, so the next update starts from it.
      mapping.ext_port = static_cast<uint16_t>(10000 + Core::Tools::Random() % 40000);
      external_port = std::to_string(mapping.ext_port);
      logger.Error("we've got MappingConflict error. next random port: %s", external_port.c_str());
    } else if (result == kOnlyPermanentLeasesSupported && with_lease) {
      logger.Error("try to resend request without duration");
      with_lease = false;
    }
  }
  logger.Error("failed with code %d (%s) after %d retries", result, strupnperror(result), attempts);
  return false;
}

bool UpdateNatPmpMapping(const Core::Logging::Logger& logger, Gateway& gateway, uint16_t client_port, Mapping& mapping,
                         int64_t now) {
  // UpdateMapping also comes here after a UPnP failure, when there may be no NAT-PMP handle.
  if (!gateway.natpmp) return false;
  int result = sendnewportmappingrequest(&gateway.natpmp->handle, NATPMP_PROTOCOL_TCP, client_port, mapping.ext_port,
                                         kLeaseSeconds);
  // The mapping request is 12 bytes long; another result means it was not sent whole.
  if (result != 12) {
    logger.Error("sendnewportmappingrequest() failed: %d: %s", result, strnatpmperr(result));
    return false;
  }
  natpmpresp_t response{};
  int error = 0;
  if (!GetNATPMPResponse(gateway.natpmp.get(), NATPMP_RESPTYPE_TCPPORTMAPPING, &response, kNatPmpTimeoutMs, error) ||
      error != 0) {
    logger.Error("GetNATPMPResponse() failed: %d: %s", error, strnatpmperr(error));
    return false;
  }
  // The response type alone does not tie an answer to this request, so the private port is
  // compared too.
  if (response.pnu.newportmapping.privateport != client_port) {
    logger.Error("router added mapping to port we were not asking for: %hu (asked %hu)",
                 response.pnu.newportmapping.privateport, client_port);
    return false;
  }
  // The requested external port is only a suggestion, and the gateway may have granted another.
  mapping.ext_port = response.pnu.newportmapping.mappedpublicport;
  mapping.expire_at = now + kLeaseSeconds;
  return true;
}

}  // namespace

Gateway::Gateway(const IPv4& local, const IPv4& gateway) : local_ip(local), gateway_ip(gateway) {}

Gateway::~Gateway() {
  ReleaseUpnp(*this);
  ReleaseNatPmp(*this);
}

std::string MappingDescription(const IPv4& local_ip, uint16_t port) {
  return "tarvo at " + local_ip.to_string() + ":" + std::to_string(port);
}

bool ProbeManagement(Gateway& gateway) {
  TARVO_LOGGER(logger);
  const std::string gateway_text = gateway.gateway_ip.to_string();
  if (ProbeUpnp(logger, gateway, gateway_text)) {
    gateway.managed = true;
    gateway.report_failure = true;
    return true;
  }
  // Without this release UpdateMapping would find the structs of the failed probe and try UPnP
  // with them.
  ReleaseUpnp(gateway);
  if (ProbeNatPmp(logger, gateway, gateway_text)) {
    gateway.managed = true;
    gateway.report_failure = true;
    return true;
  }
  ReleaseNatPmp(gateway);
  return false;
}

// Returns false when neither protocol mapped the port. The time in now must be in seconds, because
// the lease length is added to it.
bool UpdateMapping(Gateway& gateway, uint16_t client_port, Mapping& mapping, int64_t now) {
  TARVO_LOGGER(logger);
  if (gateway.upnp_urls && gateway.upnp_data && UpdateUpnpMapping(logger, gateway, client_port, mapping, now)) return true;
  return UpdateNatPmpMapping(logger, gateway, client_port, mapping, now);
}

}  // namespace tarvo::Net::NATT
