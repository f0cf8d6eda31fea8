#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "common/JSON/Connection.h"
#include "common/Session/SessionInfo.h"

namespace tarvo {

// The registry of one session's desktop-client connections: it adopts each
// connection the control endpoint routed to the session, launches it on the
// session loop, sends it the current state at once, keeps it until it fails
// or the registry terminates, and pushes later changes to every client as
// notifications. The session makes it through Parts::control, launches it at
// construction with itself as the delegate and terminates it when destroyed.
//
// Notifications may be asked for on any thread; the registry sends them under
// its own lock, which the session takes only after its status lock.
class Session::Control {
 public:
  // Implemented by the session. Called on the session loop while a client is
  // added, and on any thread inside a notification; an operation must not
  // call back into the registry's notifications.
  class Delegate : public Session::Info {
   public:
    // Fills `status` with the service status record; always true.
    virtual bool ControlWantsServiceStatus(Json::Value& status) = 0;
    // Whether the session is signed in to the account server.
    virtual bool ControlWantsServerLoginStatus() = 0;

    // --- What the desktop clients ask of the session (session loop) ------
    // Failure is a false result with a log line; none throws.

    // Sends a client's request to the account server with acknowledgement;
    // the handlers get the answers with the request's own "cmd" and "tag".
    // False, and no handler is ever called, without a link or while not
    // signed in.
    virtual bool ControlRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                                       JSON::Connection::PacketHandler on_response,
                                       JSON::Connection::ErrorHandler on_failure) = 0;
    virtual bool ControlUpdatesDeviceDescription(const std::string& device_id, const std::string& description) = 0;
    virtual bool ControlUpdatesDeviceStatus(const std::string& device_id, bool locked, bool shared) = 0;
    virtual bool ControlUpdatesDisconnectTimeout(const std::string& device_id, int timeout) = 0;
    // The virtual COM port name of a remote node's port: kComNameDone,
    // kComNameBusy or kComNameInvalid.
    virtual int ControlUpdatesComportVirtualName(const std::string& device_id, const std::string& node_id,
                                                 const std::string& name) = 0;
    virtual bool ControlUpdatesConnectionParameters(const std::string& connection_id,
                                                    const std::string& compression) = 0;
    virtual bool ControlEnablesDeviceReconnect(const std::string& device_id, const std::string& node_id,
                                               const std::string& compression) = 0;
    virtual bool ControlDisablesDeviceReconnect(const std::string& device_id, const std::string& node_id) = 0;
    virtual bool ControlDisablesConnectionKeepdev(const std::string& connection_id) = 0;
    virtual bool ControlClosesDeviceConnection(const std::string& connection_id) = 0;
    // Only while not signed in.
    virtual bool ControlWantsDisconnectAll() = 0;
    // Closes the connections that use one of this node's devices.
    virtual bool ControlClosesLocalDeviceConnection(const std::string& device_id) = 0;
    virtual bool ControlWantsLocalDevices(std::string& node_id, std::string& node_name, Json::Value& devices) = 0;
    // The record of one node as "notify_list_devs" carries it.
    virtual bool ControlWantsNodeInfo(const std::string& node_id, Json::Value& record) = 0;
    // The connection records the node table knows; false, `connections`
    // untouched, when it knows none.
    virtual bool ControlWantsConnections(Json::Value& connections) = 0;
    virtual bool ControlWantsConnectionStats(const std::string& connection_id, Json::Value& stats) = 0;
    virtual bool ControlWantsBanners(Json::Value& banners) = 0;
    virtual bool ControlWantsToChat(const Json::Value& request) = 0;
    virtual bool ControlSendsChatMessage(const Json::Value& request) = 0;
    virtual bool ControlAcksChatMessage(const Json::Value& request) = 0;
    virtual bool ControlWantsChatHistory(const std::string& node_id, std::string& status, Json::Value& history) = 0;
    virtual void ControlDeletesInvite(const std::string& invite_id) = 0;
  };

  // Results of ControlUpdatesComportVirtualName.
  static constexpr int kComNameDone = 0;     // set, or unchanged
  static constexpr int kComNameBusy = 16;    // another port or program holds the name
  static constexpr int kComNameInvalid = 22;  // empty, too long or a character outside [A-Za-z0-9_]

  virtual ~Control() = default;

  // False when launched already or without a delegate. The delegate outlives
  // the registry's launch: Terminate forgets it.
  virtual bool Launch(Delegate* delegate) = 0;
  // Closes every client and forgets the delegate; nothing when not launched.
  virtual void Terminate() = 0;
  // Adopts and launches a client and sends it the current state; false when
  // not launched or when the connection did not launch. Session loop.
  virtual bool Add(std::shared_ptr<JSON::Connection> client) = 0;
  virtual bool HasClients() = 0;

  // "service_status" with the record the delegate builds.
  virtual void NotifyServiceStatus() = 0;
  // "node_info" from the delegate's snapshot.
  virtual void NotifyNodeInfo() = 0;
  // "notify_list_devs" of one node.
  virtual void NotifyListDevs(const std::string& node_id) = 0;
  // "banner" with `banners` as its "x_banners" ({"banners": {...}}).
  virtual void NotifyBanners(const Json::Value& banners) = 0;
  // "required_software_upgrade".
  virtual void NotifyRequiredSoftwareUpgrade() = 0;
  // "connection_status" of one connection, with its statistics when the
  // delegate has them; an empty `status` is left out.
  virtual void NotifyConnectionStatus(const std::string& connection_id, const std::string& node_id,
                                      const std::string& device_id, const std::string& status,
                                      bool auto_connect) = 0;
  // "chat_status" {"nid", "status"}.
  virtual void NotifyChatStatus(const std::string& node_id, const std::string& status) = 0;
  // "chat_msg" {"nid", "msg"}.
  virtual void NotifyChatMessage(const std::string& node_id, const Json::Value& message) = 0;
  // "chat_status" {"nid", "status", "msg": the chat's history}.
  virtual void NotifyChatMessageStatus(const std::string& node_id, const std::string& status,
                                       const Json::Value& history) = 0;
};

}  // namespace tarvo
