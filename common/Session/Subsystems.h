#pragma once

#include <memory>

#include "common/Core/WorkLoop.h"
#include "common/Session/Session.h"

namespace tarvo::SessionParts {

// What the session's own parts share of it: the session loop, its delays,
// the user record and the parts other subsystems provide (Session::Parts
// made them). Copied into each part; every member guards itself.
struct Subsystems {
  std::shared_ptr<Core::WorkLoop> loop;
  Session::Timings timings;
  std::shared_ptr<Settings::User> user;
  std::shared_ptr<Session::Control> control;
  std::shared_ptr<Session::DeviceConnector> device_connector;
  std::shared_ptr<Session::DeviceConnections> device_connections;
  std::shared_ptr<Session::NodesManager> nodes_manager;
  std::shared_ptr<Session::ChatManager> chat_manager;
};

// The user shows activity: saved in the user record, since certificate
// renewal waits for it. Any thread.
void RecordActivity(Settings::User& user);

}  // namespace tarvo::SessionParts
