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

std::vector<std::string> FakeDeviceConnections::FindConnectionsByDevice(const std::string& server_node_id,
                                                                        const std::string& device_id) {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<std::string> found;
  for (const auto& [id, record] : records) {
    if (record["nid_server"] == server_node_id && record["devid"] == device_id) found.push_back(id);
  }
  return found;
}

bool FakeDeviceConnections::GetConnectionInfo(const std::string& connection_id, Json::Value& info) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = records.find(connection_id);
  if (found == records.end()) return false;
  info = found->second;
  return true;
}

std::vector<std::string> FakeDeviceConnections::GetConnectionIds() {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<std::string> ids;
  for (const auto& [id, info] : master_info) ids.push_back(id);
  return ids;
}

Json::Value FakeDeviceConnections::GetMasterInfo(const std::string& connection_id) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = master_info.find(connection_id);
  return found == master_info.end() ? Json::Value() : found->second;
}

bool FakeDeviceConnections::IsConnectionOpen(const std::string& connection_id) {
  std::lock_guard<std::mutex> hold(lock);
  return open.count(connection_id) != 0;
}

bool FakeDeviceConnections::IsKeepingDevice(const std::string& connection_id) {
  std::lock_guard<std::mutex> hold(lock);
  return keeping_device.count(connection_id) != 0;
}

int FakeLocalNetwork::AddInterfacesClient(Net::Info::Callback callback) {
  std::lock_guard<std::mutex> hold(lock_);
  interfaces_callback_ = std::move(callback);
  if (initial_interfaces) interfaces_callback_(*initial_interfaces);
  return recorded_.interfaces_client = kInterfacesClient;
}

void FakeLocalNetwork::RemoveInterfacesClient(int id) {
  std::lock_guard<std::mutex> hold(lock_);
  recorded_.removed.push_back(id);
  if (id != recorded_.interfaces_client) return;
  recorded_.interfaces_client = 0;
  interfaces_callback_ = nullptr;
}

int FakeLocalNetwork::AddPortMapperClient(uint16_t port, const std::string& saved_mappings,
                                          Net::NATT::PortMapper::Callback callback) {
  std::lock_guard<std::mutex> hold(lock_);
  mapper_callback_ = std::move(callback);
  recorded_.mapper_port = port;
  recorded_.saved_mappings = saved_mappings;
  if (initial_mappings) mapper_callback_(*initial_mappings, "[]");
  return recorded_.mapper_client = kMapperClient;
}

void FakeLocalNetwork::RemovePortMapperClient(int id) {
  std::lock_guard<std::mutex> hold(lock_);
  recorded_.removed.push_back(id);
  if (id != recorded_.mapper_client) return;
  recorded_.mapper_client = 0;
  mapper_callback_ = nullptr;
}

Session::LocalNetwork::AddressState FakeLocalNetwork::GetAddressState(const Net::NATT::IPv4& local_ip) {
  // Called from inside PublishInterfaces, which holds the lock.
  recorded_.probed.push_back(local_ip);
  const auto found = states.find(local_ip);
  return found == states.end() ? AddressState{} : found->second;
}

void FakeLocalNetwork::AddGateway(const Net::NATT::IPv4& local_ip, const Net::NATT::IPv4& gateway_ip) {
  recorded_.gateways.emplace_back(local_ip, gateway_ip);
}

bool FakeLocalNetwork::PublishInterfaces(const Net::Info::Interfaces& interfaces) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!interfaces_callback_) return false;
  interfaces_callback_(interfaces);
  return true;
}

bool FakeLocalNetwork::PublishMappings(const std::set<Net::NATT::ExternalEndpoint>& endpoints,
                                       const std::string& mappings) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!mapper_callback_) return false;
  mapper_callback_(endpoints, mappings);
  return true;
}

Net::Info::Interface TestInterface(const char* mac, std::initializer_list<const char*> addresses,
                                   const char* gateway, const char* gateway_mac) {
  Net::Info::Interface record;
  record.mac = mac;
  for (const char* address : addresses) record.addresses.insert(Net::Info::Address::from_string(address));
  for (const Net::Info::Address& address : record.addresses) {
    if (address.is_v4()) {
      record.ipv4 = address.to_v4();
      break;
    }
  }
  record.gateway = Net::NATT::IPv4::from_string(gateway);
  record.gateway_mac = gateway_mac;
  return record;
}

std::set<Net::NATT::ExternalEndpoint> TestEndpoints(
    std::initializer_list<std::pair<const char*, uint16_t>> endpoints) {
  std::set<Net::NATT::ExternalEndpoint> result;
  for (const auto& [address, port] : endpoints) result.emplace(Net::NATT::IPv4::from_string(address), port);
  return result;
}

FakeLocalNetwork::Registrations FakeLocalNetwork::Recorded() {
  std::lock_guard<std::mutex> hold(lock_);
  return recorded_;
}

}  // namespace tarvo::SessionTesting
