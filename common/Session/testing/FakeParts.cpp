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
void RecordingControl::NotifyListDevs(const std::string&) { Record("notify_list_devs"); }
void RecordingControl::NotifyRequiredSoftwareUpgrade() { Record("required_software_upgrade"); }

void RecordingControl::Record(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  notifications_.push_back(name);
}

std::vector<std::string> RecordingControl::Notifications() {
  std::lock_guard<std::mutex> hold(lock_);
  return notifications_;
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

}  // namespace tarvo::SessionTesting
