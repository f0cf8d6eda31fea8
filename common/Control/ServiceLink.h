#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tarvo::JSON {
class Connection;
}

namespace tarvo::Control {

// A link to the running service's local control endpoint, made as a desktop
// client makes it: TCP to the settings "gui_host" and "gui_port" (directly,
// never through a proxy; a host of "0.0.0.0" or "::0" stands for
// "127.0.0.1"), anonymous TLS, and a framed connection named "Daemon" whose
// own requests take tags starting with `tag_prefix`. Each step's line goes
// to `say`. Empty, after its line, when a step fails. The caller has
// initialised the TLS library; the connection is not launched.
std::shared_ptr<JSON::Connection> ConnectToService(const std::string& tag_prefix,
                                                   const std::function<void(const char* line)>& say);

}  // namespace tarvo::Control
