/*
 * Tampers with the UDT data datagrams that a relay hands over one at a time. Each goes through
 * fixed steps: record, rewrite, hold, forge. The setters only store what later datagrams are to
 * meet, under the same lock the relay's callback takes.
 */
#include "tests/links/PathAttack.h"

#include <algorithm>
#include <string>

#include "common/PeerLink/PeerLinkWire.h"
#include "tolmusb/win/transport/PacketFormat.h"

namespace tarvo::Testing {
namespace {

using Net::Testing::kUDTHeaderBytes;

// The type of the packet a data datagram's stream bytes begin with; 0 (the
// UDT set-up's zero blocks) when there is none.
uint32_t PacketType(const Bytes& datagram) {
  // The length check keeps the read of the type word inside a short datagram.
  if (!Net::Testing::IsUDTData(datagram) || datagram.size() < kUDTHeaderBytes + PeerLink::kHeaderSize) return 0;
  return USB::Packet::ReadU32(datagram.data() + kUDTHeaderBytes) & USB::Packet::kTypeMask;
}

}  // namespace

Net::Testing::UDTRelay::Tamper PathAttack::TamperFor(Net::Testing::UDTRelay& relay) {
  return [this, &relay](Way way, Bytes& datagram) { return See(relay, way, datagram); };
}

void PathAttack::RewriteHandshakes(Way way, std::function<void(Bytes&)> rewrite) {
  std::lock_guard hold(lock_);
  rewrite_way_ = way;
  rewrite_ = std::move(rewrite);
}

void PathAttack::Hold(Way way) {
  std::lock_guard hold(lock_);
  held_way_ = way;
}

void PathAttack::Release() {
  std::lock_guard hold(lock_);
  held_way_.reset();
}

size_t PathAttack::held() {
  std::lock_guard hold(lock_);
  return held_;
}

void PathAttack::Forge(Way way, Bytes forged, bool apart) {
  std::lock_guard hold(lock_);
  forge_way_ = way;
  forgery_ = std::move(forged);
  apart_ = apart;
  // Arms one forgery; another call arms the next.
  forged_ = false;
}

bool PathAttack::forged() {
  std::lock_guard hold(lock_);
  return forged_;
}

Bytes PathAttack::Recorded(Way way, uint32_t type, std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  // The map is checked before waiting, so a packet recorded earlier returns at once.
  const bool came = recorded_one_.wait_for(hold, timeout, [&] { return recorded_.count({way, type}) != 0; });
  return came ? recorded_.at({way, type}) : Bytes{};
}

bool PathAttack::See(Net::Testing::UDTRelay& relay, Way way, Bytes& datagram) {
  if (!Net::Testing::IsUDTData(datagram)) return true;
  std::lock_guard hold(lock_);
  const uint32_t type = PacketType(datagram);
  // Recorded ahead of the rewrite and the hold, so the copy is the datagram as its sender made it,
  // UDT header included; later ones of that type don't replace it.
  if (type != 0 && recorded_.emplace(std::make_pair(way, type), datagram).second) recorded_one_.notify_all();
  if (type == PeerLink::kHandshakePacket && rewrite_way_ == way) {
    Bytes stream(datagram.begin() + kUDTHeaderBytes, datagram.end());
    rewrite_(stream);
    // Only the stream bytes are replaced, at whatever length; the datagram keeps its own UDT
    // header.
    datagram.resize(kUDTHeaderBytes);
    datagram.insert(datagram.end(), stream.begin(), stream.end());
  }
  if (held_way_ == way) {
    ++held_;
    return false;
  }
  // A held way returned above, so its forgery waits for Release. It also waits for a datagram that
  // begins a packet.
  if (forge_way_ == way && !forged_ && type != 0) {
    forged_ = true;
    if (apart_) {
      relay.Send(way, forgery_);
    } else {
      datagram.insert(datagram.begin() + kUDTHeaderBytes, forgery_.begin(), forgery_.end());
    }
  }
  return true;
}

bool BlankHandshakeMember(Bytes& stream_bytes, const std::string& name) {
  std::string text(stream_bytes.begin(), stream_bytes.end());
  const std::string key = "\"" + name + "\":\"";
  size_t begin = text.find(key);
  if (begin == std::string::npos) return false;
  // The value ends at the next quote, so it must hold no escaped one.
  size_t end = text.find('"', begin + key.size());
  if (end == std::string::npos) return false;
  ++end;
  // With the comma after it, or else the one before it.
  if (end < text.size() && text[end] == ',') {
    ++end;
  } else if (begin > 0 && text[begin - 1] == ',') {
    --begin;
  }
  // In {"a":"1","mac":"x"}, blanking mac finds 9 to 18, takes in the comma at 8 and fills ten
  // bytes.
  std::fill(stream_bytes.begin() + static_cast<std::ptrdiff_t>(begin),
            stream_bytes.begin() + static_cast<std::ptrdiff_t>(end), ' ');
  return true;
}

}  // namespace tarvo::Testing
