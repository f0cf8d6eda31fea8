/*
 * Turns the user record's certificate and key into the TLS context the session shares with its
 * device connector, and renews the certificate through the account server.
 * VerifyIdentityExpiration computes the time left and queues either itself or
 * RequestNewCertificate on the session loop. A renewal answer that validates is saved to the user
 * record and then goes through SetupIdentity, the same path as any other identity. The context is
 * guarded by a lock because it may be read from other threads.
 */
#include "common/Session/Identity.h"

#include <ctime>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Session/Control.h"
#include "common/Session/DeviceConnections.h"
#include "common/Session/DeviceConnector.h"
#include "common/Session/RenewalSchedule.h"

namespace tarvo::SessionParts {
namespace {

using SessionStatus::SSL_CRT_EXISTS;
using SessionStatus::SSL_CRT_VALID;

constexpr int kRenewalKeyBits = 2048;

}  // namespace

Identity::Identity(const Subsystems& session, SessionStatus::StatusFlags& flags, Delegate& delegate)
    : session_(session), flags_(flags), delegate_(delegate) {}

SSL::ContextPtr Identity::Context() {
  std::lock_guard<std::mutex> hold(lock_);
  return context_;
}

// Validation comes first, so a rejected identity leaves the current context in place; both
// certificate flags still take the result and turn false.
bool Identity::SetupIdentity(const std::string& identity) {
  TARVO_LOGGER(logger);
  const std::string email = session_.user->GetEmail();
  logger.Info("Setting up Identity of Session '%s'...", email.c_str());
  bool result = SSL::ValidateIdentity(identity, true);
  if (!result) {
    logger.Error("Identity of '%s' verification failed.", email.c_str());
  } else {
    // Built before the lock is taken, so callers of Context() wait only for the pointer
    // assignment.
    SSL::ContextPtr context = SSL::CreateContext(identity, "");
    {
      std::lock_guard<std::mutex> hold(lock_);
      context_ = context;
    }
    if (!context) {
      logger.Error("Failed to create SSL Context with provided identity: '%s'", email.c_str());
      result = false;
    } else {
      session_.device_connector->SetSSLContext(context);
    }
  }
  flags_.Set(SSL_CRT_EXISTS, result);
  flags_.Set(SSL_CRT_VALID, result);
  if (result) logger.Info("Successfully setup Identity of Session '%s'.", email.c_str());
  return result;
}

void Identity::VerifyIdentityExpiration() {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string identity = session_.user->GetIdent();
  logger.Info("Verifing Identity expiration of Session '%s'", session_.user->GetEmail().c_str());
  const SessionIdentity::RenewalSchedule schedule =
      SessionIdentity::ScheduleRenewal(identity, static_cast<int64_t>(std::time(nullptr)));
  logger.Info("re-sign certificate in advance: %d day(s)", static_cast<int>(schedule.lead_days));
  const int64_t remaining = schedule.remaining_seconds;
  if (remaining <= 0) {
    if (session_.user->GetActivity()) {
      logger.Info("It's time to resign certificate");
      Queue(session_.timings.renewal_delay_ms, &Identity::RequestNewCertificate);
    } else {
      logger.Warning("certificate will not be re-signed as there was no activity for a long time");
      // Only the check is queued again, not the request: activity recorded in the meantime lets a
      // later pass renew.
      Queue(session_.timings.idle_renewal_check_ms, &Identity::VerifyIdentityExpiration);
    }
  } else {
    // The timer takes milliseconds: 3600 seconds left become 3,600,000. The cast to unsigned is
    // sound because this branch has a positive value. When the timer fires, the check reads the
    // identity and the clock afresh.
    Queue(static_cast<uint64_t>(remaining) * 1000, &Identity::VerifyIdentityExpiration);
  }
  // An overdue certificate is shown as zero rather than as negative fields. As an example, 200000
  // seconds print as 2 days 07:33:20.
  const int64_t shown = remaining > 0 ? remaining : 0;
  logger.Info("Resign of certificate in %d days %02d:%02d:%02d", static_cast<int>(shown / 86400),
              static_cast<int>(shown / 3600 % 24), static_cast<int>(shown / 60 % 60), static_cast<int>(shown % 60));
}

// The task holds a weak pointer, so a long delay neither keeps the part alive nor calls into a
// destroyed one. The object must be owned by a shared_ptr, or the weak pointer is empty and the
// step is skipped.
void Identity::Queue(uint64_t delay_ms, void (Identity::*step)()) {
  const std::weak_ptr<Identity> weak = weak_from_this();
  session_.loop->PostDelayed(delay_ms, [weak, step] {
    if (const auto self = weak.lock()) (self.get()->*step)();
  });
}

// Makes a fresh key pair for each request. Only the signing request is put in the packet; the
// private key stays in the answer handler's capture until the certificate arrives.
void Identity::RequestNewCertificate() {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string hid = Core::Tools::GetHardwareId();
  std::string request;
  std::string key;
  SSL::GenerateCSR(kRenewalKeyBits, hid, "_", request, key);
  if (request.empty() || key.empty()) {
    logger.Error("Failed to 'get_new_certificate': %s", "no certificate request");
    return;
  }
  Json::Value packet(Json::objectValue);
  packet["cmd"] = "get_new_certificate";
  packet["email"] = session_.user->GetEmail();
  packet["hid"] = hid;
  packet["csr"] = request;
  const std::weak_ptr<Identity> weak = weak_from_this();
  JSON::SendRequest(
      "master", delegate_.MasterConnection(), packet,
      [weak, key](const Json::Value& answer) {
        TARVO_LOGGER(logger);
        const auto self = weak.lock();
        if (!self) return;
        // An identity is one text, the certificate followed by its private key, and is validated
        // as such.
        const std::string identity = JSON::MemberText(answer, "certificate") + key;
        // A broken certificate from the server must not cost the node the
        // identity it still has: it is kept until the new one validates.
        if (!SSL::ValidateIdentity(identity, true)) {
          logger.Error("Failed to 'get_new_certificate': %s", "the new certificate does not validate");
          return;
        }
        self->session_.user->SetIdent(identity);
        // Activity restarts from present use: with no device connection and no control client it
        // becomes false, and the next due check waits instead of renewing. It is set before Save
        // so that it is stored together with the new identity.
        self->session_.user->SetActivity(!self->session_.device_connections->GetConnections().empty() ||
                                         self->session_.control->HasClients());
        self->session_.user->Save();
        self->SetupIdentity(identity);
      },
      [](const std::string& error, const Json::Value&) {
        TARVO_LOGGER(logger);
        logger.Error("Failed to 'get_new_certificate': %s", error.c_str());
      });
}

}  // namespace tarvo::SessionParts
