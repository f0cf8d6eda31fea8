/*
 * Turns a certificate's issue and expiry dates into a renewal lead in whole days and a countdown
 * in seconds.
 */
#include "common/Session/RenewalSchedule.h"

#include "common/Net/identity/NodeIdentity.h"

namespace tarvo::SessionIdentity {
namespace {
constexpr int64_t kDaySeconds = 86400;
}

RenewalSchedule ScheduleRenewal(const std::string& identity, int64_t now) {
  RenewalSchedule schedule;
  int64_t issued = 0;
  int64_t expires = 0;
  if (SSL::GetIssueDate(identity, issued, expires)) {
    // Division drops part days: a lifetime of 90 days gives a lead of 30, 8 days give 2, and 7
    // days keep the default of 1.
    const int64_t lifetime_days = (expires - issued) / kDaySeconds;
    if (lifetime_days > 7) schedule.lead_days = lifetime_days / 3;
  }
  if (schedule.lead_days < 1) schedule.lead_days = 1;
  schedule.remaining_seconds = SSL::GetExpireDate(identity) - now - schedule.lead_days * kDaySeconds + 1;
  return schedule;
}

}  // namespace tarvo::SessionIdentity
