#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/Net/udt/testing/UDTRelay.h"

namespace tarvo::Testing {

using Bytes = std::vector<uint8_t>;

// What a party on the UDP path between two nodes does to their link, as the
// tampering of a UDTRelay standing there: it records the first packet of
// each type going each way, rewrites the peer link's handshakes, loses the
// data going one way, and forges into the stream going the other way. The
// stream's packets start with the 8-byte header {type word, size} of the
// handshake and of the device transport alike; UDT sends each write of a
// small packet as one datagram, so a datagram's stream bytes begin with a
// packet. The relay's thread calls See; the test's thread the rest.
class PathAttack {
 public:
  using Way = Net::Testing::UDTRelay::Way;

  // The tampering to give the relay, whose Send the forgeries use; the
  // relay must not outlive this object.
  Net::Testing::UDTRelay::Tamper TamperFor(Net::Testing::UDTRelay& relay);

  // Rewrites the stream bytes of each handshake going `way`.
  void RewriteHandshakes(Way way, std::function<void(Bytes& stream_bytes)> rewrite);
  // Loses every data datagram going `way` from now on, until Release.
  void Hold(Way way);
  void Release();
  // Data datagrams lost so far.
  size_t held();
  // The next data datagram going `way` carries `forged` in front of its own
  // stream bytes; with `apart`, `forged` is a whole datagram sent just
  // before it instead (an old one, replayed as it was).
  void Forge(Way way, Bytes forged, bool apart);
  // Whether the forgery went out.
  bool forged();
  // The first datagram seen going `way` whose stream bytes start a packet
  // of `type`, once one came; empty when none came in `timeout`.
  Bytes Recorded(Way way, uint32_t type, std::chrono::milliseconds timeout);

  // The relay's tampering: false loses the datagram.
  bool See(Net::Testing::UDTRelay& relay, Way way, Bytes& datagram);

 private:
  std::mutex lock_;  // guards everything below
  std::condition_variable recorded_one_;
  std::map<std::pair<Way, uint32_t>, Bytes> recorded_;
  std::optional<Way> rewrite_way_;
  std::function<void(Bytes&)> rewrite_;
  std::optional<Way> held_way_;
  size_t held_ = 0;
  std::optional<Way> forge_way_;
  Bytes forgery_;
  bool apart_ = false;
  bool forged_ = false;
};

// Blanks the member `name` and its string value out of a handshake's
// compact JSON text in place (with the comma that joined it), so that the
// packet keeps its length and still reads as JSON. False when the text
// has no such member.
bool BlankHandshakeMember(Bytes& stream_bytes, const std::string& name);

}  // namespace tarvo::Testing
