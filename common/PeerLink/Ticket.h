#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarvo {
namespace IO {
class Transport;
}

// One channel or device connection the account server announced, and the
// handshake that names it on the wire. Both nodes keep a ticket; each checks
// the peer's handshake against its own before the link is handed on.
namespace PeerLink {

struct Ticket {
  bool is_channel = false;
  std::string id;
  std::string peer_node_id;
  // As announced, hexadecimal.
  std::string serial_text;
  // The serial in canonical form (upper-case hexadecimal of whole bytes,
  // as OpenSSL writes a number); none when the text is missing or not hexadecimal, and then no
  // certificate matches.
  std::optional<std::string> expected_serial;
  std::string phase;
  Json::Value request;
  std::shared_ptr<IO::Transport> transport;
};

// The serial text in canonical form, none when it is not a hexadecimal
// number.
std::optional<std::string> CanonicalSerial(const std::string& text);

// The ticket of a channel command ("peer_nid", "peer_crt", "phase").
Ticket MakeChannelTicket(const std::string& id, const Json::Value& message);
// The ticket of a connection command, its peer being the one of
// "nid_client" and "nid_server" that is not `own_node_id`; none when this
// node is neither.
std::optional<Ticket> MakeConnectionTicket(const std::string& id, const Json::Value& message,
                                           const std::string& own_node_id);

// A member as text: strings as they are, numbers in decimal, else empty.
std::string MemberText(const Json::Value& object, const char* key);

// This node's handshake for the ticket, a connection's carrying the members
// of `offers`; null when a connection ticket's request is not an object.
// Where the node makes offers and the connection has a key, the handshake
// also carries "mac", which binds the offers to the key (see
// HandshakeAuthentic).
Json::Value BuildHandshake(const Ticket& ticket, const std::string& own_node_id, const Json::Value& offers);

// Whether a received connection handshake that matches its ticket comes
// from a holder of the connection's key. Over UDP nothing else says who
// sent it, and an offer travels in the clear, so a node that makes offers
// and has a key refuses a handshake that announces anything (an offer or a
// "mac") without a right "mac", or whose "nid" is not the ticket's peer. A
// handshake that announces nothing is an older peer's, which keeps the
// form without offers. True for channels, for a node without offers and for
// a connection without a key.
bool HandshakeAuthentic(const Ticket& ticket, const Json::Value& handshake, const Json::Value& offers);

// The JSON object of a handshake packet's body: the text ends at its
// closing 0 byte, or with the body when it has none. False when it is no
// JSON object.
bool ReadHandshakeText(const uint8_t* body, size_t size, Json::Value& handshake);

// The id a received handshake names ("chid" for a channel, "cid" for a
// connection); false unless exactly one of them is set.
bool ReadHandshakeId(const Json::Value& handshake, std::string& id, bool& is_channel);

// Whether a received handshake agrees with the ticket it names.
bool HandshakeMatches(const Ticket& ticket, const Json::Value& handshake);

// Sets in `parameters` each member of `offers` that `handshake` offered
// with the same value, and takes out the others: what the parameters say
// of them comes from the two handshakes alone, never from the account
// server's command.
void AgreeOffers(const Json::Value& offers, const Json::Value& handshake, Json::Value& parameters);

}  // namespace PeerLink
}  // namespace tarvo
