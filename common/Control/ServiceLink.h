#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tarvo::JSON {
class Connection;
}

namespace tarvo::Control {

// Where the service's local control endpoint is: the settings "gui_host"
// (default "127.0.0.1") and "gui_port" (default "11239"); a host of
// "0.0.0.0" or "::0", the service listening on every interface, stands for
// "127.0.0.1".
struct ServiceAddress {
  std::string host;
  std::string port;
};
ServiceAddress ServiceEndpoint();

// The steps of making a link that ConnectToService tells of, each with its
// line (without a line end); the caller chooses where each line goes.
enum class LinkStep {
  kNoConnector,     // "Failed to create TCPConnector. So we're unable to connect to Daemon."
  kNotConnected,    // "Failed to connect to Daemon."
  kNotTheService,   // the far end is another program; the link is closed
  kConnected,       // "Connected to Daemon. Creating SSL Transport..."
  kNoTransport,     // "Failed to create SSL Transport to Daemon."
  kTransportReady,  // "Created SSL Transport to Daemon."
};
using LinkLineSink = std::function<void(LinkStep step, const std::string& line)>;

// A link to the running service's local control endpoint, made as a desktop
// client makes it: TCP to ServiceEndpoint (directly, never through a
// proxy), then, before a byte is sent, the check that the far end is the
// service (ServiceEnd.h), anonymous TLS, and a framed connection named
// "Daemon" whose own requests take tags starting with `tag_prefix`. Each
// step's line goes to `say`. Empty, after its line, when a step fails or the
// far end is another program. The caller has initialised the TLS library;
// the connection is not launched.
std::shared_ptr<JSON::Connection> ConnectToService(const std::string& tag_prefix, const LinkLineSink& say);

}  // namespace tarvo::Control
