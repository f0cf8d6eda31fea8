#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/JSON/Connection.h"
#include "common/JSON/testing/EventQueue.h"

namespace tarvo::control::Testing {

// The service's side of the control link, played by a test: a loopback
// listener whose connections run anonymous TLS and the framed connection
// "Control"; what the client sends lands in `received`.
class ScriptedService {
 public:
  // Listens on loopback port `port` of the calling thread's network (0: a
  // free one); port() is 0 when that port could not be had.
  explicit ScriptedService(uint16_t port = 0);
  ~ScriptedService();

  int port() const { return port_; }
  // Accepts the next connection on a thread of its own (the client's
  // connection attempt blocks until the handshake is done); one that does
  // not come within 20 s is given up.
  void AcceptInBackground();
  // Waits for the accepted connection; false when none came.
  bool Accepted();
  // The next message the client sent whose "cmd" is `cmd` (others are
  // skipped); null when none came in time.
  Json::Value Expect(const std::string& cmd);
  void Send(const Json::Value& message);
  // Raw bytes on the TLS stream, outside the framing.
  void SendRaw(const std::string& bytes);
  // Ends the current connection from the service's side.
  void Drop();

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::shared_ptr<IO::Transport> transport_;
  std::shared_ptr<JSON::Connection> connection_;
  std::unique_ptr<JSON::Testing::EventQueue> received_;
};

}  // namespace tarvo::control::Testing
