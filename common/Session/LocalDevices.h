#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/Session/NodeReports.h"
#include "common/Session/SessionInfo.h"

namespace tarvo {
namespace Settings {
class User;
}

namespace SessionParts {

// The session's part that holds this node's own devices as the service
// found them, with the user's choices from the user record: the device list
// of the account server's node record and of the desktop clients, and its
// differences, reported or remembered while sign-in is under way.
class LocalDevices {
 public:
  // Implemented by the session.
  class Delegate : public Session::Info, public NodeReports {
   public:
    // True when a session of another node serves the device. Any thread.
    virtual bool DevicesServedElsewhere(const std::string& device_id) = 0;
    // True when this node serves a connection of the device. Any thread.
    virtual bool DevicesServedHere(const std::string& device_id) = 0;
    // The protocol version agreed with the account server. Session loop.
    virtual int DevicesProtocol() = 0;
    // Adds what the desktop clients show of the device besides its record.
    virtual void DevicesAddClientMembers(const std::string& device_id, Json::Value& entry) = 0;
    // The device list of this node changed for the desktop clients.
    virtual void DevicesListChanged() = 0;
  };

  // `delegate` outlives the part.
  LocalDevices(std::shared_ptr<Settings::User> user, Delegate& delegate);
  LocalDevices(const LocalDevices&) = delete;
  LocalDevices& operator=(const LocalDevices&) = delete;

  // The device update: keeps `devices` (new ones start locked) and reports
  // what changed. Session loop.
  void Apply(const Session::Devices& devices);
  // Every device, and the one of that id as a map of one (empty when
  // unknown). Any thread.
  Session::Devices All();
  Session::Devices Find(const std::string& device_id);

  // The account server's device list of `added` with "st" "del" entries for
  // `removed`; locked devices are left out. The desktop clients' form keeps
  // them and adds each device's connections and invitations.
  Json::Value MakeDevlistInfo(const Session::Devices& added, const std::set<std::string>& removed,
                              bool for_clients = false);
  // Reports a device difference as "inf_nod" and refreshes the clients' list
  // of this node.
  void SendDiff(const Session::Devices& added, const std::set<std::string>& removed);

  // Sign-in starts, or the session signs out: a remembered report is
  // dropped. Any thread.
  void ClearPending();
  // At sign-in: the whole list when it changed while signing in.
  void SendPending();

 private:
  const std::shared_ptr<Settings::User> user_;
  Delegate& delegate_;

  std::mutex lock_;  // guards devices_; taken under no other lock
  Session::Devices devices_;
  PendingReport pending_;
};

}  // namespace SessionParts
}  // namespace tarvo
