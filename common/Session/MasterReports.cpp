/*
 * Turns the progress of connections and channels and changes of the node record into JSON commands
 * for the account server. Connection, channel and UDP reports go through SendLogged, which logs a
 * failed answer; node differences are wrapped in an "x_node" object and go through SendNodeReport,
 * which takes no handlers. Both ask the delegate for the link at each send and drop the report
 * when there is none, so nothing is queued for a later link. Invitations go through the shared
 * JSON helper instead.
 */
#include "common/Session/MasterReports.h"

#include <utility>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/JSON/Helpers.h"

namespace tarvo::SessionParts {

MasterReports::MasterReports(std::shared_ptr<Core::WorkLoop> loop, Delegate& delegate)
    : loop_(std::move(loop)), delegate_(delegate) {}

// The failure handler keeps `what` as a bare pointer and can run long after this call, so callers
// must pass a string literal or other text that lives as long as the program.
void MasterReports::SendLogged(const Json::Value& report, const char* what, bool as_error) {
  // Holding the shared pointer here keeps the link alive during the send, even if the session
  // replaces its own meanwhile.
  std::shared_ptr<JSON::Connection> link = delegate_.MasterConnection();
  if (!link) return;
  link->SendRequest(
      report, [](const Json::Value&) {},
      [what, as_error](const std::string& error, const Json::Value&) {
        TARVO_LOGGER(logger);
        if (as_error) {
          logger.Error("%s%s", what, error.c_str());
        } else {
          logger.Warning("%s%s", what, error.c_str());
        }
      });
}

void MasterReports::SendConnectionInfo(const std::string& connection_id, const std::string& phase,
                                       const std::string& status, const std::string& reason,
                                       int64_t duration_seconds) {
  Json::Value report;
  report["cmd"] = "conn_info";
  report["cid"] = connection_id;
  report["st"] = status;
  report["phase"] = phase;
  if (!reason.empty()) report["reason"] = reason;
  // A duration of 0 or below leaves the member out: 90 is sent as 90, while 0 gives a report
  // without "duration".
  if (duration_seconds > 0) report["duration"] = static_cast<Json::UInt>(duration_seconds);
  SendLogged(report, "Failed to 'connection_info': ", true);
}

void MasterReports::SendChannelInfo(const std::string& channel_id, const std::string& phase,
                                    const std::string& status, const std::string& tcp_address) {
  Json::Value report;
  report["cmd"] = "chan_info";
  report["chid"] = channel_id;
  report["st"] = status;
  report["phase"] = phase;
  if (!tcp_address.empty()) report["tcp_addr"] = tcp_address;
  SendLogged(report, "", true);
}

void MasterReports::SendUdpAddress(const std::string& id, const std::string& address, uint16_t port,
                                   bool is_connection) {
  Json::Value report(Json::objectValue);
  report["udp_addr"] = address + ":" + std::to_string(port);
  report["cmd"] = is_connection ? "conn_udp_addr" : "chan_udp_addr";
  report[is_connection ? "cid" : "chid"] = id;
  SendLogged(report, "Failed to send 'udp_addr': ", false);
}

void MasterReports::SendInfoNodeVisible(const std::map<std::string, bool>& visibility) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  Json::Value direct(Json::objectValue);
  // An entry of false is sent as well: {n1: true, n2: false} gives both members, not just n1.
  for (const auto& [node_id, reached] : visibility) direct[node_id] = reached;
  logger.Info("Sending direct diff to Master (%d entriess)", static_cast<int>(direct.size()));
  Json::Value x_node(Json::objectValue);
  x_node["diff"] = true;
  x_node["node"]["direct"] = direct;
  SendNodeReport(x_node);
}

void MasterReports::SendConnectionDiff(const std::string& connection_id, const std::string& compression) {
  TARVO_LOGGER(logger);
  logger.Info("Sending connection diff to Master (id %s, zip '%s')", connection_id.c_str(), compression.c_str());
  Json::Value x_node(Json::objectValue);
  x_node["diff"] = true;
  x_node["conns"][connection_id]["zip"] = compression;
  SendNodeReport(x_node);
}

void MasterReports::SendInviteAdd(const std::string& node_id, const std::string& device_id,
                                  const std::string& addressee) {
  Json::Value request(Json::objectValue);
  request["cmd"] = "invite_add";
  request["invite3"]["nid"] = node_id;
  request["invite3"]["devid"] = device_id;
  request["invite3"]["to"] = addressee;
  JSON::SendRequest("master", delegate_.MasterConnection(), request, nullptr, nullptr);
}

void MasterReports::SendNodeDifference(const Json::Value& node) {
  TARVO_LOGGER(logger);
  Json::Value x_node(Json::objectValue);
  x_node["diff"] = true;
  x_node["node"] = node;
  // The empty check comes first, so an empty node is never sent; the one warning covers both
  // cases.
  if (node.empty() || !SendNodeReport(x_node)) logger.Warning("no connection to Master or empty delta");
}

bool MasterReports::SendNodeReport(const Json::Value& x_node) {
  std::shared_ptr<JSON::Connection> link = delegate_.MasterConnection();
  if (!link) return false;
  Json::Value report(Json::objectValue);
  report["cmd"] = "inf_nod";
  report["x_node"] = x_node;
  link->SendRequest(report, nullptr, nullptr);
  // Says only that a link existed; whether the server accepted the report is not known here.
  return true;
}

}  // namespace tarvo::SessionParts
