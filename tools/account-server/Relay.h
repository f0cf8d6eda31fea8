#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvo::AccountServer {

// The relay ("redirector") on "relay_port": a plain TCP listener that pairs
// the two ends of one announced link after the relay exchange of 32-byte
// records, then carries bytes between them until both sides are done.
//
// Nothing unannounced is carried. The orchestration announces each relayed
// link with its two nodes (Expect); a request for any other link, for the
// same link with other nodes, for a side already taken, or one that comes
// after the announcement expired gets status 1 and is closed. Each side
// gets `pair_deadline_ms` from the announcement to arrive, and at most
// `per_node` links announced and not yet closed may involve one node.
// Buffers are fixed per relayed link (`buffer_bytes` each way): a side that
// does not read slows the other, nothing grows.
//
// One thread of its own runs every socket; the methods may be called from
// any thread.
class Relay {
 public:
  struct Limits {
    uint64_t pair_deadline_ms = 30000;     // from the announcement to both sides paired
    uint64_t request_deadline_ms = 10000;  // from a connection to its 32-byte request
    size_t per_node = 64;                  // links announced and not yet closed, per node
    size_t buffer_bytes = 16 << 10;        // one way of one relayed link
    size_t max_unpaired = 1024;            // connections that have not been paired yet
  };
  // Events as the server keeps them: {"type": "relay", "st": "paired",
  // "refused", "expired" or "closed", "link", "nid", ...}. Called on the
  // relay's thread.
  using EventHandler = std::function<void(Json::Value event)>;

  static std::shared_ptr<Relay> Create(const Limits& limits, EventHandler on_event);
  virtual ~Relay() = default;

  // Listens on `bind`:`port` (0 picks one); false, with `error`, when it
  // cannot.
  virtual bool Start(const std::string& bind, int port, std::string& error) = 0;
  // Closes every socket; any number of times.
  virtual void Stop() = 0;
  virtual int port() const = 0;

  // Announces link `link_id` between nodes `first` and `second`; false when
  // the link is announced already or either node is at its bound.
  virtual bool Expect(int64_t link_id, int64_t first, int64_t second) = 0;
  // Withdraws the link: ends waiting for it are refused, a relayed link is
  // closed.
  virtual void Forget(int64_t link_id) = 0;
  // Relayed links carrying bytes now.
  virtual size_t Relaying() const = 0;
};

}  // namespace tarvo::AccountServer
