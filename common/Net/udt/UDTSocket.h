#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Net/Socket.h"
#include "common/Net/udt/UDTPeerWatch.h"

namespace tarvo::Net {

// A connected UDT stream as a Socket (kind 2). The library itself allows one
// blocking receive, one blocking send and a close from a third thread at
// once, so the socket adds little but the handle's life (-1 until it is set,
// the library's handle while it is open, 0 once closed) and the watch on its
// peer (UDTPeerWatch).
class UDTSocket : public IO::Socket {
 public:
  static constexpr int64_t kUnset = -1;
  static constexpr int64_t kClosed = 0;
  // How long a peer may stay silent while what we sent waits for its
  // acknowledgement: the library's own bound for a dead peer (16 expiries
  // of its one-second retransmission time-out).
  static constexpr uint64_t kPeerSilenceLimitMs = 16000;

  UDTSocket() = default;
  // Closes the UDT socket if it is still open.
  ~UDTSocket() override;

  // 0 for a request of 0 bytes; otherwise a blocking receive of up to
  // `length` bytes. Failures return -1 with the library's error code; a
  // peer that went silent (UDTPeerWatch) fails it with
  // CUDTException::ECONNLOST, as a link the library found broken would.
  int Read(void* buffer, size_t length, int& error) override;
  // A blocking send; failures return -1 with the library's error code.
  int Write(const void* data, size_t length, int& error) override;
  // True until Close, the initial unset handle included.
  bool IsOpen() override;
  // Marks the socket closed, then closes the UDT socket, which fails a Read
  // or Write blocked in it. Any thread; a second call does nothing.
  void Close() override;
  int GetKind() override;

  // True while the library holds written bytes that the peer has not
  // acknowledged yet; false once it has them all, and on a socket that is
  // not open or not connected.
  bool AwaitsAcknowledgement();

  // Hands the library's socket to this object, which closes it from now on.
  void SetHandle(int64_t handle);

 private:
  std::atomic<int64_t> handle_{kUnset};
  UDTPeerWatch peer_watch_{kPeerSilenceLimitMs};  // the reader's alone
};

// A socket named `name` that owns the library's socket `handle` from now on.
std::shared_ptr<UDTSocket> MakeUDTSocket(const std::string& name, int64_t handle);

}  // namespace tarvo::Net
