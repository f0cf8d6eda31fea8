#pragma once

#include <json/value.h>

#include <string>

#include "common/JSON/Connection.h"
#include "common/Session/AccountRecords.h"
#include "common/Session/AutoReconnect.h"
#include "common/Session/Control.h"
#include "common/Session/ForwardsInfo.h"
#include "common/Session/LocalDevices.h"
#include "common/Session/MasterLink.h"
#include "common/Session/MasterReports.h"
#include "common/Session/StatusFlags.h"
#include "common/Session/Subsystems.h"

namespace tarvo::SessionParts {

// The session's part that serves the desktop clients' requests, as the
// delegate of the client registry (Session::Control): it stores the user's
// choices in the user record, reports them to the account server and the
// clients, forwards what only the account server can do, and hands out the
// records the clients show. Which loop runs each request is said in
// Control.h; the loop-bound ones check it.
class ClientRequests : public ForwardsInfo<Session::Control::Delegate> {
 public:
  // Implemented by the session; any thread.
  class Delegate : public Session::Info, public MasterLink {};

  // The parts of the session this one works with.
  struct Owned {
    LocalDevices& devices;
    MasterReports& reports;
    AccountRecords& accounts;
    AutoReconnect& reconnect;
    SessionStatus::StatusFlags& flags;
  };

  // What `owned` names and `delegate` outlive the part.
  ClientRequests(const Subsystems& session, const Owned& owned, Delegate& delegate);

  // "conn" and "invites" of a local device in the clients' device list.
  // Session loop.
  void AddDeviceMembers(const std::string& device_id, Json::Value& entry);

  // Session::Control::Delegate
  bool ControlWantsServiceStatus(Json::Value& status) override;
  bool ControlWantsServerLoginStatus() override;
  bool ControlRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                             JSON::Connection::PacketHandler on_response,
                             JSON::Connection::ErrorHandler on_failure) override;
  bool ControlUpdatesDeviceDescription(const std::string& device_id, const std::string& description) override;
  bool ControlUpdatesDeviceStatus(const std::string& device_id, bool locked, bool shared) override;
  bool ControlUpdatesDisconnectTimeout(const std::string& device_id, int timeout) override;
  int ControlUpdatesComportVirtualName(const std::string& device_id, const std::string& node_id,
                                       const std::string& name) override;
  bool ControlUpdatesConnectionParameters(const std::string& connection_id, const std::string& compression) override;
  bool ControlEnablesDeviceReconnect(const std::string& device_id, const std::string& node_id,
                                     const std::string& compression) override;
  bool ControlDisablesDeviceReconnect(const std::string& device_id, const std::string& node_id) override;
  bool ControlDisablesConnectionKeepdev(const std::string& connection_id) override;
  bool ControlClosesDeviceConnection(const std::string& connection_id) override;
  bool ControlWantsDisconnectAll() override;
  bool ControlClosesLocalDeviceConnection(const std::string& device_id) override;
  bool ControlWantsLocalDevices(std::string& node_id, std::string& node_name, Json::Value& devices) override;
  bool ControlWantsNodeInfo(const std::string& node_id, Json::Value& record) override;
  bool ControlWantsConnections(Json::Value& connections) override;
  bool ControlWantsConnectionStats(const std::string& connection_id, Json::Value& stats) override;
  bool ControlWantsBanners(Json::Value& banners) override;
  bool ControlWantsToChat(const Json::Value& request) override;
  bool ControlSendsChatMessage(const Json::Value& request) override;
  bool ControlAcksChatMessage(const Json::Value& request) override;
  bool ControlWantsChatHistory(const std::string& node_id, std::string& status, Json::Value& history) override;
  void ControlDeletesInvite(const std::string& invite_id) override;

 private:
  const Subsystems session_;
  const Owned owned_;
  Delegate& delegate_;
};

}  // namespace tarvo::SessionParts
