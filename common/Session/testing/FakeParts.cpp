/*
 * Gives session tests replacements for the control, device connector, device connections, nodes
 * manager and local network. The fakes answer from tables and switches, and most note the calls
 * they get so that a test can read them back as copies. Each fake guards its records with a plain
 * mutex that its recording helpers take themselves, so a method records first and locks
 * afterwards. The device connections call their delegate with the mutex released, whereas the
 * control, the connector and the local network call out while holding it, which limits what those
 * callees may call back.
 */
#include "common/Session/testing/FakeParts.h"

#include "common/JSON/Helpers.h"

namespace tarvo::SessionTesting {
namespace {

// A recorded call: {"op", "id"}, to which a fake adds its own members.
Json::Value Call(const std::string& op, const std::string& id) {
  Json::Value call;
  call["op"] = op;
  call["id"] = id;
  return call;
}

}  // namespace

// When the base launch fails, delegate_ stays as it was.
bool RecordingControl::Launch(Delegate* delegate) {
  if (!IdleControl::Launch(delegate)) return false;
  std::lock_guard<std::mutex> hold(lock_);
  delegate_ = delegate;
  return true;
}

// Later service status notifications are still listed by name, but with no delegate to ask they
// add no status record.
void RecordingControl::Terminate() {
  IdleControl::Terminate();
  std::lock_guard<std::mutex> hold(lock_);
  delegate_ = nullptr;
}

void RecordingControl::NotifyServiceStatus() {
  std::lock_guard<std::mutex> hold(lock_);
  notifications_.push_back("service_status");
  Json::Value record;
  // The delegate is asked with lock_ held, so its answer must not call this object's locking
  // methods. A false answer adds no record, so status_records_ can be shorter than the list of
  // "service_status" notifications.
  if (delegate_ && delegate_->ControlWantsServiceStatus(record)) status_records_.push_back(record);
}

void RecordingControl::NotifyNodeInfo() { Record("node_info"); }
// The name and the node go in under one lock, so the n-th "notify_list_devs" entry belongs to the
// n-th node of DeviceListNodes().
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
  // The record is complete before the lock is taken; one hold then covers both lists, so a reader
  // that sees the name also finds its record.
  std::lock_guard<std::mutex> hold(lock_);
  notifications_.push_back("connection_status");
  connection_statuses_.push_back(record);
}

std::vector<Json::Value> RecordingControl::ConnectionStatuses() {
  std::lock_guard<std::mutex> hold(lock_);
  return connection_statuses_;
}

// Takes lock_ itself, so a caller must not already hold it.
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

// The delegate is kept for Register, which asks it for this node's id.
bool FakeDeviceConnector::Launch(Delegate* delegate, uint16_t& port) {
  std::lock_guard<std::mutex> hold(lock_);
  delegate_ = delegate;
  port = port_;
  return true;
}

// Only the number of calls is kept, not the context.
void FakeDeviceConnector::SetSSLContext(SSL::ContextPtr) { ++contexts_set; }

// Grants a ticket when the id is not empty, equals the command's own id member and has no ticket
// yet. For id "a" and a command with "chid" "a" and "phase" "p", the ticket a -> p is stored and
// GetPhase("a") gives "p"; registering "a" again fails until Cancel removes the ticket.
bool FakeDeviceConnector::Register(const std::string& op, const std::string& id, const Json::Value& command,
                                   const char* id_member) {
  // Recorded before any check, so refused registrations show up in Calls() too. It must also
  // precede the lock, because Record takes the same mutex.
  Record(Call(op, id));
  std::lock_guard<std::mutex> hold(lock_);
  if (id.empty() || id != JSON::MemberText(command, id_member) || tickets_.count(id) != 0) return false;
  if (op == "RegisterConnection") {
    // GetNodeId runs under lock_, so the delegate must not call back into this connector from it.
    const std::string own = delegate_ ? delegate_->GetNodeId() : "";
    // This node must be one end of the connection: with own id "n1", a command whose nid_server is
    // "n1" passes whatever its nid_client says.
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
  Json::Value call = Call("ConnectWithTCP", id);
  call["addresses"] = addresses;
  call["relay"] = relay_id;
  Record(call);
  // The answer depends on the address list alone; the id needs no ticket.
  return addresses.isArray() && !addresses.empty();
}

bool FakeDeviceConnector::PrepareUDP2(const std::string& id, const Net::NATT::IPv4& local_address,
                                      bool is_connection) {
  Json::Value call = Call("PrepareUDP2", id);
  call["udp"] = local_address.to_string();
  call["connection"] = is_connection;
  Record(call);
  // A preparation told to fail is recorded but leaves no puncher, so a following ConnectWithUDP
  // for a new id fails as well.
  if (!prepare_succeeds) return false;
  std::lock_guard<std::mutex> hold(lock_);
  // The first preparation of an id gives true and a repeat gives false, since the set already
  // holds it. Cancel removes the ticket but not the puncher.
  return punchers_.insert(id).second;
}

bool FakeDeviceConnector::ConnectWithUDP(const std::string& id, const Net::NATT::IPv4& peer_address,
                                         uint16_t peer_port) {
  Json::Value call = Call("ConnectWithUDP", id);
  call["udp"] = peer_address.to_string() + ":" + std::to_string(peer_port);
  Record(call);
  std::lock_guard<std::mutex> hold(lock_);
  // Succeeds only for an id that PrepareUDP2 accepted; the puncher stays, so the call can be
  // repeated.
  return punchers_.count(id) != 0;
}

// An id without a ticket leaves the caller's phase unchanged.
bool FakeDeviceConnector::GetPhase(const std::string& id, std::string& phase) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = tickets_.find(id);
  if (found == tickets_.end()) return false;
  phase = found->second;
  return true;
}

