/*
 * Assembles the JSON record that describes this node to the account server. MakeNodeSnapshot
 * merges the addresses and UDP verdict kept by addresses_ with the configured endpoints, then adds
 * the device list and, if there are any, the connection records. It belongs on the session loop.
 */
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>

#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Net/Tools.h"
#include "common/Session/SessionImpl.h"

namespace tarvo {
namespace {

// "add_port_mapping_0", "add_port_mapping_1", ...: endpoints of this node
// that the administrator forwarded by hand, "a.b.c.d:port" each; the first
// empty one ends the list.
constexpr char kExtraAddressPrefix[] = "add_port_mapping_";

// True for a dotted IPv4 address other than 0.0.0.0.
bool IsUsableIPv4(const std::string& host) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(host, error);
  return !error && !address.is_unspecified();
}

void AddExtraAddresses(Json::Value& addresses) {
  for (int index = 0;; ++index) {
    const std::string value = Core::Config::GetUtf8CStr(kExtraAddressPrefix + std::to_string(index), "");
    if (value.empty()) return;
    std::string host;
    std::string port;
    Net::Tools::SplitHostPort(value, host, port);
    if (IsUsableIPv4(host)) addresses[value] = true;
  }
}

}  // namespace

Json::Value SessionImpl::MakeNodeSnapshot() {
  TARVO_CHECK_ON_LOOP(subsystems_.loop);
  // Both start as null and stay so until something is filled in, so a node with no peer port and
  // no configured endpoint has a null address list, not an empty object.
  Json::Value addresses;
  Json::Value udp;
  addresses_->AddToNodeRecord(addresses, udp);
  AddExtraAddresses(addresses);
  Json::Value snapshot(Json::objectValue);
  Json::Value& node = snapshot["node"];
  node["devs"] = local_devices_->MakeDevlistInfo(local_devices_->All(), {});
  node["addr"] = addresses;
  node["udp"] = udp;
  const Json::Value connections = MakeConnectionsInfo();
  if (!connections.empty()) snapshot["conns"] = connections;
  return snapshot;
}

Json::Value SessionImpl::MakeConnectionsInfo() {
  Json::Value record(Json::objectValue);
  for (const std::string& connection_id : subsystems_.device_connections->GetConnectionIds()) {
    const Json::Value info = subsystems_.device_connections->GetMasterInfo(connection_id);
    if (info.isObject()) record[connection_id] = info;
  }
  return record;
}

void SessionImpl::SendPendingReports() {
  local_devices_->SendPending();
  addresses_->SendPending();
}
}  // namespace tarvo
