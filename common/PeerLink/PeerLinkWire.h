#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bytes two nodes exchange on a link before it is handed on: the 8-byte
// packet header, the handshake packet and the relay's fixed records.
namespace tarvo::PeerLink {

enum PacketType : uint32_t {
  kEmptyPacket = 0,
  kHandshakePacket = 1,
  kChatPacket = 8,
};

constexpr size_t kHeaderSize = 8;
// A handshake is a few hundred bytes; a header announcing more than this is
// refused before anything is read, so a peer cannot make us buffer at will.
constexpr uint32_t kMaxHandshakeBody = 4096;

struct Header {
  uint32_t type = 0;
  uint32_t size = 0;
};

void EncodeHeader(const Header& header, uint8_t* out);
Header DecodeHeader(const uint8_t* data);

// Header, the text and its closing 0 byte, as one buffer.
std::vector<uint8_t> MakePacket(uint32_t type, const std::string& text);

constexpr size_t kRelayRecordSize = 32;

struct RelayRequest {
  int64_t own_node = 0;
  int64_t peer_node = 0;
  int64_t link_id = 0;
};
std::vector<uint8_t> EncodeRelayRequest(const RelayRequest& request);

struct RelayReply {
  uint16_t status = 0;
  uint16_t master = 0;
  std::string peer;
};
RelayReply DecodeRelayReply(const uint8_t* data);
std::vector<uint8_t> EncodeRelayReply(const RelayReply& reply);
// Reads a request as the relay does.
RelayRequest DecodeRelayRequest(const uint8_t* data);
// Whether the record starts as a request does (u32 1, u32 0): anything else
// is not a node speaking the exchange.
bool IsRelayRequest(const uint8_t* data);

}  // namespace tarvo::PeerLink
