#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/win/SessionFactory.h"

namespace tarvo {

namespace Core {
struct WorkLoop;
}
namespace USB {
class Notifications;
}

// The service's top object: starts the service's parts in a fixed order and
// stops them in the reverse one, keeps one session per signed-in user, hands
// each identified desktop client to the session of its user, passes the
// local devices to every session and drops a session (and its identity)
// when it logs out.
//
// Start, Stop, the scheduled session starts, ClearSessions and
// SessionLoggedOut run on the daemon's loop (the process's main loop);
// ControlClientConnected runs on the control endpoint's threads and
// OnDevicesChanged on the device watcher's. The lock guards the sessions,
// the devices and the watcher; no session is ever terminated under it. Held by a shared
// pointer: what it posts and the callbacks it hands out hold a weak one.
class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // The program's daemon, made on first use with the real session factory
  // and the main loop.
  static Daemon& Instance();

  Daemon(std::shared_ptr<SessionFactory> factory, std::shared_ptr<Core::WorkLoop> loop);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Applies the log levels and writers of the registry; once, before Start.
  static bool SetupLogging();

  // True when every part started and the control endpoint listens. It keeps
  // trying other ports until one binds.
  bool Start();
  // Stops what Start and WatchDevices started, in order: the device watcher
  // (joined: it hands its lists to the sessions and enumerates through the
  // USB driver link), the control endpoint, the sessions, the USB driver
  // link, TLS.
  void Stop();

  // Posts a start of each saved user that has an e-mail and an identity,
  // one second apart; returns the number of saved users.
  size_t ScheduleSessions();
  // The running session of the user's e-mail, or a new one; empty when the
  // record lacks an e-mail or an identity or the factory fails.
  std::shared_ptr<Session> StartSession(const std::shared_ptr<Settings::User>& user);
  std::shared_ptr<Session> FindSession(const std::shared_ptr<Settings::User>& user);
  void ClearSessions();
  void SessionLoggedOut(const std::shared_ptr<Settings::User>& user, const std::string& reason);
  void ControlClientConnected(const std::shared_ptr<Settings::User>& user,
                              const std::shared_ptr<JSON::Connection>& connection);
  void OnDevicesChanged(const Session::Devices& devices);
  // Starts the process's device watcher (or `watcher`) with this daemon as
  // its listener; Stop stops it.
  void WatchDevices();
  void WatchDevices(std::shared_ptr<USB::Notifications> watcher);

  size_t SessionCount();

 private:
  std::shared_ptr<Session> FindSessionLocked(const std::string& email);
  bool LaunchControlHost();

  std::shared_ptr<SessionFactory> factory_;
  std::shared_ptr<Core::WorkLoop> loop_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Session>> sessions_;
  Session::Devices devices_;
  std::shared_ptr<USB::Notifications> watcher_;
  bool stopped_ = false;
};

}  // namespace tarvo
