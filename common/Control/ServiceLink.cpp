#include "common/Control/ServiceLink.h"

#include <unistd.h>

#include "common/Control/ServiceEnd.h"
#include "common/Core/Config/Config.h"
#include "common/Core/Semaphore.h"
#include "common/JSON/Connection.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/Tools.h"
#include "common/Net/connect/TCPConnector.h"

namespace tarvo::Control {
namespace {

// The connector's answer: the socket and the endpoint's text.
struct Connected {
  Core::Semaphore done;
  int socket = -1;
  std::string endpoint;
};

// A service that takes the connection but never answers the handshake
// must not hold the caller's thread (and with it the client's stop) for
// ever; reads and writes of the link afterwards wait as long as they need.
constexpr int kHandshakeMs = 15000;

}  // namespace

ServiceAddress ServiceEndpoint() {
  ServiceAddress address{Core::Config::GetUtf8CStr("gui_host", "127.0.0.1"),
                         Core::Config::GetUtf8CStr("gui_port", "11239")};
  if (address.host == "0.0.0.0" || address.host == "::0") address.host = "127.0.0.1";
  return address;
}

std::shared_ptr<JSON::Connection> ConnectToService(const std::string& tag_prefix, const LinkLineSink& say) {
  std::shared_ptr<Net::TCPConnector> connector = Net::TCPConnector::Create(Net::TCPConnector::kDirectOnly);
  if (!connector) {
    say(LinkStep::kNoConnector, "Failed to create TCPConnector. So we're unable to connect to Daemon.");
    return nullptr;
  }
  const ServiceAddress address = ServiceEndpoint();
  auto connected = std::make_shared<Connected>();
  const bool started =
      connector->ConnectTo(address.host, address.port, [connected](int socket, const std::string& endpoint) {
        connected->socket = socket;
        connected->endpoint = endpoint;
        connected->done.Post();
      });
  if (started) connected->done.Wait();
  connector.reset();
  if (!started || connected->socket < 0) {
    say(LinkStep::kNotConnected, "Failed to connect to Daemon.");
    return nullptr;
  }
  // Not even the TLS handshake goes to a program that is not the service.
  if (const ServiceEnd end = CheckServiceEnd(connected->socket); end != ServiceEnd::kService) {
    say(LinkStep::kNotTheService, "The program listening on [" + address.host + "]:" + address.port +
                    (end == ServiceEnd::kOtherProgram ? " runs as another user than the service"
                                                      : " cannot be told to be the service") +
                    "; link closed before sending anything.");
    close(connected->socket);
    return nullptr;
  }
  say(LinkStep::kConnected, "Connected to Daemon. Creating SSL Transport...");
  Net::Tools::SetSocketTimeouts(connected->socket, kHandshakeMs);
  std::shared_ptr<IO::Transport> transport = Net::CreateSSLTransportWithSharedContext(
      connected->endpoint, connected->socket, SSL::CreateContextDH(), false);
  if (!transport) {
    say(LinkStep::kNoTransport, "Failed to create SSL Transport to Daemon.");
    close(connected->socket);
    return nullptr;
  }
  // The transport reads nothing before the connection is launched.
  Net::Tools::SetSocketTimeouts(connected->socket, 0);
  say(LinkStep::kTransportReady, "Created SSL Transport to Daemon.");
  return JSON::Connection::Create(transport, "Daemon", tag_prefix);
}

}  // namespace tarvo::Control
