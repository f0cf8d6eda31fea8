#pragma once

#include <cstdint>
#include <string>

// How often a service failed within its reset period. The count lives in
// "<machine root>/services/<name>.failures" rather than with one watch of
// the service: a service started again by hand between two failures counts
// on from the same number, as it does with the target platform's manager.
namespace platform::service {

// Counts a failure of the service now and gives its number within the
// reset period (1 for the first): a failure once `reset_period_seconds`
// have passed since the period began begins a new period.
uint32_t CountFailure(const std::u16string& name, uint32_t reset_period_seconds);

// Drops the count, for a service whose record goes.
void ForgetFailures(const std::u16string& name);

}  // namespace platform::service
