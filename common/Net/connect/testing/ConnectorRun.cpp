/*
 * Turns the connector's asynchronous completion into a blocking call, and tests the socket it
 * yields with one round trip over TLS. In both functions a callback fills in the outcome and posts
 * a semaphore on which the calling thread waits with a limit. A socket from the first function can
 * be handed to the second, which then has to close it.
 */
#include "common/Net/connect/testing/ConnectorRun.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "common/Core/Semaphore.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"

namespace tarvo::Net::Testing {

ConnectResult RunConnector(const std::shared_ptr<TCPConnector>& connector, TCPConnector::Endpoints endpoints,
                           int timeout_ms) {
  struct Shared {
    std::mutex lock;
    ConnectResult result;
    Core::Semaphore done;
  };
  // The callback holds its own reference, so a completion that comes after the time-out still
  // writes to live memory.
  auto shared = std::make_shared<Shared>();
  const bool started = connector->Connect(std::move(endpoints), [shared](int socket, const std::string& endpoint) {
    {
      std::lock_guard guard(shared->lock);
      // Counting instead of setting a flag lets a caller notice a second callback made before the
      // result is copied.
      ++shared->result.completions;
      shared->result.socket = socket;
      shared->result.endpoint = endpoint;
    }
    shared->done.Post();
  });
  if (!started) return {};
  const bool completed = shared->done.TimedWait(static_cast<uint64_t>(timeout_ms));
  connector->Terminate();
  std::lock_guard guard(shared->lock);
  shared->result.completed = completed;
  return shared->result;
}

std::string EchoOverTLS(int socket, const std::string& text) {
  if (socket < 0) return {};
  auto transport = CreateSSLTransportWithSharedContext("echo", socket, SSL::CreateContextDH(), false);
  if (!transport) {
    ::close(socket);
    return {};
  }
  std::string echoed;
  Core::Semaphore read;
  if (transport->Send(text.data(), text.size()) == static_cast<int>(text.size()) &&
      transport->RecvExact(text.size(), [&](const uint8_t* data, size_t count, int) {
        echoed.assign(reinterpret_cast<const char*>(data), count);
        read.Post();
      })) {
    read.TimedWait(30000);
  }
  transport->Terminate();
  return echoed;
}

}  // namespace tarvo::Net::Testing
