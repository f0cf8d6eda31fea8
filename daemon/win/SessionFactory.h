#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {

class BaseDevice;
namespace JSON {
class Connection;
}
namespace Settings {
class User;
}

// The local USB and COM devices, as the device watcher reports them.
using DeviceList = std::vector<std::shared_ptr<BaseDevice>>;

// What the daemon needs of one signed-in session: the session's own
// interface as the daemon holds it.
class HostedSession {
 public:
  virtual ~HostedSession() = default;
  // Stops the session's parts; the daemon never calls it under its lock.
  virtual void Terminate() = 0;
  virtual std::shared_ptr<Settings::User> GetUser() = 0;
  virtual void UpdateDevices(const DeviceList& devices) = 0;
  // Adopts an identified desktop-client connection of this user; false when
  // the session refuses it (the caller closes it).
  virtual bool AddControlClient(std::shared_ptr<JSON::Connection> connection) = 0;
};

// Makes the daemon's sessions. The logout callback is called at most once
// per session, on the main loop.
class SessionFactory {
 public:
  using LogoutCallback = std::function<void(std::shared_ptr<Settings::User> user, const std::string& reason)>;

  virtual ~SessionFactory() = default;
  // Empty when the session could not be made.
  virtual std::shared_ptr<HostedSession> Create(std::shared_ptr<Settings::User> user, LogoutCallback logout) = 0;
};

// The program's factory of real sessions.
std::shared_ptr<SessionFactory> CreateSessionFactory();

}  // namespace tarvo
