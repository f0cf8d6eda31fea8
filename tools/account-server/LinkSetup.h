#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Core/WorkLoop.h"

namespace tarvo::AccountServer {

class NodeLink;

// The "redid" of links through this server's relay.
constexpr char kRelayLinkId[] = "1";

// A node, connection or channel id as the relay's records carry it; ids
// are decimal texts this server made.
inline int64_t LinkNumber(const std::string& id) { return std::strtoll(id.c_str(), nullptr, 10); }

// One link being set up between two nodes for a device connection ("cid",
// conn_* commands) or a channel ("chid", chan_* commands), one method after
// the other. Each attempt has an id and a phase of its own. Owned by the
// server's loop.
struct LinkSetup {
  bool channel = false;
  // [0] accepts a forward "tcp" link (for a connection, the sharing node),
  // [1] makes it.
  std::string nids[2];
  std::vector<std::string> methods;
  size_t next_method = 0;

  // The attempt under way.
  std::string id;
  std::string method;
  std::string phase;
  bool connected[2] = {false, false};
  std::string udp_addr[2];
  int udp_rounds = 0;
  // A relayed attempt's one-time secret of each side; empty otherwise.
  std::array<std::string, 2> relay_secrets;
  Core::WorkLoop::Handle timer = 0;

  // For a connection: the members both nodes get besides the attempt's own.
  Json::Value common{Json::objectValue};
  std::string symmetric_key;
  // Requests answered once the whole set-up succeeded or failed.
  std::vector<std::pair<std::weak_ptr<NodeLink>, Json::Value>> requests;
  // What follows a link: sharing the device, or using the channel.
  std::function<void()> on_linked;
  // The set-up ended: "OK" once what followed the link succeeded, else
  // the error of the last method tried or of what followed.
  std::function<void(const std::string& err)> on_done;

  // The node that makes the link for `method` (both for the relay and UDP).
  bool Reports(int side) const {
    if (method == "tcp") return side == 1;
    if (method == "reverse_tcp") return side == 0;
    return true;
  }
  int SideOf(const std::string& nid) const { return nid == nids[0] ? 0 : (nid == nids[1] ? 1 : -1); }
};

}  // namespace tarvo::AccountServer
