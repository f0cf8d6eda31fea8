#pragma once

#include <json/value.h>

#include <memory>
#include <string>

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
  // "chat_status" {"nid", "status"}.
  virtual void NotifyChatStatus(const std::string& node_id, const std::string& status) = 0;
  // "chat_msg" {"nid", "msg"}.
  virtual void NotifyChatMessage(const std::string& node_id, const Json::Value& message) = 0;
  // "chat_status" {"nid", "status", "msg": the chat's history}.
  virtual void NotifyChatMessageStatus(const std::string& node_id, const std::string& status,
                                       const Json::Value& history) = 0;
};

}  // namespace tarvo
