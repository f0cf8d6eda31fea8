#pragma once

#include <json/value.h>

#include <array>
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
//
// Link ids are no secret, so a link may be announced with a one-time secret
// per side, which the server gives that side's node alone: that node sends
// it right after its request, and only a connection that showed it takes
// the side; a wrong one is refused. Connections that have not taken a side
// yet are bounded in all and per source address, and must do so within
// `request_deadline_ms`; when a bound is reached, the oldest such
// connection is closed to make room, so that no source can keep a node
// from its side.
// Buffers are fixed per relayed link (`buffer_bytes` each way): a side that
// does not read slows the other, nothing grows.
//
// One thread of its own runs every socket; the methods may be called from
// any thread.
class Relay {
 public:
  struct Limits {
    uint64_t pair_deadline_ms = 30000;     // from the announcement to both sides paired
    uint64_t request_deadline_ms = 5000;   // from a connection to its request (and secret)
    size_t per_node = 64;                  // links announced and not yet closed, per node
    size_t buffer_bytes = 16 << 10;        // one way of one relayed link
    size_t max_unpaired = 1024;            // connections that have not been paired yet
    size_t untaken_per_address = 16;       // connections from one address that have not taken a side
  };
  // One secret per side, in the order of Expect's nodes: kRelayRecordSize
  // bytes each, or empty for a side that shows none.
  using Secrets = std::array<std::string, 2>;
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
  // the link is announced already, either node is at its bound or a secret
  // is neither empty nor of the record's size.
  virtual bool Expect(int64_t link_id, int64_t first, int64_t second, const Secrets& secrets = {}) = 0;
  // Withdraws the link: ends waiting for it are refused, a relayed link is
  // closed.
  virtual void Forget(int64_t link_id) = 0;
  // Relayed links carrying bytes now.
  virtual size_t Relaying() const = 0;
};

}  // namespace tarvo::AccountServer
