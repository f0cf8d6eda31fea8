/*
 * Builds the "conn_info" and "chan_info" reports and sends them as requests over the current link
 * to the account server. A report made while there is no link is dropped, and a failed one is
 * logged but not sent again, so callers cannot learn whether it arrived.
 */
#include "common/Core/Logging.h"
#include "common/Session/SessionImpl.h"

// The progress of channels and device connections as the account server
// hears it. The server's answer only matters when the report failed.
namespace tarvo {

void SessionImpl::SendConnectionInfo(const std::string& connection_id, const std::string& phase,
                                     const std::string& status, const std::string& reason, int64_t duration_seconds) {
  Json::Value report;
  report["cmd"] = "conn_info";
  report["cid"] = connection_id;
  report["st"] = status;
  report["phase"] = phase;
  if (!reason.empty()) report["reason"] = reason;
  // Zero and negative durations are left out, which also keeps the cast from wrapping: -1 would
  // turn into 4294967295.
  if (duration_seconds > 0) report["duration"] = static_cast<Json::UInt>(duration_seconds);
  std::shared_ptr<JSON::Connection> link = MasterConnection();
  if (!link) return;
  link->SendRequest(
      report, [](const Json::Value&) {},
      [](const std::string& error, const Json::Value&) {
        TARVO_LOGGER(logger);
        logger.Error("Failed to 'connection_info': %s", error.c_str());
      });
}

void SessionImpl::SendChannelInfo(const std::string& channel_id, const std::string& phase, const std::string& status,
                                  const std::string& tcp_address) {
  Json::Value report;
  report["cmd"] = "chan_info";
  report["chid"] = channel_id;
  report["st"] = status;
  report["phase"] = phase;
  // An empty address leaves the member out instead of sending an empty text.
  if (!tcp_address.empty()) report["tcp_addr"] = tcp_address;
  std::shared_ptr<JSON::Connection> link = MasterConnection();
  if (!link) return;
  link->SendRequest(
      report, [](const Json::Value&) {},
      [](const std::string& error, const Json::Value&) {
        TARVO_LOGGER(logger);
        logger.Error("%s", error.c_str());
      });
}

}  // namespace tarvo