bool FakeDeviceConnector::Cancel(const std::string& id) {
  Record(Call("Cancel", id));
  std::lock_guard<std::mutex> hold(lock_);
  // True only if a ticket was there, so a second Cancel gives false. Once erased, the id can be
  // registered again.
  return tickets_.erase(id) != 0;
}

bool FakeDeviceConnector::UseChannel(const Json::Value& command) {
  Record(Call("UseChannel", JSON::MemberText(command, "chid")));
  // The command is not checked against the tickets; the test's switch alone decides.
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

// Only a weak reference is kept, so this fake does not keep the delegate alive, and each use has
// to lock it and cope with null.
bool FakeDeviceConnections::Launch(std::weak_ptr<Delegate> delegate) {
  std::lock_guard<std::mutex> hold(lock);
  delegate_ = std::move(delegate);
  return true;
}

// Ends the open connections in two steps: a snapshot under the lock, then the reports without it,
// so that the delegate can query this object while it is being told. The set is emptied first, so
// IsConnectionOpen is already false for these ids during the reports, and a second call finds
// nothing to report.
void FakeDeviceConnections::Terminate() {
  std::shared_ptr<Delegate> delegate;
  std::map<std::string, Json::Value> ended;
  {
    std::lock_guard<std::mutex> hold(lock);
    delegate = delegate_.lock();
    for (const std::string& connection_id : open) ended[connection_id] = parameters[connection_id];
    open.clear();
  }
  // With the delegate gone the connections are still closed, but nobody is told.
  if (!delegate) return;
  for (const auto& [connection_id, record] : ended) {
    delegate->DeviceConnectionWasTerminated(connection_id, record["devid"].asString(),
                                            record["nid_server"].asString(), "", 0, 0);
  }
}

// Returns a list of its own, separate from the open set behind GetConnectionIds, so a test has to
// fill each one it needs.
std::vector<std::string> FakeDeviceConnections::GetConnections() {
  std::lock_guard<std::mutex> hold(lock);
  return connections;
}

// Matches on server and device whichever node is the client, and includes connections that are not
// in the open set.
std::vector<std::string> FakeDeviceConnections::FindConnectionsByDevice(const std::string& server_node_id,
                                                                        const std::string& device_id) {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<std::string> found;
  for (const auto& [id, record] : parameters) {
    if (record["nid_server"] == server_node_id && record["devid"] == device_id) found.push_back(id);
  }
  return found;
}

// Only tells whether the connection is known: it stays in parameters and open, and no termination
// is reported.
bool FakeDeviceConnections::Close(const std::string& connection_id) {
  Record(Call("Close", connection_id));
  std::lock_guard<std::mutex> hold(lock);
  return parameters.count(connection_id) != 0;
}

int FakeDeviceConnections::StartDeviceServer(const std::string& connection_id, const std::string& phase,
                                             std::shared_ptr<BaseDevice> device, int idle_seconds,
                                             const Json::Value& command) {
  Json::Value call = Call("StartDeviceServer", connection_id);
  call["phase"] = phase;
  // A null device is recorded with an empty id instead of being dereferenced.
  call["device"] = device ? device->GetId() : "";
  call["idle"] = idle_seconds;
  return RecordStart(call, connection_id, command);
}

int FakeDeviceConnections::StartDeviceClient(const std::string& connection_id, const std::string& phase,
                                             int idle_seconds, const Json::Value& command) {
  Json::Value call = Call("StartDeviceClient", connection_id);
  call["phase"] = phase;
  call["idle"] = idle_seconds;
  return RecordStart(call, connection_id, command);
}

bool FakeDeviceConnections::DisableKeepdev(const std::string& connection_id) {
  Record(Call("DisableKeepdev", connection_id));
  std::lock_guard<std::mutex> hold(lock);
  return parameters.count(connection_id) != 0;
}

bool FakeDeviceConnections::IsConnectionReconnecting(const std::string& connection_id) {
  std::lock_guard<std::mutex> hold(lock);
  return reconnecting.count(connection_id) != 0;
}

// Finds a connection on which this node is the client. With own id "n1", a record from client "n1"
// to server "n2" for device "d" answers the query ("n2", "d"), but a record from "n3" to "n2" does
// not. On failure connection_id is left empty.
bool FakeDeviceConnections::FindClientConnection(const std::string& server_node_id, const std::string& device_id,
                                                 std::string& connection_id) {
  connection_id.clear();
  std::shared_ptr<Delegate> delegate;
  {
    std::lock_guard<std::mutex> hold(lock);
    // The lock is released before GetNodeId, so the delegate may call back into this object, and
    // is taken again for the search.
    delegate = delegate_.lock();
  }
  if (!delegate) return false;
  const std::string own = delegate->GetNodeId();
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& [id, record] : parameters) {
    if (record["nid_client"] == own && record["nid_server"] == server_node_id && record["devid"] == device_id) {
      connection_id = id;
      return true;
    }
  }
  return false;
}

