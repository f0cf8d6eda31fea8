/*
 * Turns packet headers, text packets and relay records into bytes and back. PutLittle and
 * GetLittle fix the byte order, so the layout does not depend on the host. The decoders take a
 * bare pointer and check no length: the caller must have a full header or record in hand.
 */
#include "common/PeerLink/PeerLinkWire.h"

#include <algorithm>
#include <cstring>

namespace tarvo::PeerLink {
namespace {

template <typename Number>
void PutLittle(Number value, uint8_t* out) {
  // Shifting the unsigned form keeps negative ids well defined; 258 as a uint32_t becomes the
  // bytes 2, 1, 0, 0.
  const auto bits = static_cast<std::make_unsigned_t<Number>>(value);
  for (size_t i = 0; i < sizeof(Number); ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

template <typename Number>
Number GetLittle(const uint8_t* data) {
  std::make_unsigned_t<Number> bits = 0;
  for (size_t i = 0; i < sizeof(Number); ++i) bits |= static_cast<decltype(bits)>(data[i]) << (8 * i);
  return static_cast<Number>(bits);
}

constexpr size_t kRelayPeerTextSize = kRelayRecordSize - 4;

}  // namespace

void EncodeHeader(const Header& header, uint8_t* out) {
  PutLittle(header.type, out);
  PutLittle(header.size, out + 4);
}

Header DecodeHeader(const uint8_t* data) { return {GetLittle<uint32_t>(data), GetLittle<uint32_t>(data + 4)}; }

std::vector<uint8_t> MakePacket(uint32_t type, const std::string& text) {
  // The closing zero is counted in the header's size: a text of 10 characters makes a packet of 19
  // bytes that announces 11.
  std::vector<uint8_t> packet(kHeaderSize + text.size() + 1, 0);
  EncodeHeader({type, static_cast<uint32_t>(text.size() + 1)}, packet.data());
  std::copy(text.begin(), text.end(), packet.begin() + kHeaderSize);
  return packet;
}

std::vector<uint8_t> EncodeRelayRequest(const RelayRequest& request) {
  std::vector<uint8_t> record(kRelayRecordSize, 0);
  // Bytes 4 to 7 stay zero from the initialisation, and IsRelayRequest checks for that.
  PutLittle<uint32_t>(1, record.data());
  PutLittle(request.own_node, record.data() + 8);
  PutLittle(request.peer_node, record.data() + 16);
  PutLittle(request.link_id, record.data() + 24);
  return record;
}

RelayRequest DecodeRelayRequest(const uint8_t* data) {
  return {GetLittle<int64_t>(data + 8), GetLittle<int64_t>(data + 16), GetLittle<int64_t>(data + 24)};
}

bool IsRelayRequest(const uint8_t* data) { return GetLittle<uint32_t>(data) == 1 && GetLittle<uint32_t>(data + 4) == 0; }

RelayReply DecodeRelayReply(const uint8_t* data) {
  RelayReply reply;
  reply.status = GetLittle<uint16_t>(data);
  reply.master = GetLittle<uint16_t>(data + 2);
  const char* text = reinterpret_cast<const char*>(data + 4);
  // A name that fills all 28 bytes has no closing zero, so the search is bounded.
  reply.peer.assign(text, strnlen(text, kRelayPeerTextSize));
  return reply;
}

std::vector<uint8_t> EncodeRelayReply(const RelayReply& reply) {
  std::vector<uint8_t> record(kRelayRecordSize, 0);
  PutLittle(reply.status, record.data());
  PutLittle(reply.master, record.data() + 2);
  // A longer name is cut to 28 bytes without notice.
  std::memcpy(record.data() + 4, reply.peer.data(), std::min(reply.peer.size(), kRelayPeerTextSize));
  return record;
}

}  // namespace tarvo::PeerLink
