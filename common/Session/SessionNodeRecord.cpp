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
  TARVO_CHECK_ON_LOOP(work_loop_);
  Devices devices;
  {
    std::lock_guard<std::mutex> hold(devices_lock_);
    devices = devices_;
  }
  Json::Value addresses;
  Json::Value udp;
  addresses_->AddToNodeRecord(addresses, udp);
  AddExtraAddresses(addresses);
  Json::Value snapshot(Json::objectValue);
  Json::Value& node = snapshot["node"];
  node["devs"] = MakeDevlistInfo(devices, {});
  node["addr"] = addresses;
  node["udp"] = udp;
  const Json::Value connections = MakeConnectionsInfo();
  if (!connections.empty()) snapshot["conns"] = connections;
  return snapshot;
}

Json::Value SessionImpl::MakeConnectionsInfo() {
  Json::Value record(Json::objectValue);
  for (const std::string& connection_id : device_connections_->GetConnectionIds()) {
    const Json::Value info = device_connections_->GetMasterInfo(connection_id);
    if (info.isObject()) record[connection_id] = info;
  }
  return record;
}

bool SessionImpl::SendNodeReport(const Json::Value& x_node) {
  std::shared_ptr<JSON::Connection> link = MasterConnection();
  if (!link) return false;
  Json::Value report(Json::objectValue);
  report["cmd"] = "inf_nod";
  report["x_node"] = x_node;
  link->SendRequest(report, nullptr, nullptr);
  return true;
}

void SessionImpl::SendNodeDifference(const Json::Value& node) {
  TARVO_LOGGER(logger);
  Json::Value x_node(Json::objectValue);
  x_node["diff"] = true;
  x_node["node"] = node;
  if (node.empty() || !SendNodeReport(x_node)) logger.Warning("no connection to Master or empty delta");
}

void SessionImpl::SendPendingReports() {
  TARVO_LOGGER(logger);
  bool devices = false;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    std::swap(devices, pending_device_report_);
  }
  if (devices) {
    logger.Info("Fixing devices list");
    Devices current;
    {
      std::lock_guard<std::mutex> hold(devices_lock_);
      current = devices_;
    }
    SendDevicesDiff(current, {});
  }
  addresses_->SendPending();
}

bool SessionImpl::AddressesReportNow() { return IsActivated(); }

bool SessionImpl::AddressesHaveLink() { return MasterConnection() != nullptr; }

void SessionImpl::AddressesChanged(const Json::Value& node) { SendNodeDifference(node); }

bool SessionImpl::AddressesTerminating() { return terminating_; }

Net::NATT::IPv4 SessionImpl::GetLocalUDPAddress() { return addresses_->GetLocalUDPAddress(); }

}  // namespace tarvo