// For an unknown connection, info keeps what the caller had in it.
bool FakeDeviceConnections::GetConnectionInfo(const std::string& connection_id, Json::Value& info) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = parameters.find(connection_id);
  if (found == parameters.end()) return false;
  info = found->second;
  return true;
}

// Gives a null value when the test has set no master info, even for a connection listed in
// parameters.
Json::Value FakeDeviceConnections::GetMasterInfo(const std::string& connection_id) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = master_infos.find(connection_id);
  return found == master_infos.end() ? Json::Value() : found->second;
}

// Lets a test finish a start when it chooses: the delegate gets the command of the latest accepted
// start of this connection, with the given result. The call is made without the lock so that the
// delegate can use this object, and does nothing once the delegate is gone.
void FakeDeviceConnections::ReportLaunched(const std::string& connection_id, int result) {
  std::shared_ptr<Delegate> delegate;
  Json::Value command;
  {
    std::lock_guard<std::mutex> hold(lock);
    delegate = delegate_.lock();
    command = start_commands_[connection_id];
  }
  if (delegate) delegate->DeviceConnectionWasLaunched(connection_id, command, result);
}

std::vector<Json::Value> FakeDeviceConnections::Calls() {
  std::lock_guard<std::mutex> hold(lock);
  return calls_;
}

// Records the attempt first, so a start refused with kNotRegistered is still in Calls(), but its
// command is not kept. An accepted start replaces the earlier command: after starts with A and
// then B, ReportLaunched passes B. The command is kept whatever start_result says.
int FakeDeviceConnections::RecordStart(const Json::Value& call, const std::string& connection_id,
                                       const Json::Value& command) {
  // One lock for both: a test that sees the call may report the launch at
  // once, and the report must find this start's command, not the last one.
  std::lock_guard<std::mutex> hold(lock);
  calls_.push_back(call);
  if (parameters.count(connection_id) == 0) return kNotRegistered;
  start_commands_[connection_id] = command;
  return start_result;
}

void FakeDeviceConnections::Record(const Json::Value& call) {
  std::lock_guard<std::mutex> hold(lock);
  calls_.push_back(call);
}

// Devices are keyed by node and device together, so the same device id on two nodes is two
// entries. A miss leaves record unchanged.
bool FakeNodesManager::GetDeviceInfo(const std::string& node_id, const std::string& device_id, Json::Value& record) {
  std::lock_guard<std::mutex> hold(lock);
  const auto found = devices.find({node_id, device_id});
  if (found == devices.end()) return false;
  record = found->second;
  return true;
}

