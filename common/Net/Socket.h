#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::IO {

// A connected, blocking byte stream that a Transport drives: the transport's
// receive loop calls Read while its send loop calls Write, and Close may come
// from a third thread at any moment. Kinds: a TLS socket (kind 1) or a socket
// of the UDP-based reliable transport (kind 2), each in its own file.
//
// Error numbers are C run-time errno values (platform/crt/Errno.h): 32 for a
// read that ended before its goal, 108 when the peer closed the stream, 128
// when there is no connection object; otherwise the library's own code.
class Socket {
 public:
  enum Kind : int {
    kTLS = 1,
    kUDT = 2,
  };

  Socket() = default;
  virtual ~Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Blocks until at least one byte is there; copies at most `length` bytes
  // and returns the count (> 0), added to `bytes_read`. Returns 0 or less
  // with a non-zero `error` when the stream failed or the peer closed it. A
  // request for 0 bytes may return 0 and leave `error` alone.
  virtual int Read(void* buffer, size_t length, int& error) = 0;
  // Blocks until some bytes are taken; returns the count (> 0), added to
  // `bytes_written`, or 0 or less with a non-zero `error`.
  virtual int Write(const void* data, size_t length, int& error) = 0;
  // True while the connection can still carry bytes.
  virtual bool IsOpen() = 0;
  // Ends the connection; a Read or Write blocked on another thread returns
  // with a failure. Any thread; a second call does nothing.
  virtual void Close() = 0;
  virtual int GetKind() = 0;

  // Totals of payload bytes, read by other threads for traffic reports.
  std::atomic<uint64_t> bytes_read{0};
  std::atomic<uint64_t> bytes_written{0};
  // Names the connection in thread names and log lines. Set by the socket's
  // factory before the socket is shared; never changed afterwards.
  std::string name;
};

}  // namespace tarvo::IO
