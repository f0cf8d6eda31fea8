#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>

#include "common/Session/DeviceConnector.h"

namespace tarvo::PeerLink {

struct ConnectorLimits {
  // Where the listener starts when Launch is given port 0.
  uint16_t default_port = 5000;
  // The TLS handshake of every link, incoming or outgoing.
  int tls_deadline_ms = 15000;
  // From a link being up to its handshake being checked. A peer sends its
  // handshake as soon as TLS is up; one that never names its ticket would
  // otherwise hold the link and its threads.
  int handshake_deadline_ms = 5000;
  // Accepted links waiting for their handshake, in all and from one source
  // address; past either bound the oldest such link is closed.
  int max_waiting_links = 32;
  int max_waiting_links_per_address = 8;
  // From a connection being accepted to its first byte: a connection that
  // sends nothing gives up its TLS set-up place then, or sooner when the
  // places are full.
  int first_bytes_deadline_ms = 3000;
  // Once the TLS set-up places (of the listener, or of one source address)
  // are full, a connection that has been in TLS set-up this long gives up
  // its place to a new one: a peer's TLS handshake takes a few round trips,
  // and a stranger on the peer's own address (a NAT, the same host) must not
  // keep it out with partial TLS hellos held until the TLS deadline.
  int setup_give_way_ms = 1000;
  // The relay exchange, and the wait for the TLS server's 8 bytes after it.
  int relay_deadline_ms = 15000;
  // Members every device connection's handshake adds, each a form the node
  // can speak. Where the peer's handshake carries the same member with the
  // same value, the connection's parameters carry it too; elsewhere they
  // never do.
  Json::Value connection_offers = Json::Value(Json::objectValue);
};

// The device connector of a session.
std::shared_ptr<Session::DeviceConnector> CreateDeviceConnector(ConnectorLimits limits = {});

}  // namespace tarvo::PeerLink
