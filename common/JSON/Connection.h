#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Only named by reference here: its header costs every includer seconds.
namespace boost::system {
class error_code;
}

namespace tarvo::Core {
struct WorkLoop;
}
namespace tarvo::IO {
class Transport;
}

namespace tarvo::JSON {

// Carries JSON messages between two programs over one connected byte
// transport: the desktop client's link to the service ("Daemon"), the
// service's side of it ("Control") and the service's link to the account
// server ("Master").
//
// On the wire each message is one frame: N as a 32-bit little-endian length,
// then N bytes: a type byte (3 CBOR, 4 zlib-compressed CBOR, anything else
// JSON text) and the body. N = 0 is a keep-alive frame. Bodies above 2048
// bytes go out compressed.
//
// Requests and answers are matched by the member "tag". An answer carries
// "err": "OK" in any case is success, "ACK" (exact) an acknowledgement that a
// final answer follows, any other text an error. Every message sent or
// received is logged at Info level with its secrets masked.
//
// Every call of the owner's handlers is posted to the owner's work loop (made
// on the producing thread when there is none). Send, SendRequest and Respond
// block until the frame is written (on the calling thread when no other write
// is waiting, else by the transport's send loop), unless the link's
// PeerBounds queue its frames: never call them on that send loop. A frame
// whose length, inflated size, nesting or item count is over its bound fails
// the link (error 115); a body that is malformed or not a JSON object is
// dropped with a log line.
class Connection {
 public:
  // (command, tag, packet) of a message that answers no stored request.
  using RequestHandler = std::function<void(const std::string& cmd, const std::string& tag, const Json::Value& packet)>;
  // The link failed: a transport error number, 138 for a missing pong, 115
  // for a frame over its bounds, 119 for a peer past its PeerBounds: the
  // run time's numbers (platform::crt), whose texts message() gives. May
  // come more than once.
  using FailureHandler = std::function<void(const boost::system::error_code& error)>;
  // The "ACK" packet, or the final answer whose "err" is "OK".
  using PacketHandler = std::function<void(const Json::Value& packet)>;
  // The "err" text of a failed answer and the answer; "transport is dead" and
  // an empty object when the connection shuts down first.
  using ErrorHandler = std::function<void(const std::string& error, const Json::Value& answer)>;

  // An inactive connection over a connected transport; nothing is read or
  // sent before Launch. `name` shows in the logs; requests without a tag get
  // `tag_prefix` followed by a counter that starts at 0.
  static std::shared_ptr<Connection> Create(std::shared_ptr<IO::Transport> transport, const std::string& name,
                                            const std::string& tag_prefix);

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Stores the handlers and the loop (replacing earlier ones) and starts
  // reading frames. False only without a transport; true also when the
  // connection was running already.
  virtual bool Launch(RequestHandler request_handler, FailureHandler failure_handler,
                      std::shared_ptr<Core::WorkLoop> work_loop) = 0;
  // Stops keep-alive, terminates the transport, calls the failure handler of
  // every stored request at once on this thread ("transport is dead") and
  // releases the handlers. The owner must call it: pending reads and
  // keep-alive tasks keep the connection alive otherwise.
  virtual void Close() = 0;
  virtual ~Connection() = default;

  // One frame; true when the transport reported it written (queued, with
  // PeerBounds::queued_bytes). Logs nothing on success.
  virtual bool Send(const Json::Value& packet) = 0;
  // Pings every `seconds` (the first after 1 ms when `immediately`) and fails
  // the link with 138 when no keep-alive frame comes back within three
  // intervals of a ping. 0 or less stops pinging; one of more than 2^32
  // seconds counts as 2^32. Before Launch it only stores the interval.
  virtual void SetPingInterval(int64_t seconds, bool immediately) = 0;
  // What the peer of a link may cost its owner, for a link whose peer may
  // be any program; 0, the default, sets no bound unless said otherwise.
  struct PeerBounds {
    // Stored requests waiting for their answers: once this many wait, the
    // next one is not sent and the link fails (119), rather than hold the
    // handlers of a peer that stopped answering for as long as it lasts.
    size_t unanswered = 0;
    // Bytes written and not yet taken by the peer. With a bound, frames
    // are queued for the transport's send loop instead of written on the
    // caller's thread, so that a peer that stops reading never holds the
    // caller, and Send is true once its frame is queued; a frame that
    // would pass the bound behind others is not sent and the link fails
    // (119).
    size_t queued_bytes = 0;
    // Received bodies handed to the owner and not handled yet: past this
    // much the link stops reading until the owner has caught up (a body
    // larger still is read whole). A peer that floods the owner then waits
    // in its own send buffer, and what other links hand the owner waits
    // behind this much of its at most. 0: 4 MiB, as on every link.
    size_t unhandled_bytes = 0;
  };
  // Before Launch.
  virtual void Bound(const PeerBounds& bounds) = 0;

  // Sends `packet` (which must hold "cmd") as a request; a packet without a
  // tag gets one. With a response handler the request is stored until its
  // answer or Close; without, it is sent and forgotten. Results reach the
  // handlers only, on the owner's loop.
  virtual void SendRequest(const Json::Value& packet, PacketHandler ack_handler, PacketHandler response_handler,
                           ErrorHandler failure_handler) = 0;
  virtual void SendRequest(const Json::Value& packet, PacketHandler response_handler,
                           ErrorHandler failure_handler) = 0;
  // Sends a copy of `payload` with "cmd", "tag" and "err" set, logged as
  // "Responding"; a failed send is not reported.
  virtual void Respond(const std::string& cmd, const std::string& tag, const std::string& err,
                       const Json::Value& payload) = 0;
};

}  // namespace tarvo::JSON
