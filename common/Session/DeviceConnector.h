#pragma once

#include <cstdint>
#include <string>

#include "common/Net/SSLContext.h"
#include "common/Session/SessionInfo.h"

namespace tarvo {

// Sets up the peer channels and device connections of a session: listens for
// peers on TCP and opens links to them. What the session itself needs of it
// is declared here; its commands come with the connection Parts.
class Session::DeviceConnector {
 public:
  // Implemented by the session; events arrive on the session loop.
  class Delegate : public Session::Info {};

  virtual ~DeviceConnector() = default;

  // Starts listening on `port` (any free port when 0) and writes back the
  // port it bound, 0 when it bound none. False when launched already.
  virtual bool Launch(Delegate* delegate, uint16_t& port) = 0;
  // Stops listening and drops every pending ticket.
  virtual void Terminate() = 0;
  // The identity new peer links use from now on; always accepted.
  virtual void SetSSLContext(SSL::ContextPtr context) = 0;
  // Cancels every pending channel and connection ticket.
  virtual void CancelAll() = 0;
  // Cancels the pending ticket of one channel or connection; false when
  // there was none.
  virtual bool Cancel(const std::string& id) = 0;
};

}  // namespace tarvo
