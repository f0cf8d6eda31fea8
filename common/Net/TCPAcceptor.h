#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tarvo::Net {

// Listens on one host and port and hands every accepted TCP connection, as
// a socket handle and the peer's "[address]:port" text, to its owner. It
// does no TLS: the callback runs the handshake on the socket.
//
// The listener may face the Internet, so a connection must be set up in
// time (SetupLimits): a callback still running after the deadline has its
// socket shut down, which fails a pending handshake, and beyond a number of
// callbacks running at once, new connections are closed at once. A smaller
// number per source address keeps one silent address from taking every
// place; with a first-bytes deadline, a connection that has sent nothing yet
// is closed to make room instead of the new one, and with a give-way time,
// so is one that has been in set-up for longer than an honest peer needs.
class TCPAcceptor {
 public:
  // (socket handle, peer text), on a thread of the connection's own. The
  // callback owns the socket and must close it; it runs on many threads at
  // once and may call Terminate.
  using Callback = std::function<void(int socket, const std::string& peer)>;

  struct SetupLimits {
    int deadline_ms = 30000;
    int max_in_setup = 32;
    int max_in_setup_per_address = 4;
    // When not 0: a connection that sends no byte within this time is closed
    // before the callback, and while it has sent nothing it is the first to
    // give up its place to a new connection when the places are full.
    int first_bytes_ms = 0;
    // When not negative: once the places are full, the oldest connection
    // that has been in set-up at least this long gives up its place to the
    // new one (after any silent one). A peer that stalls its set-up part-way
    // then holds a place only until someone else needs it, while a younger
    // set-up keeps its place, so that closing one does not start a chain
    // that reaches the newest. A full listener first takes the place, of any
    // age, from the address holding the most, when that is at least two
    // more than the new one's address holds.
    int give_way_after_ms = -1;
  };

  static std::shared_ptr<TCPAcceptor> Create();
  static std::shared_ptr<TCPAcceptor> Create(SetupLimits limits);

  TCPAcceptor() = default;
  TCPAcceptor(const TCPAcceptor&) = delete;
  TCPAcceptor& operator=(const TCPAcceptor&) = delete;
  // Terminates.
  virtual ~TCPAcceptor() = default;

  // Listens on `host`:`port` (IPv6 when the host holds a colon) with the
  // thread "accept:" + host + ":" + port. A listening acceptor stops its old
  // listener first. False, logged, when it could not listen.
  virtual bool Launch(Callback callback, const std::string& port, const std::string& host, bool reuse_address) = 0;
  // Stops listening and waits for the accept thread; connections already
  // handed over are not touched. Any time, any number of times.
  virtual void Terminate() = 0;
  // The port the listener is bound to (the one the system chose for port
  // "0"); 0 when not listening.
  virtual int GetLocalPort() = 0;
};

}  // namespace tarvo::Net
