#pragma once

#include <memory>
#include <string>

#include "common/Net/Transport.h"
#include "common/Net/SSLContext.h"
#include "common/Net/connect/TCPConnector.h"

namespace tarvo::Net::Testing {
class TestCA;
}

// The listening side of an account server of a test or a fuzz target: two
// TLS listeners on 127.0.0.1 (ports the system chose) that present a
// certificate of the test's authority and demand the node's.
namespace tarvo::SessionTesting {

class MasterListener {
 public:
  // `host_name` goes into the server certificate's subject alternative name.
  MasterListener(Net::Testing::TestCA& authority, const std::string& host_name);
  ~MasterListener();
  MasterListener(const MasterListener&) = delete;
  MasterListener& operator=(const MasterListener&) = delete;

  bool ok() const { return ok_; }
  int port(size_t listener) const { return ports_[listener]; }
  // Stops listening on one of the two ports: connections there are refused.
  void ClosePort(size_t listener);
  // Both listeners as the session's endpoints, in order.
  Net::TCPConnector::Endpoints Endpoints() const;
  // The transport of the next node that connected, TLS set up on it; empty
  // when none did within `wait_ms`. `listener` is set to the one that
  // accepted it.
  std::shared_ptr<IO::Transport> Accept(uint64_t wait_ms, size_t* listener);

 private:
  SSL::ContextPtr context_;
  int listeners_[2] = {-1, -1};
  int ports_[2] = {0, 0};
  bool ok_ = false;
};

}  // namespace tarvo::SessionTesting
