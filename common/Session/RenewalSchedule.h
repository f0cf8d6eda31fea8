#pragma once

#include <cstdint>
#include <string>

// When a node certificate must be renewed: a lead time before it expires of
// a third of its lifetime for lifetimes above 7 days, else (and at least)
// one day. Pure arithmetic; any thread.
namespace tarvo::SessionIdentity {

struct RenewalSchedule {
  int64_t lead_days = 1;
  // Seconds from `now` until the renewal is due; 0 or less: due now.
  int64_t remaining_seconds = 0;
};

// For the first certificate of `identity` at `now` (seconds since 1970). An
// unreadable certificate is due at once.
RenewalSchedule ScheduleRenewal(const std::string& identity, int64_t now);

}  // namespace tarvo::SessionIdentity
