#pragma once

#include <string>

#include "common/Net/connect/TCPConnector.h"

// Where the account server is and how its certificate is checked, read from
// the service's settings at every connection attempt.
namespace tarvo::SessionMaster {

// The setting naming the account server's host.
inline constexpr char kHostSetting[] = "master_host";
inline constexpr char kDefaultHost[] = "localhost";
// The setting that, when not empty, names the host the server's certificate
// must carry, besides chaining to the root.
inline constexpr char kCertificateNameSetting[] = "master_certificate_name";

// The server's host with port "12063", then with "12064".
Net::TCPConnector::Endpoints GetEndpoints();
std::string GetCertificateName();

}  // namespace tarvo::SessionMaster
