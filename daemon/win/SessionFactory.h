#pragma once

#include <memory>

#include "common/Session/Session.h"

namespace tarvo {

// Makes the daemon's sessions; tests hand the daemon a factory of fakes.
class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  // Empty when the session could not be made. The logout callback is called
  // at most once per session, on the main loop.
  virtual std::shared_ptr<Session> Create(std::shared_ptr<Settings::User> user, Session::LogoutCallback logout) = 0;
};

// The program's factory of real sessions, wired to the driver links, the
// desktop-client registry and the flag below.
std::shared_ptr<SessionFactory> CreateSessionFactory();

// The flag that a session raises when the account server demands a newer
// program; it never falls back, and decides what a desktop client that
// connects later is shown. Any thread.
void RequireSoftwareUpgrade();
bool IsSoftwareUpgradeRequired();

}  // namespace tarvo
