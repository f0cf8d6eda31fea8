/*
 * Reads the account server's host and certificate name from the configuration on each call, so
 * nothing is cached here between connection attempts.
 */
#include "common/Session/MasterEndpoint.h"

#include "common/Core/Config/Config.h"

namespace tarvo::SessionMaster {

Net::TCPConnector::Endpoints GetEndpoints() {
  const std::string host = Core::Config::GetUtf8(kHostSetting, kDefaultHost);
  return {{host, "12063"}, {host, "12064"}};
}

std::string GetCertificateName() { return Core::Config::GetUtf8(kCertificateNameSetting, ""); }

}  // namespace tarvo::SessionMaster
