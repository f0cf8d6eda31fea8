#pragma once

#include <json/value.h>

#include <deque>
#include <memory>
#include <string>

#include "common/JSON/Connection.h"
#include "common/JSON/testing/EventQueue.h"
#include "common/Session/testing/MasterListener.h"

// An account server scripted by the test, message by message: its
// listeners (MasterListener.h) and a framed connection per accepted node.
namespace tarvo::SessionTesting {

class MasterPeer {
 public:
  // One accepted node: its framed connection and what it sent, in order.
  struct Link {
    std::shared_ptr<JSON::Connection> connection;
    JSON::Testing::EventQueue events;
    size_t listener = 0;  // which listener accepted it
    std::deque<Json::Value> backlog;  // packets NextNamed passed over
    ~Link();
    // The next request of the node, skipping nothing; null when none came.
    Json::Value NextRequest(uint64_t wait_ms = JSON::Testing::EventQueue::kWaitMs);
    // The node's next packet named `cmd`, in the order the node sent them;
    // null when none came in time. Packets of other names are kept for
    // later calls.
    Json::Value NextNamed(const std::string& cmd);
    // Whether a packet named `cmd` has come and not been taken yet.
    bool Received(const std::string& cmd);
    // Waits for the node to close the link; false when it stayed up.
    bool WaitClosed(uint64_t wait_ms = JSON::Testing::EventQueue::kWaitMs);
    void Send(const Json::Value& packet);
  };

  // `host_name` goes into the server certificate's subject alternative name.
  MasterPeer(Net::Testing::TestCA& authority, const std::string& host_name = "master.test");

  bool ok() const { return listener_.ok(); }
  int port(size_t listener) const { return listener_.port(listener); }
  // Stops listening on one of the two ports: connections there are refused.
  void ClosePort(size_t listener) { listener_.ClosePort(listener); }
  // Both listeners as the session's endpoints, in order.
  Net::TCPConnector::Endpoints Endpoints() const { return listener_.Endpoints(); }
  // The next node that connected and finished TLS; empty when none did in
  // time.
  std::shared_ptr<Link> Accept(uint64_t wait_ms = JSON::Testing::EventQueue::kWaitMs);

 private:
  MasterListener listener_;
};

}  // namespace tarvo::SessionTesting
