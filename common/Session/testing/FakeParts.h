#pragma once

#include <json/value.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/Session/IdleParts.h"
#include "tolmusb/win/devices/BaseDevice.h"

// Parts of a session that record what the session asked of them, for tests.
namespace tarvo::SessionTesting {

// Records every notification; "service_status" with the record the session
// built at that moment.
class RecordingControl : public SessionParts::IdleControl {
 public:
  bool Launch(Delegate* delegate) override;
  void Terminate() override;
  bool HasClients() override { return has_clients; }
  void NotifyServiceStatus() override;
  void NotifyNodeInfo() override;
  void NotifyListDevs(const std::string& node_id) override;
  void NotifyBanners(const Json::Value& banners) override;
  void NotifyRequiredSoftwareUpgrade() override;
  void NotifyConnectionStatus(const std::string& connection_id, const std::string& node_id,
                              const std::string& device_id, const std::string& status, bool auto_connect) override;

  // Notification names in order ("service_status", "node_info", ...).
  std::vector<std::string> Notifications();
  // The service status records sent, in order.
  std::vector<Json::Value> StatusRecords();
  // The "x_banners" objects sent, in order.
  std::vector<Json::Value> BannerRecords();
  // The node ids of the "notify_list_devs" sent, in order.
  std::vector<std::string> DeviceListNodes();
  // The "connection_status" sent, in order: "id_connection", "id_comp",
  // "id_device", "status", "auto_connect".
  std::vector<Json::Value> ConnectionStatuses();

  std::atomic<bool> has_clients = false;

 private:
  void Record(const std::string& name);

  std::mutex lock_;
  Delegate* delegate_ = nullptr;
  std::vector<std::string> notifications_;
  std::vector<Json::Value> status_records_;
  std::vector<Json::Value> banner_records_;
  std::vector<std::string> device_list_nodes_;
  std::vector<Json::Value> connection_statuses_;
};

// Binds the port it is given (a made-up one, nothing listens), or none.
// Keeps tickets as the real connector does (one per id, the id matching the
// command's, a connection only when this node is one of its ends) and
// records every ticket operation; it makes no links.
class FakeDeviceConnector : public SessionParts::IdleDeviceConnector {
 public:
  explicit FakeDeviceConnector(uint16_t port) : port_(port) {}
  bool Launch(Delegate* delegate, uint16_t& port) override;
  void SetSSLContext(SSL::ContextPtr context) override;
  bool RegisterChannel(const std::string& channel_id, const Json::Value& command) override;
  bool RegisterConnection(const std::string& connection_id, const Json::Value& command) override;
  bool ConnectWithTCP(const std::string& id, const Json::Value& addresses, const std::string& relay_id) override;
  bool PrepareUDP2(const std::string& id, const Net::NATT::IPv4& local_address, bool is_connection) override;
  bool ConnectWithUDP(const std::string& id, const Net::NATT::IPv4& peer_address, uint16_t peer_port) override;
  bool GetPhase(const std::string& id, std::string& phase) override;
  bool Cancel(const std::string& id) override;
  bool UseChannel(const Json::Value& command) override;

  // The ticket operations in order, each {"op": its name, "id", ...}:
  // "addresses" and "relay" of ConnectWithTCP, "udp" of ConnectWithUDP.
  std::vector<Json::Value> Calls();
  bool HasTicket(const std::string& id);

  std::atomic<int> contexts_set = 0;
  std::atomic<bool> prepare_succeeds = true;
  std::atomic<bool> use_succeeds = true;

 private:
  bool Register(const std::string& op, const std::string& id, const Json::Value& command, const char* id_member);
  void Record(const Json::Value& call);

  uint16_t port_;
  std::mutex lock_;
  Delegate* delegate_ = nullptr;
  std::map<std::string, std::string> tickets_;  // id -> phase
  std::set<std::string> punchers_;
  std::vector<Json::Value> calls_;
};

// Reports a fixed set of connections; those given parameters are
// registered: they answer the queries and take the starts, which keep their
// command for ReportLaunched.
class FakeDeviceConnections : public SessionParts::IdleDeviceConnections {
 public:
  bool Launch(std::weak_ptr<Delegate> delegate) override;
  // Ends every open connection and reports each end to the delegate, as the
  // real part does, outside the fake's lock.
  void Terminate() override;
  std::vector<std::string> GetConnections() override;
  std::vector<std::string> FindConnectionsByDevice(const std::string& server_node_id,
                                                   const std::string& device_id) override;
  bool Close(const std::string& connection_id) override;
  int StartDeviceServer(const std::string& connection_id, const std::string& phase, std::shared_ptr<BaseDevice> device,
                        int idle_seconds, const Json::Value& command) override;
  int StartDeviceClient(const std::string& connection_id, const std::string& phase, int idle_seconds,
                        const Json::Value& command) override;
  bool DisableKeepdev(const std::string& connection_id) override;
  bool IsConnectionReconnecting(const std::string& connection_id) override;
  bool FindClientConnection(const std::string& server_node_id, const std::string& device_id,
                            std::string& connection_id) override;
  bool GetConnectionInfo(const std::string& connection_id, Json::Value& info) override;
  Json::Value GetMasterInfo(const std::string& connection_id) override;
  // The ids in `open`.
  std::vector<std::string> GetConnectionIds() override;
  bool IsConnectionOpen(const std::string& connection_id) override;
  bool IsKeepingDevice(const std::string& connection_id) override;

