#include "common/Control/ServiceLink.h"

#include <unistd.h>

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

std::shared_ptr<JSON::Connection> ConnectToService(const std::string& tag_prefix,
                                                   const std::function<void(const char* line)>& say) {
  std::shared_ptr<Net::TCPConnector> connector = Net::TCPConnector::Create(Net::TCPConnector::kDirectOnly);
  if (!connector) {
    say("Failed to create TCPConnector. So we're unable to connect to Daemon.\n");
    return nullptr;
  }
  std::string host = Core::Config::GetUtf8CStr("gui_host", "127.0.0.1");
  if (host == "0.0.0.0" || host == "::0") host = "127.0.0.1";
  const std::string port = Core::Config::GetUtf8CStr("gui_port", "11239");
  auto connected = std::make_shared<Connected>();
  const bool started = connector->ConnectTo(host, port, [connected](int socket, const std::string& endpoint) {
    connected->socket = socket;
    connected->endpoint = endpoint;
    connected->done.Post();
  });
  if (started) connected->done.Wait();
  connector.reset();
  if (!started || connected->socket < 0) {
    say("Failed to connect to Daemon.\n");
    return nullptr;
  }
  say("Connected to Daemon. Creating SSL Transport...\n");
  Net::Tools::SetSocketTimeouts(connected->socket, kHandshakeMs);
  std::shared_ptr<IO::Transport> transport = Net::CreateSSLTransportWithSharedContext(
      connected->endpoint, connected->socket, SSL::CreateContextDH(), false);
  if (!transport) {
    say("Failed to create SSL Transport to Daemon.\n");
    close(connected->socket);
    return nullptr;
  }
  // The transport reads nothing before the connection is launched.
  Net::Tools::SetSocketTimeouts(connected->socket, 0);
  say("Created SSL Transport to Daemon.\n");
  return JSON::Connection::Create(transport, "Daemon", tag_prefix);
}

}  // namespace tarvo::Control