// Reads a table separate from devices, so a device can be known here and not to GetDeviceInfo, or
// the other way round.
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
  // An unknown device gives 0, and so does a record without a timeout, because a null JSON value
  // converts to 0. A record {"info": {"timeout": 30}} gives 30.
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
  // An unknown node gives an empty array, not null; FakeDeviceConnector::ConnectWithTCP answers
  // false to such a list.
  return found == addresses.end() ? Json::Value(Json::arrayValue) : found->second;
}

std::vector<std::string> FakeDeviceConnections::GetConnectionIds() {
  std::lock_guard<std::mutex> hold(lock);
  return std::vector<std::string>(open.begin(), open.end());
}

bool FakeDeviceConnections::IsConnectionOpen(const std::string& connection_id) {
  std::lock_guard<std::mutex> hold(lock);
  return open.count(connection_id) != 0;
}

// Answers from the test's own set, which DisableKeepdev does not change.
bool FakeDeviceConnections::IsKeepingDevice(const std::string& connection_id) {
  std::lock_guard<std::mutex> hold(lock);
  return keeping_device.count(connection_id) != 0;
}

// Holds one subscriber at a time: a second call replaces the first callback and returns the same
// id.
int FakeLocalNetwork::AddInterfacesClient(Net::Info::Callback callback) {
  std::lock_guard<std::mutex> hold(lock_);
  interfaces_callback_ = std::move(callback);
  // Runs under lock_ and before the id is returned, so the subscriber must cope with being called
  // before it knows its id. From inside it may use GetAddressState and AddGateway, which take no
  // lock, but not the methods that do.
  if (initial_interfaces) interfaces_callback_(*initial_interfaces);
  return recorded_.interfaces_client = kInterfacesClient;
}

// Notes the id even when it matches no subscription; only the current id drops the callback.
// Because publishing holds the same lock, a removal from another thread waits for a running
// callback to end.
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
  // The starting endpoints come with an empty JSON list as their mappings text; saved_mappings is
  // only recorded, not played back.
  if (initial_mappings) mapper_callback_(*initial_mappings, "[]");
  return recorded_.mapper_client = kMapperClient;
}

void FakeLocalNetwork::RemovePortMapperClient(int id) {
  std::lock_guard<std::mutex> hold(lock_);
  // Both kinds of removal go into this one list, so a test can check their order.
  recorded_.removed.push_back(id);
  if (id != recorded_.mapper_client) return;
  recorded_.mapper_client = 0;
  mapper_callback_ = nullptr;
}

Session::LocalNetwork::AddressState FakeLocalNetwork::GetAddressState(const Net::NATT::IPv4& local_ip) {
  // Called from inside PublishInterfaces, which holds the lock.
  recorded_.probed.push_back(local_ip);
  // An address for which the test set no state gets a default AddressState.
  const auto found = states.find(local_ip);
  return found == states.end() ? AddressState{} : found->second;
}

// Takes no lock, because a call from inside a publishing callback comes on a thread that already
// holds lock_, and locking again would hang.
void FakeLocalNetwork::AddGateway(const Net::NATT::IPv4& local_ip, const Net::NATT::IPv4& gateway_ip) {
  recorded_.gateways.emplace_back(local_ip, gateway_ip);
}

// Runs the subscriber's callback on the calling thread, so once this returns true the callback has
// finished. False means nobody is subscribed.
bool FakeLocalNetwork::PublishInterfaces(const Net::Info::Interfaces& interfaces) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!interfaces_callback_) return false;
  interfaces_callback_(interfaces);
  return true;
}

// Works like PublishInterfaces for the port mapper's subscriber, and passes the mappings text on
// as given.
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
  // Takes the first IPv4 address in the container's order, which need not be the order of the
  // arguments. With IPv6 addresses only, ipv4 keeps its default.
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

// The result is a set, so a pair given twice yields one endpoint.
std::set<Net::NATT::ExternalEndpoint> TestEndpoints(
    std::initializer_list<std::pair<const char*, uint16_t>> endpoints) {
  std::set<Net::NATT::ExternalEndpoint> result;
  for (const auto& [address, port] : endpoints) result.emplace(Net::NATT::IPv4::from_string(address), port);
  return result;
}

// Waits for a running publish to end, so the copy includes the probes and gateways its callback
// added. It must not be called from inside such a callback.
FakeLocalNetwork::Registrations FakeLocalNetwork::Recorded() {
  std::lock_guard<std::mutex> hold(lock_);
  return recorded_;
}

}  // namespace tarvo::SessionTesting
