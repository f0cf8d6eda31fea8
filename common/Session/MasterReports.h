#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Session/MasterLink.h"

namespace tarvo::SessionParts {

// The session's one-way reports to the account server: the progress of
// connections and channels, their UDP endpoints, and differences of this
// node's record ("inf_nod"). Nothing is sent while no link exists; the
// server's answer only matters when a report failed, and is then logged.
// Any thread unless a method says otherwise.
class MasterReports {
 public:
  // Implemented by the session; any thread.
  class Delegate : public MasterLink {};

  // `delegate` outlives the part; `loop` is the session loop.
  MasterReports(std::shared_ptr<Core::WorkLoop> loop, Delegate& delegate);
  MasterReports(const MasterReports&) = delete;
  MasterReports& operator=(const MasterReports&) = delete;

  // "conn_info"; "reason" only when not empty, "duration" only when above 0.
  void SendConnectionInfo(const std::string& connection_id, const std::string& phase, const std::string& status,
                          const std::string& reason, int64_t duration_seconds);
  // "chan_info"; "tcp_addr" only when not empty.
  void SendChannelInfo(const std::string& channel_id, const std::string& phase, const std::string& status,
                       const std::string& tcp_address);
  // "conn_udp_addr" or "chan_udp_addr".
  void SendUdpAddress(const std::string& id, const std::string& address, uint16_t port, bool is_connection);
  // The "direct" difference: node id -> reached directly. Session loop.
  void SendInfoNodeVisible(const std::map<std::string, bool>& visibility);
  // A connection's new compression.
  void SendConnectionDiff(const std::string& connection_id, const std::string& compression);
  // Asks the server to invite `addressee` to a device of node `node_id`.
  void SendInviteAdd(const std::string& node_id, const std::string& device_id, const std::string& addressee);
  // `node` as a difference of the node record; logged and dropped when
  // `node` is empty or no link exists.
  void SendNodeDifference(const Json::Value& node);

 private:
  // "inf_nod" with `x_node`; false when no link exists.
  bool SendNodeReport(const Json::Value& x_node);
  // Sends `report`, logging a failed answer as `what` at `level`.
  void SendLogged(const Json::Value& report, const char* what, bool as_error);

  const std::shared_ptr<Core::WorkLoop> loop_;
  Delegate& delegate_;
};

}  // namespace tarvo::SessionParts
