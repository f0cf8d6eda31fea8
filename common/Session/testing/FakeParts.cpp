#include "common/Session/testing/FakeParts.h"

namespace tarvo::SessionTesting {

bool RecordingControl::Launch(Delegate* delegate) {
  if (!IdleControl::Launch(delegate)) return false;
  std::lock_guard<std::mutex> hold(lock_);
  delegate_ = delegate;
  return true;
}

void RecordingControl::Terminate() {
  IdleControl::Terminate();
  std::lock_guard<std::mutex> hold(lock_);
  delegate_ = nullptr;
}

void RecordingControl::NotifyServiceStatus() {
  std::lock_guard<std::mutex> hold(lock_);
  notifications_.push_back("service_status");
  Json::Value record;
  if (delegate_ && delegate_->ControlWantsServiceStatus(record)) status_records_.push_back(record);
}

void RecordingControl::NotifyNodeInfo() { Record("node_info"); }
void RecordingControl::NotifyListDevs(const std::string& node_id) {
  std::lock_guard<std::mutex> hold(lock_);
  notifications_.push_back("notify_list_devs");
  device_list_nodes_.push_back(node_id);
}

void RecordingControl::NotifyBanners(const Json::Value& banners) {
  std::lock_guard<std::mutex> hold(lock_);
  notifications_.push_back("banner");
  banner_records_.push_back(banners);
}
void RecordingControl::NotifyRequiredSoftwareUpgrade() { Record("required_software_upgrade"); }

void RecordingControl::NotifyConnectionStatus(const std::string& connection_id, const std::string& node_id,
                                              const std::string& device_id, const std::string& status,
                                              bool auto_connect) {
  Json::Value record;
  record["id_connection"] = connection_id;
  record["id_comp"] = node_id;
  record["id_device"] = device_id;
  record["status"] = status;
  record["auto_connect"] = auto_connect;
  std::lock_guard<std::mutex> hold(lock_);
  notifications_.push_back("connection_status");
  connection_statuses_.push_back(record);
}

std::vector<Json::Value> RecordingControl::ConnectionStatuses() {
  std::lock_guard<std::mutex> hold(lock_);
  return connection_statuses_;
}

void RecordingControl::Record(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  notifications_.push_back(name);
}

std::vector<std::string> RecordingControl::Notifications() {
  std::lock_guard<std::mutex> hold(lock_);
  return notifications_;
}

std::vector<Json::Value> RecordingControl::BannerRecords() {
  std::lock_guard<std::mutex> hold(lock_);
  return banner_records_;
}

std::vector<std::string> RecordingControl::DeviceListNodes() {
  std::lock_guard<std::mutex> hold(lock_);
  return device_list_nodes_;
}

std::vector<Json::Value> RecordingControl::StatusRecords() {
  std::lock_guard<std::mutex> hold(lock_);
  return status_records_;
}

bool FakeDeviceConnector::Launch(Delegate*, uint16_t& port) {
  port = port_;
  return true;
}

void FakeDeviceConnector::SetSSLContext(SSL::ContextPtr) { ++contexts_set; }

std::vector<std::string> FakeDeviceConnections::GetConnections() {
  std::lock_guard<std::mutex> hold(lock);
  return connections;
}

bool FakeDeviceConnections::GetConnectionInfo(const std::string& connection_id, Json::Value& info) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = infos.find(connection_id);
  if (found == infos.end()) return false;
  info = found->second;
  return true;
}

}  // namespace tarvo::SessionTesting
