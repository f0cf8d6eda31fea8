#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace tarvo::Net {

// Asks the proxy at the other end of `socket` for a tunnel to
// `host`:`port`, in the protocol named by the settings' "type" ("socks4",
// "socks5" or "http"; any other type fails). `auth` holds the clear "user"
// and "passwd", used only when `auth_enabled`. The whole exchange must end
// before `deadline_ms` (Core::Tools::SteadyClockNow). On success the socket
// carries the tunnel and nothing of the target's data has been read.
bool ProxyHandshake(int socket, const Json::Value& settings, const Json::Value& auth, bool auth_enabled,
                    const std::string& host, const std::string& port, uint64_t deadline_ms);

}  // namespace tarvo::Net
