#include "common/Session/testing/FakeParts.h"

#include "common/JSON/Helpers.h"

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

bool FakeDeviceConnector::Launch(Delegate* delegate, uint16_t& port) {
  std::lock_guard<std::mutex> hold(lock_);
  delegate_ = delegate;
  port = port_;
  return true;
}

void FakeDeviceConnector::SetSSLContext(SSL::ContextPtr) { ++contexts_set; }

bool FakeDeviceConnector::Register(const std::string& op, const std::string& id, const Json::Value& command,
                                   const char* id_member) {
  Json::Value call;
  call["op"] = op;
  call["id"] = id;
  Record(call);
  std::lock_guard<std::mutex> hold(lock_);
  if (id.empty() || id != JSON::MemberText(command, id_member) || tickets_.count(id) != 0) return false;
  if (op == "RegisterConnection") {
    const std::string own = delegate_ ? delegate_->GetNodeId() : "";
    if (own != JSON::MemberText(command, "nid_client") && own != JSON::MemberText(command, "nid_server")) {
      return false;
    }
  }
  tickets_[id] = JSON::MemberText(command, "phase");
  return true;
}

bool FakeDeviceConnector::RegisterChannel(const std::string& channel_id, const Json::Value& command) {
  return Register("RegisterChannel", channel_id, command, "chid");
}

bool FakeDeviceConnector::RegisterConnection(const std::string& connection_id, const Json::Value& command) {
  return Register("RegisterConnection", connection_id, command, "cid");
}

bool FakeDeviceConnector::ConnectWithTCP(const std::string& id, const Json::Value& addresses,
                                         const std::string& relay_id) {
  Json::Value call;
  call["op"] = "ConnectWithTCP";
  call["id"] = id;
  call["addresses"] = addresses;
  call["relay"] = relay_id;
  Record(call);
  return addresses.isArray() && !addresses.empty();
}

bool FakeDeviceConnector::PrepareUDP2(const std::string& id, const Net::NATT::IPv4& local_address,
                                      bool is_connection) {
  Json::Value call;
  call["op"] = "PrepareUDP2";
  call["id"] = id;
  call["udp"] = local_address.to_string();
  call["connection"] = is_connection;
  Record(call);
  if (!prepare_succeeds) return false;
  std::lock_guard<std::mutex> hold(lock_);
  return punchers_.insert(id).second;
}

bool FakeDeviceConnector::ConnectWithUDP(const std::string& id, const Net::NATT::IPv4& peer_address,
                                         uint16_t peer_port) {
  Json::Value call;
  call["op"] = "ConnectWithUDP";
  call["id"] = id;
  call["udp"] = peer_address.to_string() + ":" + std::to_string(peer_port);
  Record(call);
  std::lock_guard<std::mutex> hold(lock_);
  return punchers_.count(id) != 0;
}

bool FakeDeviceConnector::GetPhase(const std::string& id, std::string& phase) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = tickets_.find(id);
  if (found == tickets_.end()) return false;
  phase = found->second;
  return true;
}

bool FakeDeviceConnector::Cancel(const std::string& id) {
  Json::Value call;
  call["op"] = "Cancel";
  call["id"] = id;
  Record(call);
  std::lock_guard<std::mutex> hold(lock_);
  return tickets_.erase(id) != 0;
}

bool FakeDeviceConnector::UseChannel(const Json::Value& command) {
  Json::Value call;
  call["op"] = "UseChannel";
  call["id"] = JSON::MemberText(command, "chid");
  Record(call);
  return use_succeeds;
}

std::vector<Json::Value> FakeDeviceConnector::Calls() {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

bool FakeDeviceConnector::HasTicket(const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  return tickets_.count(id) != 0;
}

void FakeDeviceConnector::Record(const Json::Value& call) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.push_back(call);
}

bool FakeDeviceConnections::Launch(Delegate* delegate) {
  std::lock_guard<std::mutex> hold(lock);
  delegate_ = delegate;
  return true;
}

std::vector<std::string> FakeDeviceConnections::GetConnections() {
  std::lock_guard<std::mutex> hold(lock);
  return connections;
}

std::vector<std::string> FakeDeviceConnections::FindConnectionsByDevice(const std::string& server_node_id,
                                                                        const std::string& device_id) {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<std::string> found;
  for (const auto& [id, record] : parameters) {
    if (record["nid_server"] == server_node_id && record["devid"] == device_id) found.push_back(id);
  }
  return found;
}

bool FakeDeviceConnections::Close(const std::string& connection_id) {
  Json::Value call;
  call["op"] = "Close";
  call["id"] = connection_id;
  Record(call);
  std::lock_guard<std::mutex> hold(lock);
  return parameters.count(connection_id) != 0;
}

