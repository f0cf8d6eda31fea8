#pragma once

#include <json/value.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/Session/IdleParts.h"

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
  void NotifyRequiredSoftwareUpgrade() override;

  // Notification names in order ("service_status", "node_info", ...).
  std::vector<std::string> Notifications();
  // The service status records sent, in order.
  std::vector<Json::Value> StatusRecords();

  std::atomic<bool> has_clients = false;

 private:
  void Record(const std::string& name);

  std::mutex lock_;
  Delegate* delegate_ = nullptr;
  std::vector<std::string> notifications_;
  std::vector<Json::Value> status_records_;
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

// Reports a fixed set of connections.
class FakeDeviceConnections : public SessionParts::IdleDeviceConnections {
 public:
  std::vector<std::string> GetConnections() override;

  std::mutex lock;
  std::vector<std::string> connections;
};

}  // namespace tarvo::SessionTesting
