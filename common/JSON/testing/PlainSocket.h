#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/Net/Socket.h"

namespace tarvo::JSON::Testing {

// A plain TCP connection as a Socket, so that a test can put the real
// transport and connection in front of a peer that speaks no TLS (the
// independent CBOR decoder). Tests only: the product has no plain socket.
class PlainSocket : public IO::Socket {
 public:
  // Takes ownership of the connected `handle`.
  explicit PlainSocket(int handle);
  ~PlainSocket() override;

  int Read(void* buffer, size_t length, int& error) override;
  int Write(const void* data, size_t length, int& error) override;
  bool IsOpen() override;
  // Shuts the connection down both ways, which wakes a blocked Read.
  void Close() override;
  int GetKind() override { return kTLS; }

 private:
  int handle_;
  std::atomic<bool> open_{true};
};

// A blocking connection to 127.0.0.1:`port` as a named socket; empty when
// the connection failed.
std::shared_ptr<IO::Socket> ConnectPlain(int port, const std::string& name);

}  // namespace tarvo::JSON::Testing
