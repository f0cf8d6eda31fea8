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
// notifications. The session makes it through Parts::control (the service's
// is common/Control's ClientRegistry), launches it at construction with its
// client-requests part (ClientRequests.h) as the delegate and terminates it
// when destroyed.
//
// Notifications may be asked for on any thread; the registry sends them under
// its own lock, which the session takes only after its status lock.
class Session::Control {
 public:
  // Results of ControlUpdatesComportVirtualName.
  static constexpr int kComNameDone = 0;     // set, or unchanged
  static constexpr int kComNameBusy = 16;    // another port or program holds the name
  static constexpr int kComNameInvalid = 22;  // empty, too long or a character outside [A-Za-z0-9_]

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
    // Failure is a false result with a log line; none throws. The default
    // bodies refuse and change nothing, so a stand-in names only what it
    // serves.

    // Sends a client's request to the account server with acknowledgement;
    // the handlers get the answers with the request's own "cmd" and "tag".
    // False, and no handler is ever called, without a link or while not
    // signed in.
    virtual bool ControlRequestsMaster(const Json::Value& /*request*/, JSON::Connection::PacketHandler /*on_ack*/,
                                       JSON::Connection::PacketHandler /*on_response*/,
                                       JSON::Connection::ErrorHandler /*on_failure*/) {
      return false;
    }
    virtual bool ControlUpdatesDeviceDescription(const std::string& /*device_id*/,
                                                 const std::string& /*description*/) {
      return false;
    }
    virtual bool ControlUpdatesDeviceStatus(const std::string& /*device_id*/, bool /*locked*/, bool /*shared*/) {
      return false;
    }
    virtual bool ControlUpdatesDisconnectTimeout(const std::string& /*device_id*/, int /*timeout*/) { return false; }
    // The virtual COM port name of a remote node's port: kComNameDone,
    // kComNameBusy or kComNameInvalid.
    virtual int ControlUpdatesComportVirtualName(const std::string& /*device_id*/, const std::string& /*node_id*/,
                                                 const std::string& /*name*/) {
      return kComNameInvalid;
    }
    virtual bool ControlUpdatesConnectionParameters(const std::string& /*connection_id*/,
                                                    const std::string& /*compression*/) {
      return false;
    }
    virtual bool ControlEnablesDeviceReconnect(const std::string& /*device_id*/, const std::string& /*node_id*/,
                                               const std::string& /*compression*/) {
      return false;
    }
    virtual bool ControlDisablesDeviceReconnect(const std::string& /*device_id*/, const std::string& /*node_id*/) {
      return false;
    }
    virtual bool ControlDisablesConnectionKeepdev(const std::string& /*connection_id*/) { return false; }
    virtual bool ControlClosesDeviceConnection(const std::string& /*connection_id*/) { return false; }
    // Only while not signed in.
    virtual bool ControlWantsDisconnectAll() { return false; }
    // Closes the connections that use one of this node's devices.
    virtual bool ControlClosesLocalDeviceConnection(const std::string& /*device_id*/) { return false; }
    virtual bool ControlWantsLocalDevices(std::string& /*node_id*/, std::string& /*node_name*/,
                                          Json::Value& /*devices*/) {
      return false;
    }
    // The record of one node as "notify_list_devs" carries it.
    virtual bool ControlWantsNodeInfo(const std::string& /*node_id*/, Json::Value& /*record*/) { return false; }
    // The connection records the node table knows; false, `connections`
    // untouched, when it knows none.
    virtual bool ControlWantsConnections(Json::Value& /*connections*/) { return false; }
    virtual bool ControlWantsConnectionStats(const std::string& /*connection_id*/, Json::Value& /*stats*/) {
      return false;
    }
    virtual bool ControlWantsBanners(Json::Value& /*banners*/) { return false; }
    virtual bool ControlWantsToChat(const Json::Value& /*request*/) { return false; }
    virtual bool ControlSendsChatMessage(const Json::Value& /*request*/) { return false; }
    virtual bool ControlAcksChatMessage(const Json::Value& /*request*/) { return false; }
    virtual bool ControlWantsChatHistory(const std::string& /*node_id*/, std::string& /*status*/,
                                         Json::Value& /*history*/) {
      return false;
    }
    virtual void ControlDeletesInvite(const std::string& /*invite_id*/) {}
  };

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

  // The notifications. Any thread; a registry that keeps no clients may
  // leave them out (the default bodies send nothing).

  // "service_status" with the record the delegate builds.
  virtual void NotifyServiceStatus() {}
  // "node_info" from the delegate's snapshot.
  virtual void NotifyNodeInfo() {}
  // "notify_list_devs" of one node.
  virtual void NotifyListDevs(const std::string& /*node_id*/) {}
  // "banner" with `banners` as its "x_banners" ({"banners": {...}}).
  virtual void NotifyBanners(const Json::Value& /*banners*/) {}
  // "required_software_upgrade".
  virtual void NotifyRequiredSoftwareUpgrade() {}
  // "connection_status" of one connection, with its statistics when the
  // delegate has them; an empty `status` is left out.
  virtual void NotifyConnectionStatus(const std::string& /*connection_id*/, const std::string& /*node_id*/,
                                      const std::string& /*device_id*/, const std::string& /*status*/,
                                      bool /*auto_connect*/) {}
  // "chat_status" {"nid", "status"}.
  virtual void NotifyChatStatus(const std::string& /*node_id*/, const std::string& /*status*/) {}
  // "chat_msg" {"nid", "msg"}.
  virtual void NotifyChatMessage(const std::string& /*node_id*/, const Json::Value& /*message*/) {}
  // "chat_status" {"nid", "status", "msg": the chat's history}.
  virtual void NotifyChatMessageStatus(const std::string& /*node_id*/, const std::string& /*status*/,
                                       const Json::Value& /*history*/) {}
};

}  // namespace tarvo
