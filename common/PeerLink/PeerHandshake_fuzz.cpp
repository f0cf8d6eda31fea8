// The start of a link between nodes: the account server's command that
// announces it (a ticket; the input up to its first zero byte, as JSON text)
// and what the peer then sends (the rest): a handshake packet, checked
// against the ticket as an incoming link checks it, or a relay's reply
// record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/JSON/Helpers.h"
#include "common/PeerLink/PeerLinkWire.h"
#include "common/PeerLink/Ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace link = tarvo::PeerLink;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  if (split == std::string::npos) return 0;
  Json::Value command;
  if (!tarvo::JSON::Parse(input.substr(0, split), command)) return 0;
  const std::optional<link::Ticket> ticket = link::MemberText(command, "chid").empty()
                                                 ? link::MakeConnectionTicket("c1", command, "7")
                                                 : link::MakeChannelTicket("c1", command);
  if (ticket) link::BuildHandshake(*ticket, "7", Json::Value());

  const uint8_t* peer = data + split + 1;
  const size_t sent = size - split - 1;
  if (sent >= link::kRelayRecordSize) link::DecodeRelayReply(peer);
  if (sent < link::kHeaderSize || !link::IsHandshakeHeader(link::DecodeHeader(peer))) return 0;
  const size_t body = link::DecodeHeader(peer).size;
  if (sent - link::kHeaderSize < body) return 0;
  Json::Value handshake;
  if (!link::ReadHandshakeText(peer + link::kHeaderSize, body, handshake)) return 0;
  std::string id;
  bool is_channel = false;
  if (link::ReadHandshakeId(handshake, id, is_channel) && ticket) link::HandshakeMatches(*ticket, handshake);
  return 0;
}