int FakeDeviceConnections::StartDeviceServer(const std::string& connection_id, const std::string& phase,
                                             std::shared_ptr<BaseDevice> device, int idle_seconds,
                                             const Json::Value& command) {
  Json::Value call;
  call["op"] = "StartDeviceServer";
  call["id"] = connection_id;
  call["phase"] = phase;
  call["device"] = device ? device->GetId() : "";
  call["idle"] = idle_seconds;
  Record(call);
  std::lock_guard<std::mutex> hold(lock);
  if (parameters.count(connection_id) == 0) return kNotRegistered;
  start_commands_[connection_id] = command;
  return start_result;
}

int FakeDeviceConnections::StartDeviceClient(const std::string& connection_id, const std::string& phase,
                                             int idle_seconds, const Json::Value& command) {
  Json::Value call;
  call["op"] = "StartDeviceClient";
  call["id"] = connection_id;
  call["phase"] = phase;
  call["idle"] = idle_seconds;
  Record(call);
  std::lock_guard<std::mutex> hold(lock);
  if (parameters.count(connection_id) == 0) return kNotRegistered;
  start_commands_[connection_id] = command;
  return start_result;
}

bool FakeDeviceConnections::DisableKeepdev(const std::string& connection_id) {
  Json::Value call;
  call["op"] = "DisableKeepdev";
  call["id"] = connection_id;
  Record(call);
  std::lock_guard<std::mutex> hold(lock);
  return parameters.count(connection_id) != 0;
}

bool FakeDeviceConnections::IsConnectionReconnecting(const std::string& connection_id) {
  std::lock_guard<std::mutex> hold(lock);
  return reconnecting.count(connection_id) != 0;
}

bool FakeDeviceConnections::FindClientConnection(const std::string& server_node_id, const std::string& device_id,
                                                 std::string& connection_id) {
  connection_id.clear();
  std::lock_guard<std::mutex> hold(lock);
  if (!delegate_) return false;
  const std::string own = delegate_->GetNodeId();
  for (const auto& [id, record] : parameters) {
    if (record["nid_client"] == own && record["nid_server"] == server_node_id && record["devid"] == device_id) {
      connection_id = id;
      return true;
    }
  }
  return false;
}

bool FakeDeviceConnections::GetConnectionInfo(const std::string& connection_id, Json::Value& info) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = parameters.find(connection_id);
  if (found == parameters.end()) return false;
  info = found->second;
  return true;
}

Json::Value FakeDeviceConnections::GetMasterInfo(const std::string& connection_id) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = master_infos.find(connection_id);
  return found == master_infos.end() ? Json::Value() : found->second;
}

void FakeDeviceConnections::ReportLaunched(const std::string& connection_id, int result) {
  Delegate* delegate = nullptr;
  Json::Value command;
  {
    std::lock_guard<std::mutex> hold(lock);
    delegate = delegate_;
    command = start_commands_[connection_id];
  }
  if (delegate) delegate->DeviceConnectionWasLaunched(connection_id, command, result);
}

std::vector<Json::Value> FakeDeviceConnections::Calls() {
  std::lock_guard<std::mutex> hold(lock);
  return calls_;
}

void FakeDeviceConnections::Record(const Json::Value& call) {
  std::lock_guard<std::mutex> hold(lock);
  calls_.push_back(call);
}

bool FakeNodesManager::GetDeviceInfo(const std::string& node_id, const std::string& device_id, Json::Value& record) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = devices.find({node_id, device_id});
  if (found == devices.end()) return false;
  record = found->second;
  return true;
}

bool FakeNodesManager::GetConnectionInfo(const std::string& node_id, const std::string& device_id,
                                         Json::Value& connections) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = device_connections.find({node_id, device_id});
  if (found == device_connections.end()) return false;
  connections = found->second;
  return true;
}

int FakeNodesManager::GetIdleTimeoutForDevice(const std::string& node_id, const std::string& device_id) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = devices.find({node_id, device_id});
  return found == devices.end() ? 0 : found->second["info"]["timeout"].asInt();
}

bool FakeNodesManager::GetNodeInfo(const std::string& node_id, Json::Value& record) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = nodes.find(node_id);
  if (found == nodes.end()) return false;
  record = found->second;
  return true;
}

bool FakeNodesManager::GetInviteInfo(const std::string& node_id, const std::string& device_id, Json::Value& found) {
  std::lock_guard<std::mutex> hold(lock);
  const auto entry = invites.find({node_id, device_id});
  if (entry == invites.end()) return false;
  found = entry->second;
  return true;
}

Json::Value FakeNodesManager::GetNodeTCPAddresses(const std::string& node_id) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = addresses.find(node_id);
  return found == addresses.end() ? Json::Value(Json::arrayValue) : found->second;
}

}  // namespace tarvo::SessionTesting
