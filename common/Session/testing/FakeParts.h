#pragma once

#include <json/value.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/Session/IdleParts.h"
#include "tolmusb/win/BaseDevice.h"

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
class FakeDeviceConnector : public SessionParts::IdleDeviceConnector {
 public:
  explicit FakeDeviceConnector(uint16_t port) : port_(port) {}
  bool Launch(Delegate* delegate, uint16_t& port) override;
  void SetSSLContext(SSL::ContextPtr context) override;

  std::atomic<int> contexts_set = 0;

 private:
  uint16_t port_;
};

// Reports a fixed set of connections, with the parameters of those in
// `infos`.
class FakeDeviceConnections : public SessionParts::IdleDeviceConnections {
 public:
  std::vector<std::string> GetConnections() override;
  bool GetConnectionInfo(const std::string& connection_id, Json::Value& info) override;

  std::mutex lock;
  std::vector<std::string> connections;
  std::map<std::string, Json::Value> infos;
};

// A USB device with fixed descriptors.
class FakeUsbDevice : public USB::Device {
 public:
  FakeUsbDevice(std::string id, std::string name, bool known_dongle = false)
      : id_(std::move(id)), name_(std::move(name)), known_dongle_(known_dongle) {}
  std::string GetId() const override { return id_; }
  bool IsKnownDongle() const override { return known_dongle_; }
  std::string GetLocation() const override { return "Port_#0001.Hub_#0002"; }
  std::string GetDisplayName() const override { return name_; }
  uint16_t GetVendorId() const override { return 0x1234; }
  uint16_t GetProductId() const override { return 0x5678; }
  uint16_t GetRevision() const override { return 0x0100; }
  uint8_t GetClass() const override { return 3; }
  uint8_t GetSubClass() const override { return 0; }
  uint8_t GetProtocol() const override { return 0; }

 private:
  std::string id_;
  std::string name_;
  bool known_dongle_;
};

}  // namespace tarvo::SessionTesting
