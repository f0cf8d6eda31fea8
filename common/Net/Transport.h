#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Net/Socket.h"

namespace tarvo::IO {

// Turns one blocking Socket into queued, ordered operations. Writes run on
// the transport's send loop ("send:" + name) and every read on its receive
// loop ("recv:" + name), so reads and writes proceed side by side and callers
// never wait on the network (except in the synchronous Send, which writes on
// its caller's thread when no other write is queued or running).
//
// Any thread may call any method. An asynchronous operation returns true when
// it was queued; a queued operation calls its completion exactly once, on its
// loop, and keeps the transport alive until then. A refused one (false) never
// calls it. Writes (synchronous and asynchronous together) run in the order
// they were asked for, and so do reads.
class Transport {
 public:
  // (bytes written, error number); on failure the bytes written before it.
  using SendCompletion = std::function<void(size_t count, int error)>;
  // (data, count, error number). `data` points into the transport's receive
  // buffer and is valid only during the call: copy what you keep. A
  // completion may ask for the next read; it queues behind those waiting.
  using RecvCompletion = std::function<void(const uint8_t* data, size_t count, int error)>;

  // The most a delimiter read collects before it gives up with error 32.
  static constexpr size_t kDelimitedReadLimit = 0x100000;
  // The most bytes of asynchronous writes that may wait: one more that
  // would pass it is refused and the transport terminated (a peer that
  // reads nothing). Synchronous writes wait for their turn instead.
  static constexpr size_t kMaxQueuedSendBytes = 64u << 20;

  // A running transport over `socket`, whose name must already be set.
  static std::shared_ptr<Transport> Create(std::shared_ptr<Socket> socket);

  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  // Terminates the transport.
  virtual ~Transport() = default;

  // Closes the socket, which fails a read or write blocked in it, then stops
  // both loops after the operations already queued have run (and failed).
  // From outside the transport's loops it returns only after that; on one of
  // them it waits for neither loop (each stops on its own thread once what
  // was queued before has run). Later operations are refused.
  virtual void Terminate() = 0;
  virtual std::string GetName() = 0;
  virtual int GetKind() = 0;
  virtual bool IsOpen() = 0;
  // The socket's totals of payload bytes read and written.
  virtual void GetTraffic(uint64_t& bytes_in, uint64_t& bytes_out) = 0;
  // 1 for the side that accepted the connection, 2 for the side that opened
  // it, 0 when nobody said; kept for the owner, unused by the transport.
  virtual void SetMode(int mode) = 0;
  virtual int GetMode() = 0;

  // Writes a copy of `data`; the caller's buffer is free on return. False
  // also past kMaxQueuedSendBytes, which terminates the transport.
  virtual bool Send(const void* data, size_t length, SendCompletion completion) = 0;
  // Blocks until the send loop has written `data` (or failed); returns the
  // count written, or -1 when the transport refused or dropped the write.
  // `error` receives the write's error number. Never call it on this
  // transport's own send loop: it would wait for itself.
  virtual int Send(const void* data, size_t length, int* error) = 0;
  virtual int Send(const void* data, size_t length) = 0;
  // Reads at least 1 and at most `length` bytes: what one socket read gives.
  virtual bool Recv(size_t length, RecvCompletion completion) = 0;
  // Reads exactly `length` bytes; short of that, the bytes that came and the
  // socket's error number (32 when the socket gave none).
  virtual bool RecvExact(size_t length, RecvCompletion completion) = 0;
  // Reads up to and including `delimiter`. Failing socket: count 0 and its
  // error; no delimiter within kDelimitedReadLimit bytes: that count and 32.
  virtual bool RecvUntil(uint8_t delimiter, RecvCompletion completion) = 0;
  // As RecvUntil, with a text as the delimiter (empty: one byte).
  virtual bool RecvUntilChars(const std::string& delimiter, RecvCompletion completion) = 0;
};

}  // namespace tarvo::IO
