#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Net/Transport.h"
#include "common/Net/udt/UDTConnect.h"
#include "common/Net/udt/UDTTransport.h"

// Test helpers: UDP sockets on loopback standing in for the two ends of a
// punched hole, and UDT transports made over them by the real set-up.
namespace tarvo::Net::Testing {

// A UDP socket bound to `address` (in 127.0.0.0/8, or an address of a
// network namespace the test made) on a free port. The handle is -1 when
// that failed. Closes the handle with the object unless Release was called.
class LoopbackUdp {
 public:
  explicit LoopbackUdp(const char* address = "127.0.0.1");
  ~LoopbackUdp();
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  int handle() const { return handle_; }
  const UDTEndpoint& endpoint() const { return endpoint_; }
  // The transport took the socket over: the object no longer closes it.
  void Release() { handle_ = -1; }

 private:
  int handle_ = -1;
  UDTEndpoint endpoint_;
};

struct UDTHandlePair {
  UDTHandle master = kNoUDTSocket;
  UDTHandle slave = kNoUDTSocket;
};

// Connects raw UDT sockets, without handshake or transport: `master`
// connects to `slave`, which accepts. The caller closes both handles.
UDTHandlePair ConnectUDTPair(const LoopbackUdp& master, const LoopbackUdp& slave);

struct UDTTransportPair {
  // Set up on `first` towards `second`, and the other way round.
  std::shared_ptr<IO::Transport> first;
  std::shared_ptr<IO::Transport> second;
};

// Runs the set-up on both sockets at once, as two nodes would, and releases
// each socket whose transport was made. Either side is empty on failure.
UDTTransportPair MakeUDTTransportPair(LoopbackUdp& first, LoopbackUdp& second,
                                      const UDTTransportLimits& limits = UDTTransportLimits{});

// Reads the first real block: skips the all-zero blocks that the other
// end's handshake may have left and returns the first other block, or an
// empty text when the stream failed or none came within `wait_ms`.
std::string ReadFirstBlockAfterHandshake(IO::Transport& transport, uint64_t wait_ms);

}  // namespace tarvo::Net::Testing
