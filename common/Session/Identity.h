#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/Net/SSLContext.h"
#include "common/Session/MasterLink.h"
#include "common/Session/StatusFlags.h"
#include "common/Session/Subsystems.h"

namespace tarvo::SessionParts {

// The session's part that holds the node's identity: the TLS context made
// from the user record's certificate and key, which the device connector
// shares, and the certificate's renewal through the account server before
// it expires. Tasks it queues on the session loop hold it weakly.
class Identity : public std::enable_shared_from_this<Identity> {
 public:
  // Implemented by the session; any thread.
  class Delegate : public MasterLink {};

  // `flags` and `delegate` outlive the part.
  Identity(const Subsystems& session, SessionStatus::StatusFlags& flags, Delegate& delegate);
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // True when `identity` validates and the session and the device connector
  // use it from now on. Any thread.
  bool SetupIdentity(const std::string& identity);
  // Queues the next certificate check, or the renewal when it is due.
  // Session loop.
  void VerifyIdentityExpiration();
  // Asks the account server for a new certificate; the answer is kept once
  // it validates. Session loop.
  void RequestNewCertificate();
  // Empty before the identity has been set up. Any thread.
  SSL::ContextPtr Context();

 private:
  // Runs `step` on the session loop after `delay_ms` while the part lives.
  void Queue(uint64_t delay_ms, void (Identity::*step)());

  const Subsystems session_;
  SessionStatus::StatusFlags& flags_;
  Delegate& delegate_;

  std::mutex lock_;  // guards context_
  SSL::ContextPtr context_;
};

}  // namespace tarvo::SessionParts