  // The device side of `connection_id` reports its start with `result`, on
  // the calling thread as a connection's own thread would.
  void ReportLaunched(const std::string& connection_id, int result);
  // Close, StartDeviceServer, StartDeviceClient and DisableKeepdev in
  // order, each {"op", "id", ...}: "phase", "device", "idle" of the starts.
  std::vector<Json::Value> Calls();

  std::mutex lock;
  std::vector<std::string> connections;
  // Connection id -> parameters ("devid", "nid_server", "nid_client", "phase").
  std::map<std::string, Json::Value> parameters;
  std::map<std::string, Json::Value> master_infos;
  std::set<std::string> reconnecting;
  std::set<std::string> open;
  std::set<std::string> keeping_device;
  int start_result = kStarted;

 private:
  // Records a start and keeps its command for the launch report.
  int RecordStart(const Json::Value& call, const std::string& connection_id, const Json::Value& command);
  void Record(const Json::Value& call);

  std::weak_ptr<Delegate> delegate_;
  std::map<std::string, Json::Value> start_commands_;
  std::vector<Json::Value> calls_;
};

// Knows the devices, connections and endpoints of other nodes the test
// gives it, keyed by node id and device id.
class FakeNodesManager : public SessionParts::IdleNodesManager {
 public:
  bool GetDeviceInfo(const std::string& node_id, const std::string& device_id, Json::Value& record) override;
  bool GetConnectionInfo(const std::string& node_id, const std::string& device_id, Json::Value& connections) override;
  // The device record's "info" "timeout".
  int GetIdleTimeoutForDevice(const std::string& node_id, const std::string& device_id) override;
  Json::Value GetNodeTCPAddresses(const std::string& node_id) override;
  bool GetNodeInfo(const std::string& node_id, Json::Value& record) override;
  bool GetInviteInfo(const std::string& node_id, const std::string& device_id, Json::Value& invites) override;

  std::mutex lock;
  std::map<std::string, Json::Value> nodes;
  // (node id, device id) -> invitations keyed by id.
  std::map<std::pair<std::string, std::string>, Json::Value> invites;
  std::map<std::pair<std::string, std::string>, Json::Value> devices;
  std::map<std::pair<std::string, std::string>, Json::Value> device_connections;
  std::map<std::string, Json::Value> addresses;
};

// The computer's network as the test tells it: the callbacks the session
// registered are called on the test's thread, with the fake's lock held as
// the real inventory and mapper hold theirs.
class FakeLocalNetwork : public SessionParts::IdleLocalNetwork {
 public:
  static constexpr int kInterfacesClient = 7;
  static constexpr int kMapperClient = 9;

  int AddInterfacesClient(Net::Info::Callback callback) override;
  void RemoveInterfacesClient(int id) override;
  int AddPortMapperClient(uint16_t port, const std::string& saved_mappings,
                          Net::NATT::PortMapper::Callback callback) override;
  void RemovePortMapperClient(int id) override;
  AddressState GetAddressState(const Net::NATT::IPv4& local_ip) override;
  void AddGateway(const Net::NATT::IPv4& local_ip, const Net::NATT::IPv4& gateway_ip) override;

  // False when the session holds no registration.
  bool PublishInterfaces(const Net::Info::Interfaces& interfaces);
  bool PublishMappings(const std::set<Net::NATT::ExternalEndpoint>& endpoints, const std::string& mappings);

  // The verdict per address (none: unknown, no traversal); set before use.
  std::map<Net::NATT::IPv4, AddressState> states;
  // Given to each client as it registers, as the real inventory and mapper
  // soon do with what they have; set before use.
  std::optional<Net::Info::Interfaces> initial_interfaces;
  std::optional<std::set<Net::NATT::ExternalEndpoint>> initial_mappings;

  struct Registrations {
    int interfaces_client = 0;  // the id the session holds, 0 when none
    int mapper_client = 0;
    uint16_t mapper_port = 0;
    std::string saved_mappings;
    std::vector<int> removed;  // ids removed, in order
    std::vector<Net::NATT::IPv4> probed;
    std::vector<std::pair<Net::NATT::IPv4, Net::NATT::IPv4>> gateways;  // local, gateway
  };
  Registrations Recorded();

 private:
  std::mutex lock_;
  Registrations recorded_;
  Net::Info::Callback interfaces_callback_;
  Net::NATT::PortMapper::Callback mapper_callback_;
};

// An interface with hardware address `mac` and `addresses` (the first IPv4
// one is its own), and a gateway when given.
Net::Info::Interface TestInterface(const char* mac, std::initializer_list<const char*> addresses,
                                   const char* gateway = "0.0.0.0", const char* gateway_mac = Net::Info::kNoMAC);
// External endpoints from address texts and ports.
std::set<Net::NATT::ExternalEndpoint> TestEndpoints(
    std::initializer_list<std::pair<const char*, uint16_t>> endpoints);

// A serial port.
class FakeComDevice : public COM::Device {
 public:
  FakeComDevice(const std::string& port, bool is_virtual = false) {
    SetProperties(port, "enumerated " + port, "friendly " + port, "", "", "", is_virtual);
  }
};

// A USB device with fixed descriptors and a given id.
class FakeUsbDevice : public USB::Device {
 public:
  FakeUsbDevice(std::string id, const std::string& name, bool known_dongle = false)
      : id_(std::move(id)), known_dongle_(known_dongle) {
    SetProperties(0x1234, 0x5678, 0x0100, "", 3, 0, 0, "", name, "Port_#0001.Hub_#0002");
  }
  std::string GetId() const override { return id_; }
  bool IsKnownDongle() const override { return known_dongle_; }

 private:
  std::string id_;
  bool known_dongle_;
};

}  // namespace tarvo::SessionTesting
