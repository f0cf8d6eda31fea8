/*
 * Sets up the session's TLS identity and renews its certificate before it runs out. An identity is
 * validated, made into an SSL context and handed to the device connector. The expiry check runs on
 * the session loop and posts itself again until renewal is due; then it requests a new
 * certificate, provided the user has been active. A renewed identity is stored, saved and put
 * through the same setup as the first one.
 */
#include <ctime>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Session/RenewalSchedule.h"
#include "common/Session/SessionImpl.h"

namespace tarvo {
namespace {

using SessionStatus::SSL_CRT_EXISTS;
using SessionStatus::SSL_CRT_VALID;

// Size of the new key made for each renewal request.
constexpr int kRenewalKeyBits = 2048;

}  // namespace

bool SessionImpl::SetupIdentity(const std::string& identity) {
  TARVO_LOGGER(logger);
  const std::string email = user_->GetEmail();
  logger.Info("Setting up Identity of Session '%s'...", email.c_str());
  bool result = SSL::ValidateIdentity(identity, true);
  if (!result) {
    logger.Error("Identity of '%s' verification failed.", email.c_str());
  } else {
    // The context is built before the lock is taken, so readers of `ssl_context_` wait only for
    // the pointer to be stored.
    SSL::ContextPtr context = SSL::CreateContext(identity, "");
    {
      std::lock_guard<std::mutex> hold(identity_lock_);
      ssl_context_ = context;
    }
    if (!context) {
      logger.Error("Failed to create SSL Context with provided identity: '%s'", email.c_str());
      result = false;
    } else {
      // Reached only with a usable context; after a failure the connector is not called.
      device_connector_->SetSSLContext(context);
    }
  }
  // Both flags follow the one result, so a certificate that is present but fails validation counts
  // as not existing too.
  SetStatusFlag(SSL_CRT_EXISTS, result);
  SetStatusFlag(SSL_CRT_VALID, result);
  if (result) logger.Info("Successfully setup Identity of Session '%s'.", email.c_str());
  return result;
}

void SessionImpl::VerifyIdentityExpiration() {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string identity = user_->GetIdent();
  logger.Info("Verifing Identity expiration of Session '%s'", user_->GetEmail().c_str());
  const SessionIdentity::RenewalSchedule schedule =
      SessionIdentity::ScheduleRenewal(identity, static_cast<int64_t>(std::time(nullptr)));
  logger.Info("re-sign certificate in advance: %d day(s)", static_cast<int>(schedule.lead_days));
  auto self = shared_from_this();
  const int64_t remaining = schedule.remaining_seconds;
  // Zero counts as due. Without recorded activity the certificate is left alone and the check
  // repeats after the idle interval, so activity recorded meanwhile leads to renewal at the next
  // check.
  if (remaining <= 0) {
    if (user_->GetActivity()) {
      logger.Info("It's time to resign certificate");
      work_loop_->PostDelayed(parts_.timings.renewal_delay_ms, [self] { self->RequestNewCertificate(); });
    } else {
      logger.Warning("certificate will not be re-signed as there was no activity for a long time");
      work_loop_->PostDelayed(parts_.timings.idle_renewal_check_ms, [self] { self->VerifyIdentityExpiration(); });
    }
  } else {
    // Seconds become milliseconds here: 90000 s is posted as 90000000 ms. The branch guarantees a
    // positive value, so the cast to unsigned cannot wrap.
    work_loop_->PostDelayed(static_cast<uint64_t>(remaining) * 1000, [self] { self->VerifyIdentityExpiration(); });
  }
  const int64_t shown = remaining > 0 ? remaining : 0;
  // Splits the seconds into days and clock time: 93784 gives 1 day 02:03:04. An overdue renewal is
  // shown as zero rather than as negative numbers.
  logger.Info("Resign of certificate in %d days %02d:%02d:%02d", static_cast<int>(shown / 86400),
              static_cast<int>(shown / 3600 % 24), static_cast<int>(shown / 60 % 60), static_cast<int>(shown % 60));
}

void SessionImpl::RequestNewCertificate() {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string hid = Core::Tools::GetHardwareId();
  std::string request;
  std::string key;
  // Fills `request` and `key`; if either stays empty, nothing is sent and the present identity
  // remains in use.
  SSL::GenerateCSR(kRenewalKeyBits, hid, "_", request, key);
  if (request.empty() || key.empty()) {
    logger.Error("Failed to 'get_new_certificate': %s", "no certificate request");
    return;
  }
  Json::Value packet(Json::objectValue);
  packet["cmd"] = "get_new_certificate";
  packet["email"] = user_->GetEmail();
  packet["hid"] = hid;
  packet["csr"] = request;
  auto self = shared_from_this();
  // The key is not in the packet, only the signing request is. The handler holds its own copy of
  // the key, since the local one is gone by the time the answer comes.
  JSON::SendRequest(
      "master", MasterConnection(), packet,
      [self, key](const Json::Value& answer) {
        TARVO_LOGGER(logger);
        // The server returns the certificate alone; joined with the key kept here it forms a
        // complete identity.
        const std::string identity = JSON::MemberText(answer, "certificate") + key;
        // A broken certificate from the server must not cost the node the
        // identity it still has: it is kept until the new one validates.
        if (!SSL::ValidateIdentity(identity, true)) {
          logger.Error("Failed to 'get_new_certificate': %s", "the new certificate does not validate");
          return;
        }
        self->user_->SetIdent(identity);
        // Activity is measured afresh for the next renewal: it stays set only if a device
        // connection is open or a client is attached now. Otherwise later use must set it again.
        self->user_->SetActivity(!self->device_connections_->GetConnections().empty() ||
                                 self->control_->HasClients());
        self->user_->Save();
        // Puts the saved identity to use in the running session, replacing the context and passing
        // it to the connector.
        self->SetupIdentity(identity);
      },
      [](const std::string& error, const Json::Value&) {
        TARVO_LOGGER(logger);
        logger.Error("Failed to 'get_new_certificate': %s", error.c_str());
      });
}

}  // namespace tarvo
